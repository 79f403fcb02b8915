// What the library's own file operations call around each change, so that
// the change is synced (now, or by the thread's current sync_batch) and the
// durability observer sees it.
#ifndef SWUPDATE_DURABLE_IO_H
#define SWUPDATE_DURABLE_IO_H

#include <string>

namespace sw_update {
namespace internal {

// The file at path was just created (before its data is written).
void entry_created(const std::string& path);
// The entry at path was just removed.
void entry_removed(const std::string& path);
// The data of the open file fd, found at path, is written: syncs it, or
// leaves it to the current batch.
void file_written(int fd, const std::string& path);
// path was created, renamed or removed: syncs its folder, or leaves it to
// the current batch. Called after the data of a new file is synced.
void entry_changed(const std::string& path);
// The entries of the folder at path changed: syncs it, or leaves it to the
// current batch.
void folder_changed(const std::string& path);
// The mode, owner or group of the entry at path changed (through the path,
// not a descriptor): syncs it, or leaves it to the current batch.
void attributes_changed(const std::string& path);

} // namespace internal
} // namespace sw_update

#endif
