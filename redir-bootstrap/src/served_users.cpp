// The users the bootstrap serves, kept for the next boot: after a reboot
// the firewall holds none of their rules, and their mail programs may
// start long before the bootstrap has started their redirectors. The file
// is written whenever the refusals in place change, and read at boot,
// before the network comes up, by "quorlix-redir-bs --refuse-served".
#include "user_record.h"

#include <platformfiles/files.h>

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

std::string served_text(const served_refusals& users) {
  std::string out;
  for (const auto& [uid, ports] : users) {
    if (ports.empty()) continue;
    out += std::to_string(uid);
    char between = ' ';
    for (const std::uint16_t p : ports) {
      out += between + std::to_string(p);
      between = ',';
    }
    out += "\n";
  }
  return out;
}

served_refusals served_from(const std::string& text) {
  served_refusals out;
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const auto bad = [&](const std::string& what) {
      return std::runtime_error("line " + std::to_string(number) + " is not a user's refusal (" + what + ")");
    };
    const auto space = line.find(' ');
    if (space == 0 || space == std::string::npos) throw bad("no uid and ports");
    const auto number_of = [&](const std::string& digits, unsigned long long largest) {
      if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        throw bad("'" + digits + "' is not a number");
      const unsigned long long value = std::stoull(digits);
      if (value > largest) throw bad(digits + " is too large");
      return value;
    };
    const uid_t uid = static_cast<uid_t>(number_of(line.substr(0, space), 0xfffffffeULL));
    std::vector<std::uint16_t>& ports = out[uid];
    std::istringstream list(line.substr(space + 1));
    for (std::string port; std::getline(list, port, ',');) {
      const auto p = number_of(port, 65535);
      if (p == 0) throw bad("port 0");
      ports.push_back(static_cast<std::uint16_t>(p));
    }
    if (ports.empty()) throw bad("no ports");
  }
  return out;
}

served_refusals read_served(const std::string& path) {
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
  try {
    return served_from(text);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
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
                  const std::function<std::set<uid_t>(const refusal_ports&)>& set_refusals) {
  served_refusals users;
  try {
    users = read_served(path);
  } catch (const std::exception& e) {
    log.write(std::string("the users served before cannot be read: ") + e.what() +
              "; their mail connections are refused only once quorlix.service has started");
    return 1;
  }
  if (users.empty()) return 0;
  // One change for every user: a boot with many users served waits for no
  // user behind another's change.
  std::set<uid_t> standing;
  std::string why = "its refusal was not in place when read back";
  try {
    standing = set_refusals(users);
  } catch (const std::exception& e) {
    why = e.what();
  }
  int failed = 0;
  for (const auto& [uid, ports] : users) {
    std::string list;
    for (const std::uint16_t p : ports) list += (list.empty() ? "" : ",") + std::to_string(p);
    if (standing.count(uid) != 0) {
      log.write("the new mail connections of uid " + std::to_string(uid) + " to ports " + list +
                " are refused until its redirector runs");
    } else {
      ++failed;
      log.write("the new mail connections of uid " + std::to_string(uid) + " cannot be refused: " + why);
    }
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

served_keeping::served_keeping(const settings& s) {
  if (s.served_file.empty()) return;
  try {
    at_start_ = read_served(s.served_file);
    written_ = served_text(at_start_);
  } catch (const std::exception&) {
    // Written over once the first scan is done.
  }
}

const std::vector<std::uint16_t>* served_keeping::at_start(uid_t uid) const {
  const auto found = at_start_.find(uid);
  return found == at_start_.end() ? nullptr : &found->second;
}

}  // namespace redirbootstrap
