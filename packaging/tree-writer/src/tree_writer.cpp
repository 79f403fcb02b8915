// Version files and update packages of the installation tree.
#include <treewriter/tree_writer.h>

#include <afc/orvgic_patch_parser.h>
#include <swupdate/compressor.h>
#include <swupdate/file_tools.h>

#include <platformfiles/files.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace treewriter {

namespace {

using orvgic_patch_parser::PatchFile;
using orvgic_patch_parser::PatchToken;

// The product number every document of ours carries.
constexpr int kProduct = 0x51;

// First path components of each component. The outside programs (engine,
// message program, controller) are listed when they are installed: the
// update processor saves and restores them with the client.
const char* const kClientNames[] = {"quorlix-gui.app",      "quorlix-launcher.app", "quorlix-sup-processor",
                                    "quorlix-uninstaller",  "docs",                 "user_default",
                                    kSystemVersionFile,     "quorlix-mail",         "quorlix-msg.app",
                                    "quorlix-ctl",          "quorlix-controller.app"};
// The system component: the root daemons of the redirector side.
const char* const kSystemNames[] = {"quorlix-redir", "quorlix-redir-bs"};

[[noreturn]] void fail(const std::string& what, const std::string& path, int error = errno) {
  throw std::runtime_error(what + " " + path + (error ? std::string(": ") + std::strerror(error) : ""));
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) fail("cannot read", path);
  return st;
}

void walk(const std::string& root, const std::string& relative, std::vector<entry>& out) {
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) fail("cannot list", folder);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    const struct stat st = lstat_of(root + "/" + path);
    if (S_ISDIR(st.st_mode)) {
      out.push_back({path, true});
      walk(root, path, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back({path, false});
    } else {
      fail("not a regular file or folder (links are not kept by updates):", root + "/" + path, 0);
    }
  }
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

PatchToken token(orvgic_patch_parser::patch_operation op, const std::string& path, bool folder) {
  PatchToken t;
  t.operation = orvgic_patch_parser::patch_operation_oid(op);
  t.path.set_content(text_bytes(path));
  afc::set_int(t.kind, folder ? orvgic_patch_parser::KIND_DIRECTORY : orvgic_patch_parser::KIND_FILE);
  return t;
}

PatchFile document(std::int32_t old_version, std::int32_t new_version) {
  PatchFile doc;
  afc::set_int(doc.product, kProduct);
  afc::set_int(doc.old_version, old_version);
  afc::set_int(doc.new_version, new_version);
  afc::set_int(doc.so_id, 0);
  afc::set_int(doc.post_action, 0);
  return doc;
}

// An update processor inflates a package to at most
// sw_update::max_inflated_size bytes and refuses a larger one as damaged
// (an attempt lost): such a package is never written.
[[noreturn]] void too_large(std::uintmax_t size) {
  throw std::runtime_error("the package would inflate to " + std::to_string(size) +
                           " bytes or more, and an update processor takes at most " +
                           std::to_string(sw_update::max_inflated_size) +
                           " bytes: split the change into several updates");
}

bytes packed(PatchFile& doc) {
  bytes encoded;
  doc.encoder().encode(encoded);
  if (encoded.size() > sw_update::max_inflated_size) too_large(encoded.size());
  bytes out;
  sw_update::compressor().compress(encoded, out);
  return out;
}

bytes digest_of(const std::string& path) { return sw_update::file_tools().file_digest(path); }

bytes read_whole(const std::string& path) {
  bytes out;
  sw_update::file_tools().read_file(path, out, 0);
  return out;
}

// The version files take their place whole or not at all; a temporary an
// earlier run left behind goes first.
void write_durably(const std::string& folder, const std::string& name, const bytes& content) {
  platformfiles::replace_options options;
  options.mode = 0644;
  options.temporary = "." + name + ".new";
  const platformfiles::file_failure failure =
      platformfiles::replace_path(folder + "/" + name, std::string(content.begin(), content.end()), options);
  if (failure.failed()) throw std::runtime_error("cannot write the version file: " + failure.describe());
}

// The entries of c's staged tree, as the normal run copies it: what c's
// version file in root lists, and that version file itself (the client
// lists the system version file already). Files in the folder that the
// version file does not list (installed later by someone else) are not in
// it.
std::map<std::string, bool> staged_tree(const std::string& root, component c) {
  const std::string own = c == component::client ? kClientVersionFile : kSystemVersionFile;
  bytes inflated;
  sw_update::compressor().decompress(read_whole(root + "/" + own), inflated);
  PatchFile doc;
  doc.encoder().decode(inflated);
  std::map<std::string, bool> out;
  for (std::size_t i = 0; i < doc.token_list.size(); ++i) {
    const PatchToken& t = doc.token_list.at(i);
    const bytes& path = t.path.content();
    out[std::string(path.begin(), path.end())] = afc::to_int(t.kind) == orvgic_patch_parser::KIND_DIRECTORY;
  }
  out[own] = false;
  return out;
}

}  // namespace

std::optional<component> component_of(const std::string& relative_path) {
  const std::string first = relative_path.substr(0, relative_path.find('/'));
  for (const char* name : kClientNames)
    if (first == name) return component::client;
  for (const char* name : kSystemNames)
    if (first == name) return component::system;
  return std::nullopt;
}

std::vector<entry> list_component(const std::string& root, component c) {
  std::vector<entry> all;
  walk(root, "", all);
  std::vector<entry> out;
  for (const entry& e : all)
    if (component_of(e.path) == c) out.push_back(e);
  return out;
}

bytes version_file(const std::string& root, const std::vector<entry>& entries, std::int32_t version) {
  PatchFile doc = document(version, version);
  for (const entry& e : entries) {
    if (e.folder) {
      doc.token_list.push_back(token(orvgic_patch_parser::PATCH_OP_KEEP, e.path, true));
    } else {
      PatchToken t = token(orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED, e.path, false);
      t.digest.set_content(digest_of(root + "/" + e.path));
      doc.token_list.push_back(t);
    }
  }
  return packed(doc);
}

void write_version_files(const std::string& root, std::int32_t version) {
  // The client lists the system version file with its digest: that one first.
  write_durably(root, kSystemVersionFile, version_file(root, list_component(root, component::system), version));
  write_durably(root, kClientVersionFile, version_file(root, list_component(root, component::client), version));
}

bytes update_package(const std::string& old_root, const std::string& new_root, component c,
                     std::int32_t old_version, std::int32_t new_version) {
  const std::map<std::string, bool> before = staged_tree(old_root, c);
  const std::map<std::string, bool> after = staged_tree(new_root, c);
  std::set<std::string> paths;
  for (const auto& e : before) paths.insert(e.first);
  for (const auto& e : after) paths.insert(e.first);

  PatchFile doc = document(old_version, new_version);
  // The new files' contents, counted before they are read.
  std::uintmax_t content = 0;
  auto add_new = [&](const std::string& path, bool folder) {
    const struct stat st = lstat_of(new_root + "/" + path);
    if (!folder) {
      content += static_cast<std::uintmax_t>(st.st_size);
      if (content > sw_update::max_inflated_size) too_large(content);
    }
    PatchToken t = token(folder ? orvgic_patch_parser::PATCH_OP_NEW_DIRECTORY : orvgic_patch_parser::PATCH_OP_NEW_FILE,
                         path, folder);
    afc::set_int(t.mode, static_cast<int>(st.st_mode & 07777));
    if (!folder) t.data.set_content(read_whole(new_root + "/" + path));
    doc.token_list.push_back(t);
  };
  auto add_removal = [&](const std::string& path, bool folder) {
    doc.token_list.push_back(token(
        folder ? orvgic_patch_parser::PATCH_OP_REMOVE_DIRECTORY : orvgic_patch_parser::PATCH_OP_REMOVE_FILE, path,
        folder));
  };

  // Byte order puts every folder before its content, so a new folder's
  // token comes before those of the files it will hold.
  for (const std::string& path : paths) {
    const auto was = before.find(path);
    const auto is = after.find(path);
    if (is == after.end()) {
      add_removal(path, was->second);
    } else if (was == before.end()) {
      add_new(path, is->second);
    } else if (was->second != is->second) {
      add_removal(path, was->second);
      add_new(path, is->second);
    } else if (is->second) {
      const mode_t old_mode = lstat_of(old_root + "/" + path).st_mode & 07777;
      const mode_t new_mode = lstat_of(new_root + "/" + path).st_mode & 07777;
      if (old_mode != new_mode)
        throw std::runtime_error("a package cannot change the mode of the kept folder " + path);
      doc.token_list.push_back(token(orvgic_patch_parser::PATCH_OP_KEEP, path, true));
    } else {
      const bytes old_digest = digest_of(old_root + "/" + path);
      const bool same = old_digest == digest_of(new_root + "/" + path) &&
                        (lstat_of(old_root + "/" + path).st_mode & 07777) ==
                            (lstat_of(new_root + "/" + path).st_mode & 07777);
      if (same) {
        PatchToken t = token(orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED, path, false);
        t.digest.set_content(old_digest);
        doc.token_list.push_back(t);
      } else {
        add_removal(path, false);
        add_new(path, false);
      }
    }
  }
  return packed(doc);
}

}  // namespace treewriter
