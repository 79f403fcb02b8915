// The engine's listening ports in a user's configuration, and the block of
// ports each user gets.
#include <desktoptools/engine_ports.h>

#include <cpputils/config_lines.h>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace desktoptools {

const char* const kEngineListenKeys[3] = {"TR_ADDRESS_TO_LISTEN", "TR_PORTS_TO_LISTEN", "TR_OSX_PORTS_TO_LISTEN"};

namespace {

// A port's place in a value: where its digits start and how many there are.
struct PortAt {
  std::size_t at = 0;
  std::size_t length = 0;
  std::uint16_t port = 0;
};

// The port an item of a value names, the blanks around it aside; nothing
// when the item is not a port of 1 to 65535.
bool portOf(const std::string& value, std::size_t begin, std::size_t end, PortAt& out) {
  while (begin < end && (value[begin] == ' ' || value[begin] == '\t')) ++begin;
  while (end > begin && (value[end - 1] == ' ' || value[end - 1] == '\t' || value[end - 1] == '\r')) --end;
  if (begin == end || end - begin > 5) return false;
  unsigned long port = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    port = port * 10 + static_cast<unsigned long>(value[i] - '0');
  }
  if (port == 0 || port > 65535) return false;
  out = {begin, end - begin, static_cast<std::uint16_t>(port)};
  return true;
}

// The listening ports of one line, or none when it sets no listening key.
std::vector<PortAt> portsOfLine(const std::string& line, std::size_t& valueAt, std::string& key) {
  std::vector<PortAt> out;
  cpputils::ConfigLine parts;
  if (!cpputils::splitConfigLine(line, parts)) return out;
  key = std::string(parts.key);
  valueAt = parts.key.size() + 1;
  const std::string value(parts.value);
  PortAt found;
  if (key == kEngineListenKeys[0]) {
    std::string_view host, port;
    if (cpputils::splitHostPort(parts.value, host, port)) {
      const auto at = static_cast<std::size_t>(port.data() - parts.value.data());
      if (portOf(value, at, value.size(), found)) out.push_back(found);
    }
  } else if (key == kEngineListenKeys[1] || key == kEngineListenKeys[2]) {
    for (std::size_t begin = 0; begin <= value.size();) {
      std::size_t end = value.find_first_of(",;", begin);
      if (end == std::string::npos) end = value.size();
      if (portOf(value, begin, end, found)) out.push_back(found);
      begin = end + 1;
    }
  }
  return out;
}

// `each` gets where each line begins and ends in `text`.
template <class Each>
void forEachLine(const std::string& text, Each each) {
  cpputils::forEachConfigLine(text, [&](std::string_view line) {
    const auto begin = static_cast<std::size_t>(line.data() - text.data());
    each(begin, begin + line.size());
  });
}

}  // namespace

EnginePortSource systemPortSource() {
  EnginePortSource source;
  source.accounts = [] {
    std::vector<uid_t> uids;
    ::setpwent();
    while (const passwd* entry = ::getpwent()) uids.push_back(entry->pw_uid);
    ::endpwent();
    return uids;
  };
  source.taken = [](std::uint16_t port) {
    // Bound on every address and without SO_REUSEADDR, the bind fails when
    // any socket holds the port on any address, a listening engine of
    // another user's included.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return !bound;
  };
  return source;
}

std::uint16_t engineBlock(uid_t uid, const std::vector<uid_t>& accounts, unsigned needed,
                          const std::function<bool(std::uint16_t)>& taken) {
  if (needed > kEnginePortBlock) return 0;
  constexpr unsigned blocks = kEnginePortBlocks;
  std::vector<uid_t> uids = accounts;
  uids.push_back(uid);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  // Every account's first choice is left to it. Of two accounts with the
  // same first choice the lower uid keeps it, and the other takes the next
  // block that is no one's first choice nor given to a lower uid already:
  // every launcher works this out alike from the password database.
  std::vector<bool> firstChoice(blocks, false), given(blocks, false);
  for (const uid_t other : uids) firstChoice[other % blocks] = true;
  const auto nextOpen = [&](unsigned from) {
    for (unsigned step = 0; step < blocks; ++step) {
      const unsigned block = (from + step) % blocks;
      if (!firstChoice[block] && !given[block]) return static_cast<int>(block);
    }
    return -1;
  };
  int mine = -1;
  for (const uid_t other : uids) {
    int block = static_cast<int>(other % blocks);
    if (given[static_cast<unsigned>(block)]) block = nextOpen(static_cast<unsigned>(block) + 1);
    if (block < 0) break;
    given[static_cast<unsigned>(block)] = true;
    if (other == uid) {
      mine = block;
      break;
    }
  }
  // A block with a port in use on this machine is passed over for the next
  // open one.
  for (unsigned tries = 0; mine >= 0 && tries < blocks; ++tries) {
    const auto first = static_cast<std::uint16_t>(kFirstEnginePort + static_cast<unsigned>(mine) * kEnginePortBlock);
    bool free = true;
    for (unsigned i = 0; free && i < needed; ++i) free = !taken(static_cast<std::uint16_t>(first + i));
    if (free) return first;
    given[static_cast<unsigned>(mine)] = true;
    mine = nextOpen(static_cast<unsigned>(mine) + 1);
  }
  return 0;
}

std::vector<std::uint16_t> listenPorts(const std::string& text) {
  std::vector<std::uint16_t> out;
  forEachLine(text, [&](std::size_t begin, std::size_t end) {
    std::size_t valueAt = 0;
    std::string key;
    for (const PortAt& p : portsOfLine(text.substr(begin, end - begin), valueAt, key))
      if (std::find(out.begin(), out.end(), p.port) == out.end()) out.push_back(p.port);
  });
  return out;
}

std::string withOwnPorts(const std::string& text, const std::vector<std::uint16_t>& templatePorts,
                         std::uint16_t first, std::vector<std::string>& changes) {
  std::string out;
  std::size_t copied = 0;
  forEachLine(text, [&](std::size_t begin, std::size_t end) {
    const std::string line = text.substr(begin, end - begin);
    std::size_t valueAt = 0;
    std::string key;
    std::string value;
    std::size_t from = 0;
    for (const PortAt& p : portsOfLine(line, valueAt, key)) {
      const auto known = std::find(templatePorts.begin(), templatePorts.end(), p.port);
      if (known == templatePorts.end()) continue;
      const auto place = static_cast<unsigned>(known - templatePorts.begin());
      value += line.substr(valueAt + from, p.at - from) + std::to_string(first + place);
      from = p.at + p.length;
    }
    if (from == 0) return;
    value += line.substr(valueAt + from);
    std::string shown = line.substr(valueAt);
    if (!shown.empty() && shown.back() == '\r') shown.pop_back();
    std::string now = value;
    if (!now.empty() && now.back() == '\r') now.pop_back();
    changes.push_back(key + "=" + shown + " -> " + now);
    out += text.substr(copied, begin + valueAt - copied) + value;
    copied = end;
  });
  return out + text.substr(copied);
}

}  // namespace desktoptools
