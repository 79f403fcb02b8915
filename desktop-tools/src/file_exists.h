// Whether anything exists at a path, the way both tools ask before they copy,
// delete or hand a folder on: links are followed, and a path that cannot be
// looked at counts as absent.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace desktoptools {

inline bool existsAt(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Whether a folder (not a link to one) is at `path`.
inline bool isDirectory(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
}

}  // namespace desktoptools
