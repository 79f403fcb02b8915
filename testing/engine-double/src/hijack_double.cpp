// The hijack double's server: one thread that accepts and serves one
// connection at a time.
#include <engine_double/hijack_double.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace engine_double {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kRecordSize = 174;

struct Slot {
  const char* name;
  std::size_t offset;
  std::size_t size;
};

constexpr Slot kHeaderSlots[] = {
    {"version", 0, 4}, {"interface", 4, 4}, {"datasize", 8, 8}, {"checksum", 16, 8},
    {"key_id", 24, 33}, {"reserved", 57, 7}};

constexpr Slot kRecordSlots[] = {
    {"version", 0, 4},        {"family", 4, 6},          {"port", 10, 6},
    {"address", 16, 64},      {"source_port", 80, 6},    {"source_address", 86, 64},
    {"flowinfo", 150, 12},    {"scope_id", 162, 12}};

// Signed bytes, remainder by 32768 (sign kept) after every addition.
long recordChecksum(const std::uint8_t* bytes, std::size_t length) {
  long sum = 0;
  for (std::size_t i = 0; i < length; ++i) {
    sum += bytes[i] >= 0x80 ? static_cast<long>(bytes[i]) - 256 : static_cast<long>(bytes[i]);
    sum %= 32768;
  }
  return sum;
}

// The slot's text up to its zero byte; false when there is no zero byte or
// a byte after it is not zero.
bool slotText(const std::uint8_t* base, const Slot& slot, std::string& text) {
  const std::uint8_t* p = base + slot.offset;
  std::size_t n = 0;
  while (n < slot.size && p[n] != 0) ++n;
  text.assign(reinterpret_cast<const char*>(p), n);
  return n < slot.size && std::all_of(p + n, p + slot.size, [](std::uint8_t b) { return b == 0; });
}

bool readFully(int fd, std::uint8_t* buffer, std::size_t length, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < length) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer + got, length - got, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool isPort(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  port = std::atoi(text.c_str());
  return port > 0 && port <= 65535 && std::to_string(port) == text;
}

bool isDottedQuad(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

struct HijackDouble::State {
  std::string expectedKey;
  int listenFd = -1;
  int wakePipe[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string defaultReply = "0";
  std::deque<std::optional<std::string>> scripted;  // nullopt: stay silent
  std::chrono::milliseconds delay{0};
  std::vector<HijackRequest> requests;
  std::vector<std::string> errors;
  int accepted = 0;

  void error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back(text);
    changed.notify_all();
  }

  bool stopRequested(int timeoutMs) {
    pollfd p{wakePipe[0], POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
  }

  void run();
  void serve(int fd);
  bool check(const std::uint8_t* request, HijackRequest& out);
};

void HijackDouble::State::run() {
  for (;;) {
    pollfd fds[2] = {{wakePipe[0], POLLIN, 0}, {listenFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error("poll failed");
      return;
    }
    if (fds[0].revents != 0) return;
    if (fds[1].revents == 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++accepted;
      changed.notify_all();
    }
    serve(fd);
    ::close(fd);
  }
}

bool HijackDouble::State::check(const std::uint8_t* request, HijackRequest& out) {
  bool ok = true;
  std::string header[6];
  for (std::size_t i = 0; i < 6; ++i) {
    if (!slotText(request, kHeaderSlots[i], header[i])) {
      error(std::string("header slot ") + kHeaderSlots[i].name + " is not zero-terminated and zero-padded");
      ok = false;
    }
  }
  const std::uint8_t* record = request + kHeaderSize;
  std::string fields[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (!slotText(record, kRecordSlots[i], fields[i])) {
      error(std::string("record slot ") + kRecordSlots[i].name + " is not zero-terminated and zero-padded");
      ok = false;
    }
  }
  if (!ok) return false;
  if (header[0] != "1") error("header version is '" + header[0] + "', not '1'");
  if (header[1] != "5") error("header interface is '" + header[1] + "', not '5'");
  if (header[2] != "174") error("header datasize is '" + header[2] + "', not '174'");
  if (!header[5].empty()) error("header bytes 57 to 63 are not zero");
  char expected[16];
  std::snprintf(expected, sizeof expected, "%ld", recordChecksum(record, kRecordSize));
  if (header[3] != expected)
    error("header checksum is '" + header[3] + "', the record sums to " + expected);
  if (header[4] != expectedKey) error("header key_id is '" + header[4] + "'");
  if (fields[0] != "2") error("record version is '" + fields[0] + "', not '2'");
  if (fields[1] != "2") error("record family is '" + fields[1] + "', not '2'");
  if (fields[6] != "0") error("record flowinfo is '" + fields[6] + "', not '0'");
  if (fields[7] != "0") error("record scope_id is '" + fields[7] + "', not '0'");
  if (!isPort(fields[2], out.serverPort)) error("record port '" + fields[2] + "' is no port");
  if (!isPort(fields[4], out.clientPort)) error("record source_port '" + fields[4] + "' is no port");
  if (!isDottedQuad(fields[3])) error("record address '" + fields[3] + "' is no dotted quad");
  if (!isDottedQuad(fields[5])) error("record source_address '" + fields[5] + "' is no dotted quad");
  out.keyId = header[4];
  out.serverAddress = fields[3];
  out.clientAddress = fields[5];
  out.checksum = std::strtol(header[3].c_str(), nullptr, 10);
  return true;
}

void HijackDouble::State::serve(int fd) {
  std::uint8_t request[kHeaderSize + kRecordSize];
  if (!readFully(fd, request, sizeof request, Clock::now() + std::chrono::seconds(3))) {
    error("connection closed or stalled before a whole request arrived");
    return;
  }
  HijackRequest parsed;
  const bool ok = check(request, parsed);
  std::optional<std::string> answer;
  std::chrono::milliseconds wait;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (ok) requests.push_back(parsed);
    if (!scripted.empty()) {
      answer = scripted.front();
      scripted.pop_front();
    } else {
      answer = defaultReply;
    }
    wait = delay;
    changed.notify_all();
  }
  if (!answer) {
    // Silence: hold the connection until the client gives up.
    std::uint8_t byte;
    pollfd p{fd, POLLIN, 0};
    while (!stopRequested(0) && ::poll(&p, 1, 100) == 0) {
    }
    (void)::recv(fd, &byte, 1, MSG_DONTWAIT);
    return;
  }
  if (wait.count() > 0 && stopRequested(static_cast<int>(wait.count()))) return;
  if (!answer->empty()) (void)::send(fd, answer->data(), answer->size(), MSG_NOSIGNAL);
}

HijackDouble::HijackDouble(std::string expectedKey, std::uint16_t port) : m_state(std::make_unique<State>()) {
  State& s = *m_state;
  s.expectedKey = std::move(expectedKey);
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0) throw std::runtime_error("hijack double: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listenFd, 16) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(s.wakePipe, O_CLOEXEC) != 0) {
    ::close(s.listenFd);
    throw std::runtime_error("hijack double: cannot listen on loopback");
  }
  s.port = ntohs(address.sin_port);
  s.thread = std::thread([&s] { s.run(); });
}

HijackDouble::~HijackDouble() {
  // The thread ends once the pipe holds a byte, so the byte must get there
  // before the join: a single byte is written whole or not at all, and only
  // a signal keeps it from the pipe.
  const char byte = 1;
  while (::write(m_state->wakePipe[1], &byte, 1) < 0 && errno == EINTR) {
  }
  m_state->thread.join();
  ::close(m_state->listenFd);
  ::close(m_state->wakePipe[0]);
  ::close(m_state->wakePipe[1]);
}

std::uint16_t HijackDouble::port() const { return m_state->port; }

void HijackDouble::setDefaultReply(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->defaultReply = text;
}

void HijackDouble::scriptReply(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->scripted.push_back(text);
}

void HijackDouble::scriptSilence() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->scripted.push_back(std::nullopt);
}

void HijackDouble::setReplyDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->delay = delay;
}

std::vector<HijackRequest> HijackDouble::requests() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->requests;
}

std::vector<std::string> HijackDouble::errors() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->errors;
}

int HijackDouble::connectionsAccepted() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->accepted;
}

bool HijackDouble::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->changed.wait_for(lock, timeout, [&] { return m_state->requests.size() >= count; });
}

}  // namespace engine_double
