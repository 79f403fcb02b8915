// Whole reads and writes, again after an interruption or a short transfer.
#include "platformfiles/files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace platformfiles {

bool write_all(int fd, const void* data, std::size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, std::string& content, std::size_t limit) {
  content.clear();
  // One byte past the limit tells "more than the limit" from "exactly it".
  const std::size_t keep = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  char buffer[65536];
  while (content.size() < keep) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, keep - content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace platformfiles
