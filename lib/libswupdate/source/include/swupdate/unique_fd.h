// The owner of an open file or folder descriptor in the update library and
// its program: the platform layer's one (platform/process).
#ifndef SWUPDATE_UNIQUE_FD_H
#define SWUPDATE_UNIQUE_FD_H

#include <platformprocess/unique_fd.h>

namespace sw_update {

using unique_fd = platformprocess::unique_fd;

} // namespace sw_update

#endif
