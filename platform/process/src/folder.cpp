// Folder listings over a descriptor.
#include "platformprocess/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platformprocess {

folder_listing list_folder(int folder) {
  folder_listing listing;
  // The stream takes a copy of the descriptor and closes it. The copy
  // shares the read position with the caller's, so the listing starts by
  // going back to the first entry: a folder can be listed again.
  const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    listing.error = errno;
    return listing;
  }
  DIR* stream = ::fdopendir(own);
  if (stream == nullptr) {
    listing.error = errno;
    ::close(own);
    return listing;
  }
  ::rewinddir(stream);
  listing.opened = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      listing.error = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") listing.names.push_back(name);
  }
  ::closedir(stream);
  return listing;
}

}  // namespace platformprocess
