// The steps the listed tree, the journal and the kept entries share: opening
// a folder beneath another without following a link, writing a file beside
// its place and renaming it over, removing an entry, and the syncs one
// switch or copy owes the disk. Each disk call passes a fault point and
// notes its change, so the crash and durability-order tests see every step.
#ifndef SUPPROCESSOR_TREE_STEPS_H
#define SUPPROCESSOR_TREE_STEPS_H

#include <supprocessor/listed_tree.h>

#include <swupdate/byte_vector.h>
#include <swupdate/durable.h>
#include <swupdate/exception.h>
#include <swupdate/unique_fd.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tree_steps {

using sw_update::byte_vector;
using sw_update::unique_fd;

[[noreturn]] inline void fail(sw_update::error_code code)
{
    SW_UPDATE_THROW(code, errno);
}

// The folder `name` in the folder `at`, never through a link; raises
// error_opendir_failed when it cannot be opened.
unique_fd open_folder_at(int at, const char* name);

// The folder of relative below root: root itself for a top-level entry.
std::string folder_of(const std::string& root, const std::string& relative);

// What one switch or copy changed and must bring to the disk before the
// step that relies on it: written files (their data and attributes) and
// folders (their entries, or their own attributes).
class pending_syncs {
public:
    // A switch syncs each new file before its rename (so the name is never
    // on the disk before the data); a copy into a tree being built writes
    // each file under its own name and leaves all its syncs to the end.
    explicit pending_syncs(bool file_by_file) : file_by_file_(file_by_file) {}

    bool file_by_file() const { return file_by_file_; }
    void file(const std::string& path) { files_.insert(path); }
    void folder(const std::string& path) { folders_.insert(path); }

    // Files first, then folders: an entry is only worth its name once its
    // data is there.
    void sync(const std::string& anchor)
    {
        sw_update::sync_batch batch(anchor);
        for (const std::string& path : files_)
            batch.file(path);
        for (const std::string& path : folders_)
            batch.folder(path);
        batch.sync();
        files_.clear();
        folders_.clear();
    }

private:
    bool file_by_file_;
    std::set<std::string> files_;
    std::set<std::string> folders_;
};

// Opens the folder that holds `relative` below root, one component at a
// time and without following a link on the way; `leaf` is the last
// component. Raises 110 when a component is no folder.
unique_fd open_parent(const std::string& root, const std::string& relative, std::string& leaf);

// lstat of an entry under a folder; false when it is missing.
bool entry_stat(int folder, const std::string& name, struct stat& st);

// Removes an entry and, for a real folder, everything below it; links are
// removed as links. path names the entry for the durability observer.
void remove_entry(int folder, const std::string& name, const std::string& path);

// Writes all count bytes, continuing short writes; a failure names path.
void write_all(int fd, const std::uint8_t* data, std::size_t count, const std::string& path);

// Owner and group first: changing them clears the set-id bits, which the
// mode then sets again.
void set_attributes_at(int folder, const std::string& name, const struct stat& like);

bool same_attributes(const struct stat& a, const struct stat& b);

// Copies everything from in to out (the file path, named in a failure).
void copy_bytes(int in, int out, const std::string& path);

// Copies the regular file source/relative to target/relative: written
// beside it under a temporary name with the source's owner, group and mode,
// then renamed over whatever was there; the temporary file reaches the disk
// before the rename, so that even a power cut leaves the old file or the
// new one, never a new name on missing data. In a copy into a tree being
// built, the file is written under its name.
void install_file(const std::string& source, const std::string& target,
                  const std::string& relative, pending_syncs& syncs);

// Puts the content read from in at target/relative with the owner, group
// and mode of `like`, as install_file does.
void put_file(int in, const std::string& target, const std::string& relative,
              const struct stat& like, pending_syncs& syncs);

// Removes target/relative when it is listed by the older version only: a
// file (or link) always, a folder only when it is empty.
void remove_listed(const std::string& target, const version_entry& entry, pending_syncs& syncs);

// Removes a temporary name left beside an entry by an interrupted copy.
void remove_part(const std::string& target, const std::string& relative, pending_syncs& syncs);

// Installs every listed entry from source into target but `skip`: folders
// with their attributes, files as install_file does.
void install_component(const std::string& source, const std::string& target,
                       const std::vector<version_entry>& entries, const std::string& skip,
                       pending_syncs& syncs);

std::set<std::string> paths_of(const std::vector<version_entry>& entries);

void append_text(byte_vector& out, const std::string& text);

// Reads one line ending in '\n' from bytes at `at`; false at the end.
bool read_line(const byte_vector& bytes, std::size_t& at, std::string& line);

} // namespace tree_steps

#endif
