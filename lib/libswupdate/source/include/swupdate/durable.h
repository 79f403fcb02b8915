// Making what the update library writes survive a power cut.
//
// A change to a file or folder is only on the disk once it is synced: a
// file's data with fsync on the file, an entry created in, renamed into or
// removed from a folder with fsync on that folder. The library's file
// operations do this themselves before they return: write_file and
// copy_file sync the new file's data and then its folder, make_directory,
// remove_file, remove_directory and the tree removals sync the folder that
// changed. Everything here raises sw_update::exception error_sync_failed with
// the errno of the failed call.
//
// Work on many entries (a backup, a staged tree) collects its syncs in a
// sync_batch and syncs them at once at the end: one by one while they are
// few, otherwise the whole file system with one call, which costs far less
// than thousands of separate syncs.
//
// For tests: a durability_observer sees every change the library makes to
// files and folders and every sync, in order, so a test can tell what a
// power cut at any moment could still take away.
#ifndef SWUPDATE_DURABLE_H
#define SWUPDATE_DURABLE_H

#include <swupdate/exception.h>

#include <cstddef>
#include <string>
#include <vector>

namespace sw_update {

// Syncs what was written through the open descriptor fd: for a file its
// data and size, for a folder its entries. path names it in a failure.
void sync_descriptor(int fd, const std::string& path);

// Opens path (a file or a folder, never through a link: a link is synced
// as the entry it is, by syncing its folder) and syncs it.
void sync_path(const std::string& path);

// Syncs the folder that holds path, after path was created in it, renamed
// into or out of it, or removed from it.
void sync_parent(const std::string& path);

// Syncs everything written to the file system that holds path (syncfs).
void sync_file_system(const std::string& path);

// The folder that holds path: "a/b" gives "a", "b" gives ".", "/b" gives "/".
std::string parent_folder(const std::string& path);

// The syncs of a run of changes, made at once by sync(). While a batch
// lives it is the current one of its thread: the library's file operations
// there leave their syncs to it instead of making them one by one. Every
// path the batch is given must lie on the file system of anchor. A batch
// dropped without sync() syncs nothing (a run that failed half-way is not
// made durable half-way); batches nest.
class sync_batch {
public:
    // Up to `many` entries are synced one by one; beyond that sync() syncs
    // anchor's whole file system.
    explicit sync_batch(std::string anchor, std::size_t many = 64);
    ~sync_batch();
    sync_batch(const sync_batch&) = delete;
    sync_batch& operator=(const sync_batch&) = delete;

    // The data of the file at path was written.
    void file(const std::string& path);
    // path was created, renamed or removed: its folder changed.
    void entry(const std::string& path);
    // The entries of the folder at path changed.
    void folder(const std::string& path);

    // Syncs the files, then the folders (or the file system), and empties
    // the batch.
    void sync();

    // The batch of this thread that operations report to, or null.
    static sync_batch* current();

private:
    void add(std::vector<std::string>& list, const std::string& path);

    std::string anchor_;
    std::size_t many_;
    std::vector<std::string> files_;
    std::vector<std::string> folders_;
    bool whole_ = false;
    sync_batch* previous_;
};

// A change the library made, or a sync, as an observer sees it.
struct durability_event {
    enum kind_t {
        created,   // path: a new file or folder
        wrote,     // path: a file's data, or the mode, owner or group of an entry
        renamed,   // path moved to `to`
        removed,   // path: a file, link or folder removed
        synced,    // path: a file's data, or a folder's entries
        synced_all // path: everything on the file system of path
    };
    kind_t kind;
    std::string path;
    std::string to;
};

class durability_observer {
public:
    virtual ~durability_observer() = default;
    virtual void seen(const durability_event& event) = 0;
};

// Installs observer for the whole process (null removes it) and returns
// the one it replaces. Tests only; not to be changed while other threads
// use the library.
durability_observer* observe_durability(durability_observer* observer);

// Reports a change to the observer, if one is installed. The library does
// this for its own changes; a program that changes files with its own calls
// reports them the same way, so that one test sees the whole order.
void note_change(durability_event::kind_t kind, const std::string& path,
                 const std::string& to = std::string());

} // namespace sw_update

#endif
