// The in-memory divert service. Endpoints share the service's state, so a
// test keeps talking to the service after handing the endpoint away.
#include <platformdivert/simulated_divert.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <optional>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platformdivert {

// Shared through shared_ptr by the service and every endpoint it opens, so it lives until the last
// of them is gone. Every field but wakeFd is touched only under mutex, and each change a waiter
// looks for is followed by a notify on changed.
struct SimulatedDivertService::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Holds the ports of live endpoints plus those marked by setPortInUse. openErrors is checked
  // before it, and attempts lists every open() call in order, refused ones included.
  std::set<std::uint16_t> inUse;
  std::map<std::uint16_t, int> openErrors;
  std::vector<std::uint16_t> attempts;
  // A packet moves from inbox to held (by receive, keyed by its id), then to outbox (send or
  // accept) or drops (drop). An id not in held cannot be answered.
  std::deque<SimulatedPacket> inbox;
  std::vector<SimulatedPacket> outbox;
  std::vector<PacketOrigin> drops;
  std::map<std::uint32_t, SimulatedPacket> held;
  std::uint32_t nextId = 1;
  // Works once per setting: the next wait that sees it clears it and returns Interrupted, so
  // setting it twice before a wait still gives one interruption.
  bool interruptNext = false;
  // Readable after a packet or an interruption came: a wait that watches
  // the caller's descriptors too polls it beside them.
  int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Under mutex.
  void enqueue(PacketBytes packet, PacketOrigin origin) {
    // Overwrites any id the injector gave. The first packet injected gets 1, the second 2, so held
    // keys never repeat.
    origin.packetId = nextId++;
    inbox.push_back({std::move(packet), origin, std::nullopt});
    wake();
  }
  // Both wake paths are needed. The condition variable serves waits without caller descriptors and
  // waitForSent/waitForDrained; the eventfd serves waitWith's poll, and several writes before a
  // read still leave it readable.
  void wake() {
    changed.notify_all();
    const std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
};

namespace {

class SimulatedEndpoint : public DivertEndpoint {
 public:
  SimulatedEndpoint(std::shared_ptr<SimulatedDivertService::State> state, std::uint16_t port)
      : m_state(std::move(state)), m_port(port) {}

  // Frees the port for a later open(). Packets this endpoint received but never answered stay in
  // held.
  ~SimulatedEndpoint() override {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->inUse.erase(m_port);
  }

  std::uint16_t port() const override { return m_port; }

  using DivertEndpoint::wait;
  // The flag is read before the inbox, so an interruption asked for beforehand wins over queued
  // packets. Woken with an empty inbox, the cause can only be the flag.
  WaitResult wait(std::chrono::milliseconds timeout, pollfd* also, std::size_t count) override {
    if (count > 0) return waitWith(timeout, also, count);
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->interruptNext) {
      m_state->interruptNext = false;
      errno = EINTR;
      return WaitResult::Interrupted;
    }
    const bool ready = m_state->changed.wait_for(lock, timeout, [this] {
      return !m_state->inbox.empty() || m_state->interruptNext;
    });
    if (!ready) return WaitResult::Timeout;
    if (m_state->inbox.empty()) {
      m_state->interruptNext = false;
      errno = EINTR;
      return WaitResult::Interrupted;
    }
    return WaitResult::Readable;
  }

  // Polls the eventfd beside the caller's descriptors with the mutex released, so injectors are
  // not blocked. It loops because a wake only says something changed; the state is read again at
  // the top.
  WaitResult waitWith(std::chrono::milliseconds timeout, pollfd* also, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> fds(count + 1);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (m_state->interruptNext) {
          m_state->interruptNext = false;
          errno = EINTR;
          return WaitResult::Interrupted;
        }
        if (!m_state->inbox.empty()) return WaitResult::Readable;
      }
      // Measured from one fixed deadline, so the rounds together wait no longer than timeout. Once
      // it has passed, poll gets 0 and only looks.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      fds[0] = {m_state->wakeFd, POLLIN, 0};
      for (std::size_t i = 0; i < count; ++i) fds[i + 1] = {also[i].fd, also[i].events, 0};
      const int n = ::poll(fds.data(), fds.size(), left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (n < 0) return errno == EINTR ? WaitResult::Interrupted : WaitResult::Failed;
      bool ready = false;
      for (std::size_t i = 0; i < count; ++i) {
        also[i].revents = fds[i + 1].revents;
        ready = ready || also[i].revents != 0;
      }
      // A ready caller descriptor ends the wait before the wake is looked at. That wake stays
      // unread and costs one extra round in a later wait.
      if (ready) return WaitResult::Readable;
      if (fds[0].revents != 0) {
        std::uint64_t seen;
        (void)!::read(m_state->wakeFd, &seen, sizeof seen);
        continue;
      }
      if (n == 0) return WaitResult::Timeout;
    }
  }

  // Truncates to capacity (a 5-byte packet into 3 bytes returns 3) but keeps the whole packet in
  // held, so accept() passes on all 5. The notify lets waitForDrained see the inbox shrink.
  long receive(std::uint8_t* buffer, std::size_t capacity, PacketOrigin& origin) override {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->inbox.empty()) {
      errno = EAGAIN;
      return -1;
    }
    SimulatedPacket packet = std::move(m_state->inbox.front());
    m_state->inbox.pop_front();
    m_state->changed.notify_all();
    const std::size_t n = std::min(capacity, packet.bytes.size());
    if (n > 0) std::memcpy(buffer, packet.bytes.data(), n);
    origin = packet.origin;
    m_state->held[origin.packetId] = packet;
    return static_cast<long>(n);
  }

  // Passes on the caller's bytes and mark, not the held ones. Erasing first makes a second answer
  // for the same id fail with ENOENT.
  long send(const std::uint8_t* packet, std::size_t length, const PacketOrigin& origin,
            std::optional<std::uint32_t> mark) override {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->held.erase(origin.packetId) == 0) {
      errno = ENOENT;
      return -1;
    }
    m_state->outbox.push_back({PacketBytes(packet, packet + length), origin, mark});
    m_state->changed.notify_all();
    return static_cast<long>(length);
  }

  int accept(const PacketOrigin& origin) override {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    const auto held = m_state->held.find(origin.packetId);
    if (held == m_state->held.end()) {
      errno = ENOENT;
      return -1;
    }
    // Sends the untruncated bytes receive() kept, with no mark and with the origin the caller
    // gives.
    m_state->outbox.push_back({held->second.bytes, origin, std::nullopt});
    m_state->held.erase(held);
    m_state->changed.notify_all();
    return 0;
  }

  int drop(const PacketOrigin& origin) override {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->held.erase(origin.packetId) == 0) {
      errno = ENOENT;
      return -1;
    }
    m_state->drops.push_back(origin);
    m_state->changed.notify_all();
    return 0;
  }

 private:
  std::shared_ptr<SimulatedDivertService::State> m_state;
  std::uint16_t m_port;
};

}  // namespace

SimulatedDivertService::SimulatedDivertService() : m_state(std::make_shared<State>()) {}
SimulatedDivertService::~SimulatedDivertService() = default;

// Every later open() of this port fails with EADDRINUSE, since no endpoint exists whose destructor
// would erase it.
void SimulatedDivertService::setPortInUse(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->inUse.insert(port);
}

void SimulatedDivertService::setOpenError(std::uint16_t port, int error) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->openErrors[port] = error;
}

std::vector<std::uint16_t> SimulatedDivertService::openAttempts() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->attempts;
}

std::unique_ptr<DivertEndpoint> SimulatedDivertService::open(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Recorded before any check, so refused attempts are listed too.
  m_state->attempts.push_back(port);
  const auto failure = m_state->openErrors.find(port);
  if (failure != m_state->openErrors.end()) {
    errno = failure->second;
    return nullptr;
  }
  if (m_state->inUse.count(port) != 0) {
    errno = EADDRINUSE;
    return nullptr;
  }
  m_state->inUse.insert(port);
  return std::make_unique<SimulatedEndpoint>(m_state, port);
}

void SimulatedDivertService::inject(PacketBytes packet, PacketOrigin origin) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->enqueue(std::move(packet), origin);
}

std::vector<PacketOrigin> SimulatedDivertService::dropped() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->drops;
}

std::size_t SimulatedDivertService::held() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->held.size();
}

void SimulatedDivertService::interruptNextWait() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->interruptNext = true;
  m_state->wake();
}

std::size_t SimulatedDivertService::pending() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->inbox.size();
}

std::vector<SimulatedPacket> SimulatedDivertService::sent() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->outbox;
}

// Counts the whole outbox, not packets sent since the call: asking for 1 after two sends returns
// true at once. Returns false when timeout passes first.
bool SimulatedDivertService::waitForSent(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->changed.wait_for(lock, timeout,
                                   [&] { return m_state->outbox.size() >= count; });
}

// An empty inbox means every packet was received, not that it was answered; held() tells those.
bool SimulatedDivertService::waitForDrained(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->changed.wait_for(lock, timeout, [&] { return m_state->inbox.empty(); });
}

}  // namespace platformdivert
