// Syncs, the batch that defers them, and the observer that sees them.
#include <swupdate/durable.h>

#include "file/durable_io.h"

#include <swupdate/unique_fd.h>

#include <platformfiles/files.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace sw_update {

namespace {

durability_observer* observer_ = nullptr;
thread_local sync_batch* current_batch = nullptr;

// path without trailing "/" (the root stays "/"), the form every event
// carries, so that a folder and the parent of an entry in it compare equal.
std::string event_form(const std::string& path)
{
    const std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? path : "/";
    return path.substr(0, end + 1);
}

[[noreturn]] void sync_failed(int error, const std::string& path)
{
    SW_UPDATE_RAISE(error_sync_failed, error, path);
}

// Opens what is to be synced without waiting (a FIFO) and without taking a
// link for what it names.
unique_fd open_for_sync(const std::string& path, int extra)
{
    return unique_fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra));
}

} // namespace

std::string parent_folder(const std::string& path)
{
    const std::string entry = event_form(path);
    const std::string::size_type slash = entry.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    const std::string::size_type end = entry.find_last_not_of('/', slash);
    if (end == std::string::npos)
        return "/";
    return entry.substr(0, end + 1);
}

void sync_descriptor(int fd, const std::string& path)
{
    const platformfiles::file_failure failure = platformfiles::sync(fd, path);
    if (failure.failed())
        sync_failed(failure.error, path);
    note_change(durability_event::synced, path);
}

void sync_path(const std::string& path)
{
    unique_fd fd = open_for_sync(path, O_NOFOLLOW);
    if (!fd) {
        // A link is an entry of its folder and nothing more.
        if (errno == ELOOP) {
            sync_parent(path);
            return;
        }
        sync_failed(errno, path);
    }
    sync_descriptor(fd.get(), path);
}

void sync_parent(const std::string& path)
{
    const std::string folder = parent_folder(path);
    unique_fd fd = open_for_sync(folder, O_DIRECTORY);
    if (!fd)
        sync_failed(errno, folder);
    sync_descriptor(fd.get(), folder);
}

void sync_file_system(const std::string& path)
{
    unique_fd fd = open_for_sync(path, 0);
    if (!fd)
        sync_failed(errno, path);
    const platformfiles::file_failure failure = platformfiles::sync_file_system(fd.get(), path);
    if (failure.failed())
        sync_failed(failure.error, path);
    note_change(durability_event::synced_all, path);
}

sync_batch::sync_batch(std::string anchor, std::size_t many)
    : anchor_(std::move(anchor)), many_(many), previous_(current_batch)
{
    current_batch = this;
}

sync_batch::~sync_batch() { current_batch = previous_; }

sync_batch* sync_batch::current() { return current_batch; }

void sync_batch::add(std::vector<std::string>& list, const std::string& path)
{
    if (whole_ || std::find(list.begin(), list.end(), path) != list.end())
        return;
    if (files_.size() + folders_.size() >= many_) {
        // Past this many, one sync of the file system costs less than one
        // sync per entry; the entries need not be remembered any more.
        whole_ = true;
        files_ = {};
        folders_ = {};
        return;
    }
    list.push_back(path);
}

void sync_batch::file(const std::string& path) { add(files_, event_form(path)); }

void sync_batch::entry(const std::string& path) { add(folders_, parent_folder(path)); }

void sync_batch::folder(const std::string& path) { add(folders_, event_form(path)); }

void sync_batch::sync()
{
    if (whole_) {
        sync_file_system(anchor_);
    } else {
        // Data first, then the entries that name it. What was removed again
        // after it was written is gone: its folder's sync covers it.
        for (const std::vector<std::string>* list : {&files_, &folders_}) {
            for (const std::string& path : *list) {
                unique_fd fd = open_for_sync(path, O_NOFOLLOW);
                if (!fd && errno == ENOENT)
                    continue;
                if (!fd && errno == ELOOP) {
                    sync_parent(path);
                    continue;
                }
                if (!fd)
                    sync_failed(errno, path);
                sync_descriptor(fd.get(), path);
            }
        }
    }
    files_.clear();
    folders_.clear();
    whole_ = false;
}

durability_observer* observe_durability(durability_observer* observer)
{
    return std::exchange(observer_, observer);
}

void note_change(durability_event::kind_t kind, const std::string& path, const std::string& to)
{
    if (observer_)
        observer_->seen({kind, event_form(path), to.empty() ? to : event_form(to)});
}

namespace internal {

void file_written(int fd, const std::string& path)
{
    note_change(durability_event::wrote, path);
    if (sync_batch* batch = sync_batch::current())
        batch->file(path);
    else
        sync_descriptor(fd, path);
}

void entry_changed(const std::string& path)
{
    if (sync_batch* batch = sync_batch::current())
        batch->entry(path);
    else
        sync_parent(path);
}

void folder_changed(const std::string& path)
{
    if (sync_batch* batch = sync_batch::current())
        batch->folder(path);
    else
        sync_path(path);
}

void attributes_changed(const std::string& path)
{
    note_change(durability_event::wrote, path);
    if (sync_batch* batch = sync_batch::current()) {
        batch->file(path);
        return;
    }
    // The attributes were set through the path, following a link: so is
    // the sync.
    unique_fd fd = open_for_sync(path, 0);
    if (!fd)
        sync_failed(errno, path);
    sync_descriptor(fd.get(), path);
}

void entry_created(const std::string& path)
{
    note_change(durability_event::created, path);
}

void entry_removed(const std::string& path)
{
    note_change(durability_event::removed, path);
}

} // namespace internal

} // namespace sw_update
