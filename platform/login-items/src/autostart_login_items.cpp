// Login items kept as XDG autostart desktop entries of the current user.
#include <loginitems/login_items.h>

#include "desktop_entry.h"

#include <platformfiles/files.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace loginitems {

const char* const kPathKey = "Path";
const char* const kHideKey = "Hide";

std::optional<std::string> LoginItem::path() const {
  const auto found = fields.find(kPathKey);
  if (found == fields.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  return std::nullopt;
}

namespace {

const char* const kExecKey = "Exec";
const char* const kHideEntryKey = "X-Quorlix-Hide";
const char* const kSuffix = ".desktop";

bool isFormatKey(const std::string& key) {
  return key == "Type" || key == "Name" || key == "Version";
}

struct StoredEntry {
  std::string origin;
  LoginItem item;
};

std::optional<LoginItem> itemFromFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const auto keys = desktop_entry::parseMainGroup(text.str());
  if (!keys) return std::nullopt;

  LoginItem item;
  item.origin = file.filename().string();
  for (const auto& [key, raw] : *keys) {
    if (isFormatKey(key)) continue;
    const std::string value = desktop_entry::unescapeString(raw);
    if (key == kExecKey) {
      item.fields[kPathKey] = desktop_entry::commandToPath(value);
    } else if (key == kHideEntryKey && (value == "true" || value == "false")) {
      item.fields[kHideKey] = (value == "true");
    } else {
      item.fields[key] = value;
    }
  }
  return item;
}

std::vector<StoredEntry> readFolder(const std::string& folder) {
  std::vector<StoredEntry> entries;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const fs::path& file = it->path();
    const std::string name = file.filename().string();
    if (name.size() <= std::string(kSuffix).size() || name[0] == '.' ||
        name.compare(name.size() - 8, 8, kSuffix) != 0) {
      continue;
    }
    std::error_code kindError;
    if (!fs::is_regular_file(fs::symlink_status(file, kindError))) continue;
    if (auto item = itemFromFile(file)) entries.push_back({name, std::move(*item)});
  }
  std::sort(entries.begin(), entries.end(),
            [](const StoredEntry& a, const StoredEntry& b) { return a.origin < b.origin; });
  return entries;
}

std::string baseName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// A file stem made of portable characters, from the application's name.
std::string stemFor(const LoginItem& item) {
  std::string name = baseName(item.path().value_or(""));
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  for (char& c : name) {
    const bool portable = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!portable) c = '_';
  }
  return name.empty() ? "login-item" : name;
}

std::string render(const LoginItem& item, const std::string& origin) {
  std::string displayName = baseName(item.path().value_or(""));
  if (displayName.empty()) displayName = origin.substr(0, origin.size() - 8);
  std::string out = "[Desktop Entry]\nType=Application\n";
  out += "Name=" + desktop_entry::escapeString(displayName) + "\n";
  for (const auto& [key, value] : item.fields) {
    std::string entryKey = key;
    std::string entryValue;
    if (key == kPathKey) {
      entryKey = kExecKey;
      if (const auto* text = std::get_if<std::string>(&value)) {
        entryValue = desktop_entry::escapeString(desktop_entry::pathToCommand(*text));
      }
    } else {
      if (key == kHideKey) entryKey = kHideEntryKey;
      if (const auto* flag = std::get_if<bool>(&value)) {
        entryValue = *flag ? "true" : "false";
      } else {
        entryValue = desktop_entry::escapeString(std::get<std::string>(value));
      }
    }
    if (!desktop_entry::isValidKey(entryKey) || isFormatKey(entryKey)) continue;
    out += entryKey + "=" + entryValue + "\n";
  }
  return out;
}

// Makes the entries of `folder` (names created, renamed or removed in it)
// durable. False when it could not.
bool syncFolder(const fs::path& folder) {
  const platformfiles::open_result opened = platformfiles::open_path(folder.string());
  return opened && !platformfiles::sync(opened.fd.get(), folder.string()).failed();
}

// Written under a temporary name, synced, renamed, and the folder synced: a
// reader never sees half an entry, and a power cut leaves the old entry or
// the whole new one. An entry is an ordinary file of its user's (the umask
// decides who else may read it). False when the entry was not written.
bool writeEntry(const fs::path& folder, const std::string& origin, const std::string& text) {
  platformfiles::replace_options options;
  options.mode.reset();
  options.temporary = "." + origin + ".tmp";
  return !platformfiles::replace_path((folder / origin).string(), text, options).failed();
}

// Makes `folder` with the folders above it that are missing, each made
// durable in the folder that holds it.
bool makeFolders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code error;
  for (fs::path at = folder; !at.empty() && !fs::exists(fs::symlink_status(at, error)); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  fs::create_directories(folder, error);
  if (error) return false;
  bool synced = true;
  for (const fs::path& made : missing) {
    const fs::path holder = made.has_parent_path() ? made.parent_path() : fs::path(".");
    synced = syncFolder(holder) && synced;
  }
  return synced;
}

}  // namespace

AutostartLoginItems::AutostartLoginItems(std::string folder) : folder_(std::move(folder)) {}

std::optional<std::vector<LoginItem>> AutostartLoginItems::copyList() {
  if (pending_) return pending_;
  std::error_code error;
  if (!fs::is_directory(folder_, error)) return std::nullopt;
  std::vector<LoginItem> items;
  for (auto& entry : readFolder(folder_)) items.push_back(std::move(entry.item));
  return items;
}

void AutostartLoginItems::setList(const std::vector<LoginItem>& items) { pending_ = items; }

bool AutostartLoginItems::synchronize() {
  if (!pending_) return true;
  const std::vector<LoginItem> wanted = std::move(*pending_);
  pending_.reset();

  bool written = makeFolders(folder_);
  const std::vector<StoredEntry> stored = readFolder(folder_);

  std::set<std::string> kept;
  std::set<std::string> taken;
  for (const auto& entry : stored) taken.insert(entry.origin);
  std::error_code listError;
  for (fs::directory_iterator it(folder_, listError), end; !listError && it != end;
       it.increment(listError)) {
    taken.insert(it->path().filename().string());
  }

  for (const LoginItem& item : wanted) {
    const auto match = std::find_if(stored.begin(), stored.end(), [&](const StoredEntry& entry) {
      return entry.origin == item.origin;
    });
    if (match != stored.end() && kept.insert(match->origin).second) {
      if (match->item.fields != item.fields)
        written = writeEntry(folder_, match->origin, render(item, match->origin)) && written;
      continue;
    }
    const std::string stem = stemFor(item);
    std::string origin = stem + kSuffix;
    for (int n = 2; taken.count(origin) != 0; ++n) origin = stem + "-" + std::to_string(n) + kSuffix;
    taken.insert(origin);
    kept.insert(origin);
    written = writeEntry(folder_, origin, render(item, origin)) && written;
  }

  bool removed = false;
  for (const auto& entry : stored) {
    if (kept.count(entry.origin) != 0) continue;
    std::error_code removeError;
    fs::remove(fs::path(folder_) / entry.origin, removeError);
    if (removeError) written = false;
    removed = true;
  }
  // A removal is only done once the folder says so on the disk.
  if (removed) written = syncFolder(folder_) && written;
  return written;
}

std::string userAutostartFolder() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  if (configHome != nullptr && *configHome != '\0') return std::string(configHome) + "/autostart";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config/autostart";
}

std::optional<std::vector<LoginItem>> MemoryLoginItems::copyList() {
  return pending_ ? pending_ : stored_;
}

void MemoryLoginItems::setList(const std::vector<LoginItem>& items) {
  ++setCount_;
  pending_ = items;
}

bool MemoryLoginItems::synchronize() {
  ++synchronizeCount_;
  if (refuseWrites) {
    pending_.reset();
    return false;
  }
  if (pending_) stored_ = std::move(pending_);
  pending_.reset();
  return true;
}

}  // namespace loginitems
