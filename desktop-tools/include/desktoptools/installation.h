// Where the installation keeps the programs both tools name.
#pragma once

#include <string>

namespace desktoptools {

// The launcher's program in an installation folder: what its login item
// starts, and what the update processor starts after an update.
inline std::string installedLauncher(const std::string& installFolder) {
  return installFolder + "/quorlix-launcher.app/Contents/MacOS/quorlix-launcher";
}

}  // namespace desktoptools
