// The trees a version file lists; see the header.
#include <supprocessor/listed_tree.h>

#include "observed_replace.h"
#include "tree_steps.h"

#include <supprocessor/fault_points.h>

#include <platformfiles/files.h>
#include <platformprocess/folder.h>
#include <swupdate/file_tools.h>
#include <swupdate/version_listing.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace tree_steps {

using sw_update::durability_event;

unique_fd open_folder_at(int at, const char* name)
{
    platformfiles::open_result folder = platformfiles::open_beneath(at, name);
    if (!folder) {
        errno = folder.failure.error;
        fail(sw_update::error_opendir_failed);
    }
    return unique_fd(folder.fd.release());
}

std::string folder_of(const std::string& root, const std::string& relative)
{
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? root : root + "/" + relative.substr(0, slash);
}

unique_fd open_parent(const std::string& root, const std::string& relative, std::string& leaf)
{
    platformfiles::open_result folder = platformfiles::open_path(root);
    const std::size_t slash = relative.rfind('/');
    leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (folder && slash != std::string::npos)
        folder = platformfiles::open_beneath(folder.fd.get(), relative.substr(0, slash));
    if (!folder) {
        const int error = folder.failure.error;
        if (error == ENOTDIR || error == ELOOP)
            SW_UPDATE_THROW(sw_update::error_not_directory, 0);
        errno = error;
        fail(sw_update::error_opendir_failed);
    }
    return unique_fd(folder.fd.release());
}

bool entry_stat(int folder, const std::string& name, struct stat& st)
{
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    fail(sw_update::error_stat_failed);
}

void remove_entry(int folder, const std::string& name, const std::string& path)
{
    struct stat st;
    if (!entry_stat(folder, name, st))
        return;
    if (S_ISDIR(st.st_mode)) {
        unique_fd inner = open_folder_at(folder, name.c_str());
        const platformprocess::folder_listing listing = platformprocess::list_folder(inner.get());
        if (!listing.opened) {
            errno = listing.error;
            fail(sw_update::error_opendir_failed);
        }
        for (const std::string& n : listing.names)
            remove_entry(inner.get(), n, path + "/" + n);
        fault_point();
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
            fail(sw_update::error_rmdir_failed);
    } else {
        fault_point();
        if (::unlinkat(folder, name.c_str(), 0) != 0)
            fail(sw_update::error_unlink_failed);
    }
    sw_update::note_change(durability_event::removed, path);
}

void write_all(int fd, const std::uint8_t* data, std::size_t count, const std::string& path)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t w = ::write(fd, data + done, count - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            SW_UPDATE_RAISE(sw_update::error_write_failed, errno, path);
        }
        done += static_cast<std::size_t>(w);
    }
}

void set_attributes_at(int folder, const std::string& name, const struct stat& like)
{
    if (::fchownat(folder, name.c_str(), like.st_uid, like.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
        fail(sw_update::error_chown_failed);
    if (::fchmodat(folder, name.c_str(), like.st_mode & 07777, 0) != 0)
        fail(sw_update::error_chmod_failed);
}

bool same_attributes(const struct stat& a, const struct stat& b)
{
    return a.st_uid == b.st_uid && a.st_gid == b.st_gid && (a.st_mode & 07777) == (b.st_mode & 07777);
}

namespace {

// Makes sure `relative` below target is a folder with the owner, group and
// mode of the source's: a folder that is there already (made by an attempt
// cut short before it could set them, or changed since) gets them too.
void install_folder(const std::string& source, const std::string& target,
                    const std::string& relative, pending_syncs& syncs)
{
    std::string leaf;
    const unique_fd from = open_parent(source, relative, leaf);
    struct stat like;
    if (!entry_stat(from.get(), leaf, like))
        SW_UPDATE_THROW(sw_update::error_missing_file, 0);
    if (!S_ISDIR(like.st_mode))
        SW_UPDATE_THROW(sw_update::error_not_directory, 0);
    const unique_fd to = open_parent(target, relative, leaf);
    const std::string path = target + "/" + relative;
    struct stat st;
    if (entry_stat(to.get(), leaf, st) && S_ISDIR(st.st_mode)) {
        if (same_attributes(st, like))
            return;
    } else {
        remove_entry(to.get(), leaf, path);
        fault_point();
        if (::mkdirat(to.get(), leaf.c_str(), 0700) != 0)
            fail(sw_update::error_mkdir_failed);
        sw_update::note_change(durability_event::created, path);
        syncs.folder(folder_of(target, relative));
        fault_point();
    }
    set_attributes_at(to.get(), leaf, like);
    sw_update::note_change(durability_event::wrote, path);
    syncs.file(path);
}

} // namespace

void copy_bytes(int in, int out, const std::string& path)
{
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(sw_update::error_read_failed);
        }
        if (n == 0)
            break;
        write_all(out, buffer, static_cast<std::size_t>(n), path);
    }
}

namespace {

// Copies everything from in to out, then gives out the owner, group and
// mode of `like` (owner and group first: changing them clears the set-id
// bits, which the mode then sets again).
void copy_content(int in, int out, const struct stat& like, const std::string& path)
{
    copy_bytes(in, out, path);
    if (::fchown(out, like.st_uid, like.st_gid) != 0)
        fail(sw_update::error_chown_failed);
    if (::fchmod(out, like.st_mode & 07777) != 0)
        fail(sw_update::error_chmod_failed);
}

// A copy into a tree being built (a backup, a staged tree): nothing relies
// on its files one by one, only on the whole once it is synced, so each
// file is written under its own name and synced with the rest at the end.
void copy_fresh(int in, int folder, const std::string& leaf, const std::string& path,
                const struct stat& like, pending_syncs& syncs)
{
    remove_entry(folder, leaf, path);
    fault_point();
    unique_fd out(::openat(folder, leaf.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        fail(sw_update::error_open_failed);
    sw_update::note_change(durability_event::created, path);
    copy_content(in, out.get(), like, path);
    sw_update::note_change(durability_event::wrote, path);
    if (out.close() != 0)
        fail(sw_update::error_write_failed);
    syncs.file(path);
}

// Whether `leaf` in `folder` is already a regular file with the owner,
// group, mode and content of `like` and what `in` holds (read from its
// start, its offset untouched). A switch leaves such a file as it is: a
// restore onto a tree that is the old version already changes nothing, so
// that even a folder that cannot be written (a read-only mount) does not
// keep the old version from being whole again.
bool already_in_place(int in, int folder, const std::string& leaf, const struct stat& like)
{
    struct stat have;
    if (!entry_stat(folder, leaf, have) || !S_ISREG(have.st_mode) || !same_attributes(have, like) ||
        have.st_size != like.st_size)
        return false;
    const unique_fd existing(::openat(folder, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!existing)
        return false;
    std::uint8_t want[1 << 15];
    std::uint8_t found[1 << 15];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(in, want, sizeof want, at);
        if (n < 0)
            return false;
        const ssize_t m = ::pread(existing.get(), found, static_cast<std::size_t>(n) + (n == 0), at);
        if (m != n || std::memcmp(want, found, static_cast<std::size_t>(n)) != 0)
            return false;
        if (n == 0)
            return true;
        at += n;
    }
}

} // namespace

void install_file(const std::string& source, const std::string& target,
                  const std::string& relative, pending_syncs& syncs)
{
    std::string leaf;
    const unique_fd from = open_parent(source, relative, leaf);
    const unique_fd in(::openat(from.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) {
        if (errno == ENOENT)
            SW_UPDATE_THROW(sw_update::error_missing_file, 0);
        fail(sw_update::error_open_failed);
    }
    struct stat like;
    if (::fstat(in.get(), &like) != 0)
        fail(sw_update::error_stat_failed);
    if (!S_ISREG(like.st_mode))
        SW_UPDATE_THROW(sw_update::error_not_regular_file, 0);
    put_file(in.get(), target, relative, like, syncs);
}

void put_file(int in, const std::string& target, const std::string& relative,
              const struct stat& like, pending_syncs& syncs)
{
    std::string leaf;
    const unique_fd to = open_parent(target, relative, leaf);
    const std::string path = target + "/" + relative;
    if (!syncs.file_by_file()) {
        copy_fresh(in, to.get(), leaf, path, like, syncs);
        syncs.folder(folder_of(target, relative));
        return;
    }
    const std::string part = leaf + PART_SUFFIX;
    const std::string part_path = path + PART_SUFFIX;
    // What an interrupted switch left goes first, whatever it is.
    remove_entry(to.get(), part, part_path);
    if (already_in_place(in, to.get(), leaf, like)) {
        // An attempt cut short may have put it there without the sync of
        // its folder: synced with the rest, as if written now.
        syncs.file(path);
        syncs.folder(folder_of(target, relative));
        return;
    }
    platformfiles::replace_options options;
    options.temporary = part;
    options.owner = like.st_uid;
    options.group = like.st_gid;
    options.mode = like.st_mode & 07777;
    options.sync_folders = false;
    observed_replace how;
    how.temporary_path = part_path;
    how.path = path;
    how.fault_points = {platformfiles::replace_call::create, platformfiles::replace_call::place};
    // A folder in the file's place (an earlier version had one there) goes
    // first; rename cannot put a file over a folder.
    how.before_place = [&] {
        struct stat st;
        if (entry_stat(to.get(), leaf, st) && S_ISDIR(st.st_mode))
            remove_entry(to.get(), leaf, path);
    };
    replace_observed_from(to.get(), leaf, in, options, how);
    syncs.folder(folder_of(target, relative));
}

void remove_listed(const std::string& target, const version_entry& entry, pending_syncs& syncs)
{
    std::string leaf;
    unique_fd folder;
    try {
        folder = open_parent(target, entry.path, leaf);
    } catch (const sw_update::exception&) {
        // A parent that is gone or no folder holds nothing of this entry.
        return;
    }
    struct stat st;
    if (!entry_stat(folder.get(), leaf, st))
        return;
    const std::string path = target + "/" + entry.path;
    if (S_ISDIR(st.st_mode)) {
        if (!entry.folder)
            return;  // the newer version's folder stands there; leave it
        fault_point();
        if (::unlinkat(folder.get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
            if (errno != ENOTEMPTY && errno != EEXIST)
                fail(sw_update::error_rmdir_failed);
            return;
        }
    } else {
        fault_point();
        if (::unlinkat(folder.get(), leaf.c_str(), 0) != 0) {
            if (errno != ENOENT)
                fail(sw_update::error_unlink_failed);
            return;
        }
    }
    sw_update::note_change(durability_event::removed, path);
    syncs.folder(folder_of(target, entry.path));
}

void remove_part(const std::string& target, const std::string& relative, pending_syncs& syncs)
{
    std::string leaf;
    unique_fd folder;
    try {
        folder = open_parent(target, relative, leaf);
    } catch (const sw_update::exception&) {
        return;
    }
    struct stat st;
    if (!entry_stat(folder.get(), leaf + PART_SUFFIX, st))
        return;
    remove_entry(folder.get(), leaf + PART_SUFFIX, target + "/" + relative + PART_SUFFIX);
    syncs.folder(folder_of(target, relative));
}

void install_component(const std::string& source, const std::string& target,
                       const std::vector<version_entry>& entries, const std::string& skip,
                       pending_syncs& syncs)
{
    for (const version_entry& entry : entries) {
        if (entry.path == skip)
            continue;
        if (entry.folder)
            install_folder(source, target, entry.path, syncs);
        else
            install_file(source, target, entry.path, syncs);
    }
}

std::set<std::string> paths_of(const std::vector<version_entry>& entries)
{
    std::set<std::string> out;
    for (const version_entry& e : entries)
        out.insert(e.path);
    return out;
}

void append_text(byte_vector& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

bool read_line(const byte_vector& bytes, std::size_t& at, std::string& line)
{
    line.clear();
    while (at < bytes.size() && bytes[at] != '\n')
        line.push_back(static_cast<char>(bytes[at++]));
    if (at >= bytes.size())
        return false;
    ++at;
    return true;
}

} // namespace tree_steps

std::vector<version_entry> version_entries(const sw_update::byte_vector& version_file)
{
    // The library's listing checks every entry (paths inside the tree,
    // kept entries only) without decoding each into an object of its own.
    const sw_update::version_listing listing(version_file);
    std::vector<version_entry> out;
    out.reserve(listing.size());
    for (std::size_t i = 0; i < listing.size(); ++i)
        out.push_back({std::string(listing.path(i)), listing.is_folder(i)});
    return out;
}

sw_update::byte_vector read_whole_file(const std::string& path)
{
    sw_update::file_tools tools;
    sw_update::byte_vector bytes;
    tools.read_file(path, bytes, 0);
    return bytes;
}

void copy_listed(const std::string& source, const std::string& target,
                 const sw_update::byte_vector& version_file)
{
    tree_steps::pending_syncs syncs(false);
    tree_steps::install_component(source, target, version_entries(version_file), std::string(), syncs);
    syncs.sync(target);
}

bool stays_inside(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}
