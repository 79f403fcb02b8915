// The users the bootstrap serves, kept for the next boot: after a reboot
// the firewall holds none of their rules, and their mail programs may
// start long before the bootstrap has started their redirectors. The file
// is written whenever the refusals in place change, and read at boot,
// before the network comes up, by "quorlix-redir-bs --refuse-served".
#include "user_record.h"

#include <platformfiles/files.h>
#include <platformfirewall/firewall.h>
#include <redirsettings/settings.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace redirbootstrap {

namespace {

// Far more than any machine's users' lines: a larger file is damage.
constexpr std::size_t kMaxServedBytes = 16 * 1024 * 1024;

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The last line of the file: what comes before it was written whole.
constexpr char kEndMark[] = "end";

std::string served_text(const served_refusals& users) {
  std::string out;
  for (const auto& [uid, ports] : users) {
    if (ports.empty()) continue;
    out += std::to_string(uid) + " " + redirsettings::port_list_text(ports) + "\n";
  }
  return out + kEndMark + "\n";
}

namespace {

// A user's line: "<uid> <port>,<port>,..."; raises std::runtime_error
// saying what is wrong with it.
std::pair<uid_t, std::vector<std::uint16_t>> served_line(const std::string& line) {
  const auto space = line.find(' ');
  if (space == 0 || space == std::string::npos) throw std::runtime_error("no uid and ports");
  const auto number_of = [&](const std::string& digits, unsigned long long largest) {
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
      throw std::runtime_error("'" + digits.substr(0, 12) + "' is not a number");
    const unsigned long long value = std::stoull(digits);
    if (value > largest) throw std::runtime_error(digits + " is too large");
    return value;
  };
  const uid_t uid = static_cast<uid_t>(number_of(line.substr(0, space), 0xfffffffeULL));
  if (uid > platformfirewall::MAX_RULE_UID)
    throw std::runtime_error("uid " + std::to_string(uid) + " is above " +
                             std::to_string(platformfirewall::MAX_RULE_UID) +
                             ", the highest the firewall's rules can match");
  std::vector<std::uint16_t> ports;
  std::istringstream list(line.substr(space + 1));
  for (std::string port; std::getline(list, port, ',');) {
    const auto p = number_of(port, 65535);
    if (p == 0) throw std::runtime_error("port 0");
    ports.push_back(static_cast<std::uint16_t>(p));
  }
  if (ports.empty()) throw std::runtime_error("no ports");
  return {uid, ports};
}

}  // namespace

served_list served_from(const std::string& text) {
  served_list out;
  int number = 0;
  bool ended = false;
  for (std::size_t pos = 0; pos < text.size();) {
    ++number;
    const std::size_t end = text.find('\n', pos);
    const std::string where = "line " + std::to_string(number);
    if (end == std::string::npos) {
      // Cut inside the line: what it holds may be a part of a port.
      out.damage.push_back(where + " is cut short: left out");
      break;
    }
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (ended) {
      out.damage.push_back(where + " comes after the end mark: left out");
      continue;
    }
    if (line == kEndMark) {
      ended = true;
      continue;
    }
    try {
      auto [uid, ports] = served_line(line);
      if (out.users.count(uid) != 0) {
        out.damage.push_back(where + " lists uid " + std::to_string(uid) + " again: left out");
        continue;
      }
      out.users[uid] = std::move(ports);
    } catch (const std::runtime_error& e) {
      out.damage.push_back(where + " is not a user's refusal (" + e.what() + "): left out");
    }
  }
  if (!ended)
    out.damage.push_back("the list has no end mark (cut short, or written by an older version): the " +
                         std::to_string(out.users.size()) + " users read whole are used");
  return out;
}

served_list read_served(const std::string& path) {
  platformfiles::open_result opened =
      platformfiles::open_path(path, {platformfiles::open_rules::file, uid_t(0), true}, false);
  if (!opened) {
    if (opened.failure.step == platformfiles::file_failure::open && opened.failure.error == ENOENT) return {};
    throw std::runtime_error(opened.failure.describe());
  }
  std::string text;
  if (!platformfiles::read_all(opened.fd.get(), text, kMaxServedBytes))
    throw std::runtime_error("reading " + path + " failed: " + std::strerror(errno));
  if (text.size() > kMaxServedBytes) throw std::runtime_error(path + " is larger than any list of users");
  return served_from(text);
}

void keep_served(const std::string& path, const served_refusals& users) {
  const std::string folder = folder_of(path);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + folder + ": " + std::strerror(errno));
  platformfiles::replace_options options;
  options.mode = 0600;
  platformfiles::throw_if_failed(platformfiles::replace_path(path, served_text(users), options));
}

int refuse_served(const std::string& path, platformlog::Log& log,
                  const std::function<change_outcome(const refusal_ports&)>& set_refusals) {
  served_list list;
  try {
    list = read_served(path);
  } catch (const std::exception& e) {
    log.write(std::string("the users served before cannot be read: ") + e.what() +
              "; their mail connections are refused only once quorlix.service has started");
    return 1;
  }
  for (const std::string& d : list.damage) log.write("the users served before, " + path + ": " + d);
  if (list.users.empty()) return 0;
  // One change for every user: a boot with many users served waits for no
  // user behind another's change.
  change_outcome got;
  try {
    got = set_refusals(list.users);
  } catch (const std::exception& e) {
    for (const auto& [uid, ports] : list.users) got.failed[uid] = e.what();
  }
  int failed = 0;
  for (const auto& [uid, ports] : list.users) {
    const std::string ports_list = redirsettings::port_list_text(ports);
    if (got.standing.count(uid) != 0) {
      log.write("the new mail connections of uid " + std::to_string(uid) + " to ports " + ports_list +
                " are refused until its redirector runs");
      continue;
    }
    ++failed;
    const auto why = got.failed.find(uid);
    log.write("the new mail connections of uid " + std::to_string(uid) + " to ports " + ports_list +
              " cannot be refused: " + (why != got.failed.end() ? why->second : "it was not asked for"));
  }
  return failed;
}

// Written once the first scan knows whom it serves: before that, what the
// file holds is the best knowledge there is.
void served_keeping::keep(const context& c, const user_map& users, bool ready) {
  if (c.s.served_file.empty() || !ready) return;
  served_refusals now;
  for (const auto& [uid, r] : users)
    if (r.stand != standing::unserved && !r.firewall.refused.empty()) now[uid] = r.firewall.refused;
  const std::string text = served_text(now);
  if (written_ && *written_ == text) return;
  try {
    keep_served(c.s.served_file, now);
    written_ = text;
    failure_said_.clear();
  } catch (const std::exception& e) {
    if (failure_said_ == e.what()) return;
    failure_said_ = e.what();
    c.log.write("the users served cannot be kept for the next boot: " + failure_said_ +
                "; after a reboot their mail connections are refused only once this service runs");
  }
}

served_keeping::served_keeping(const settings& s, platformlog::Log& log) {
  if (s.served_file.empty()) return;
  try {
    served_list list = read_served(s.served_file);
    for (const std::string& d : list.damage) log.write("the users served before, " + s.served_file + ": " + d);
    at_start_ = std::move(list.users);
    // A damaged file is written over once the first scan is done.
    if (list.damage.empty()) written_ = served_text(at_start_);
  } catch (const std::exception& e) {
    log.write(std::string("the users served before cannot be read: ") + e.what() +
              "; the list is written anew once every user's configuration has been read");
  }
}

const std::vector<std::uint16_t>* served_keeping::at_start(uid_t uid) const {
  const auto found = at_start_.find(uid);
  return found == at_start_.end() ? nullptr : &found->second;
}

}  // namespace redirbootstrap
