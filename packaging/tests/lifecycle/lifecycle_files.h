// Files and programs as the life-cycle test sees them from outside: small
// file helpers, snapshots of a tree to compare, a program run to its end,
// and whether a program is stripped and hardened.
#ifndef PACKAGING_LIFECYCLE_FILES_H
#define PACKAGING_LIFECYCLE_FILES_H

#include <platformprocess/process.h>

#include <dirent.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace lifecycle {

using namespace std::chrono_literals;

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

inline void make_folders(const std::string& path, mode_t mode = 0755) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), mode);
    if (slash == std::string::npos) break;
  }
}

// Every entry below root (links not followed): type, mode with set-id
// bits, owner, group and content.
typedef std::map<std::string, std::string> tree_snapshot;

inline void walk(const std::string& root, const std::string& relative, tree_snapshot& out,
                 const std::function<bool(const std::string&)>& keep) {
  DIR* dir = ::opendir((relative.empty() ? root : root + "/" + relative).c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    if (!keep(path)) continue;
    const std::string full = root + "/" + path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) {
      const std::string content = read_file(full);
      state += " " + std::to_string(content.size()) + " " + std::to_string(std::hash<std::string>()(content));
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096] = {};
      state += " -> " + std::string(target, static_cast<std::size_t>(::readlink(full.c_str(), target, sizeof target - 1)));
    }
    out[path] = state;
    if (S_ISDIR(st.st_mode)) walk(root, path, out, keep);
  }
}

inline tree_snapshot snapshot(const std::string& root,
                              const std::function<bool(const std::string&)>& keep = [](const std::string&) {
                                return true;
                              }) {
  tree_snapshot out;
  walk(root, "", out, keep);
  return out;
}

inline std::string describe(const tree_snapshot& a) {
  std::string out;
  for (const auto& e : a) out += "  " + e.first + " " + e.second + "\n";
  return out;
}

// A program run to its end with its output; with `environment`, that is
// its whole environment, else it has this process's.
inline platformprocess::exit_status run(const std::string& path, const std::vector<std::string>& arguments,
                                        std::chrono::milliseconds timeout = 120s,
                                        const std::optional<std::vector<std::string>>& environment = std::nullopt) {
  platformprocess::spawn_options o;
  o.capture_output = true;
  o.no_input = true;
  o.timeout = timeout;
  o.clean = platformprocess::clean_state::never;
  o.environment = environment;
  return platformprocess::run(path, arguments, o);
}

// One of the package's scripts, as dpkg runs it: with dpkg's variables
// (deb-systemd-helper acts only for a package's scripts); `path_first`
// comes before the usual folders of PATH, `environment` after dpkg's.
inline platformprocess::exit_status package_script(const std::string& script, const std::vector<std::string>& arguments,
                                                   const std::string& path_first = "",
                                                   std::chrono::seconds timeout = std::chrono::seconds(60),
                                                   const std::vector<std::string>& environment = {}) {
  std::vector<std::string> command = {std::string(LC_BUILD_DIR) + "/packaging/debian/" + script};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<std::string> variables = {"PATH=" + path_first + "/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C",
                                        "DPKG_MAINTSCRIPT_PACKAGE=quorlix-desktop", "DPKG_MAINTSCRIPT_NAME=" + script};
  variables.insert(variables.end(), environment.begin(), environment.end());
  return run("/bin/sh", command, timeout, variables);
}

// The process of root's that runs `name`, or 0 when none (or more) does.
inline pid_t only_process_of(const std::string& name) {
  const auto found = platformprocess::find_by_name(name, uid_t{0});
  return found.size() == 1 ? found[0].pid : 0;
}

// Whether an ELF file still carries its symbol table.
inline bool has_symbol_table(const std::string& path) {
  const std::string bytes = read_file(path);
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0) return false;
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    const std::size_t at = header.e_shoff + static_cast<std::size_t>(i) * header.e_shentsize;
    if (at + sizeof section > bytes.size()) return false;
    std::memcpy(&section, bytes.data() + at, sizeof section);
    if (section.sh_type == SHT_SYMTAB) return true;
  }
  return false;
}

// What readelf shows missing of the hardening Debian gives set-user-id and
// network programs, one name a line; empty when it is all there.
// Position-independent (type DYN), full RELRO (GNU_RELRO with BIND_NOW),
// the stack protector (__stack_chk_fail imported) and, with `fortified`,
// glibc's checking functions (an imported __*_chk).
inline std::string hardening_missing(const std::string& path, bool fortified) {
  const auto shown = run("/usr/bin/readelf", {"-W", "--file-header", "--program-headers", "--dynamic", "--dyn-syms", path});
  if (!shown.success()) return "readelf failed: " + shown.describe() + "\n" + shown.output;
  bool pie = false, relro = false, now = false, stack_protector = false, fortify = false;
  std::istringstream lines(shown.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Type:") != std::string::npos && line.find("DYN") != std::string::npos) pie = true;
    if (line.find("GNU_RELRO") != std::string::npos) relro = true;
    if ((line.find("(FLAGS)") != std::string::npos && line.find("BIND_NOW") != std::string::npos) ||
        (line.find("(FLAGS_1)") != std::string::npos && line.find(" NOW") != std::string::npos))
      now = true;
    if (line.find(" UND ") == std::string::npos) continue;  // symbols the program defines prove nothing
    if (line.find(" __stack_chk_fail") != std::string::npos) stack_protector = true;
    const auto check = line.find("_chk@");
    if (check != std::string::npos && line.find(" __") != std::string::npos && line.find("__stack_chk") == std::string::npos)
      fortify = true;
  }
  std::string missing;
  if (!pie) missing += "position-independent executable\n";
  if (!relro) missing += "RELRO\n";
  if (!now) missing += "BIND_NOW\n";
  if (!stack_protector) missing += "stack protector\n";
  if (fortified && !fortify) missing += "_FORTIFY_SOURCE\n";
  return missing;
}

}  // namespace lifecycle

#endif
