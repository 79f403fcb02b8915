// File and folder operations of the POSIX file tools.
//
// The tests (exists, is_directory, is_regular_file, the modes and owners)
// look through symbolic links. Everything that removes, lists or copies
// works on the entry itself: a link is listed, copied from or removed as
// the link it is and never followed, and a walk below a folder goes from
// folder descriptor to folder descriptor (openat with O_NOFOLLOW, unlinkat),
// so a link planted in a tree, or swapped in while the walk runs, can never
// lead it out of that tree. Every operation checks its preconditions
// through the object's own (virtual) operations, so an implementation that
// overrides a test changes the checks of the others as well.
#include "file/file-tools-posix-linux-implementation.h"

#include "file/durable_io.h"

#include <cipherpp/hash.h>
#include <platformfiles/files.h>
#include <swupdate/durable.h>
#include <swupdate/unique_fd.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <algorithm>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace sw_update {
namespace internal {

namespace {

// Writes all count bytes, continuing short writes; path names the file
// in a failure.
void write_all(int fd, const std::uint8_t* data, std::size_t count, const std::string& path)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, data + done, count - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            SW_UPDATE_RAISE(error_write_failed, errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
}

struct stat stat_or_throw(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        SW_UPDATE_RAISE(error_stat_failed, errno, path);
    return st;
}

// The path of the entry itself: trailing "/" would make the system resolve
// a link in the last place and act on what it names.
std::string entry_path(const std::string& path)
{
    std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? path : "/";
    return path.substr(0, end + 1);
}

bool is_missing_errno(int error)
{
    return error == ENOENT || error == ENOTDIR || error == EBADF;
}

// The status of path (of a link itself unless follow is set): nothing
// there raises error_no_such_path, any other failure error_stat_failed.
struct stat status_of(const std::string& path, bool follow)
{
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        if (is_missing_errno(errno))
            SW_UPDATE_RAISE(error_no_such_path, 0, path);
        SW_UPDATE_RAISE(error_stat_failed, errno, path);
    }
    return st;
}

// Closes the folder stream on every way out of a walk.
class dir_handle {
public:
    explicit dir_handle(DIR* dir) : dir_(dir) {}
    ~dir_handle() { ::closedir(dir_); }
    dir_handle(const dir_handle&) = delete;
    dir_handle& operator=(const dir_handle&) = delete;
    DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

// A folder stream over an open folder descriptor, which it takes over;
// path names the folder in a failure.
DIR* folder_stream(unique_fd fd, const std::string& path)
{
    DIR* dir = ::fdopendir(fd.get());
    if (!dir)
        SW_UPDATE_RAISE(error_opendir_failed, errno, path);
    fd.release();
    return dir;
}

// The folder below dirfd called name, opened without following a link;
// empty with errno set when it cannot be.
unique_fd open_folder_at(int dirfd, const std::string& name)
{
    platformfiles::open_result opened = platformfiles::open_beneath(dirfd, name);
    if (!opened)
        errno = opened.failure.error != 0 ? opened.failure.error : ENOTDIR;
    return unique_fd(opened.fd.release());
}

std::string joined(const std::string& folder, const std::string& name)
{
    return folder + "/" + name;
}

// The names in a folder stream, "." and ".." left out.
std::vector<std::string> folder_names(DIR* dir, const std::string& path)
{
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                SW_UPDATE_RAISE(error_readdir_failed, errno, path);
            return names;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
}

// What a removal walk does with failures: with strict set the first one is
// raised at once; otherwise the walk goes on and the first failure is
// raised when it ends, so that a removal that left something behind never
// passes for a complete one.
class removal {
public:
    explicit removal(bool strict) : strict_(strict) {}

    void fail(const exception& failure)
    {
        if (strict_)
            throw failure;
        if (!first_)
            first_ = failure;
    }

    void finish()
    {
        if (first_)
            throw *first_;
    }

    // Whether anything was removed.
    bool removed_any() const { return removed_any_; }

    // Removes everything below the open folder fd, found at path. A
    // folder on another file system (something mounted there) is not
    // entered: that is a failure of the removal, not content of the tree.
    void below(unique_fd fd, const std::string& path)
    {
        struct stat here;
        if (::fstat(fd.get(), &here) != 0) {
            fail(exception(error_stat_failed, errno, path, __FILE__, __LINE__));
            return;
        }
        std::optional<dir_handle> dir;
        std::vector<std::string> names;
        try {
            dir.emplace(folder_stream(std::move(fd), path));
            names = folder_names(dir->get(), path);
        } catch (const exception& failure) {
            fail(failure);
            return;
        }
        const int dirfd = ::dirfd(dir->get());
        for (const std::string& name : names) {
            const std::string entry = joined(path, name);
            struct stat st;
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    fail(exception(error_stat_failed, errno, entry, __FILE__, __LINE__));
                continue;
            }
            if (!S_ISDIR(st.st_mode)) {
                // Files, links (dangling or looping ones too) and every other
                // kind of entry: the entry goes, whatever it names.
                if (::unlinkat(dirfd, name.c_str(), 0) == 0)
                    removed(entry);
                else if (errno != ENOENT)
                    fail(exception(error_unlink_failed, errno, entry, __FILE__, __LINE__));
                continue;
            }
            if (st.st_dev != here.st_dev) {
                fail(exception(error_rmdir_failed, EXDEV, entry, __FILE__, __LINE__));
                continue;
            }
            unique_fd child = open_folder_at(dirfd, name);
            if (!child) {
                fail(exception(error_opendir_failed, errno, entry, __FILE__, __LINE__));
                continue;
            }
            below(std::move(child), entry);
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0)
                removed(entry);
            else if (errno != ENOENT)
                fail(exception(error_rmdir_failed, errno, entry, __FILE__, __LINE__));
        }
    }

private:
    void removed(const std::string& entry)
    {
        entry_removed(entry);
        removed_any_ = true;
    }

    bool strict_;
    std::optional<exception> first_;
    bool removed_any_ = false;
};

} // namespace

namespace {

// Creates path for writing: mode 0600, never over an existing entry and
// never through a link (O_EXCL also refuses a dangling link, which would
// otherwise create its target wherever it points).
unique_fd create_exclusive(const std::string& path)
{
    unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        if (errno == EEXIST)
            SW_UPDATE_RAISE(error_already_exists, 0, path);
        SW_UPDATE_RAISE(error_open_failed, errno, path);
    }
    entry_created(path);
    return file;
}

// The end of every new file: its data synced (or left to the current
// batch), its close checked, then its entry.
void finish_new_file(unique_fd& file, const std::string& path)
{
    file_written(file.get(), path);
    if (file.close() != 0)
        SW_UPDATE_RAISE(error_write_failed, errno, path);
    entry_changed(path);
}

} // namespace

void create_file(const std::string& path, const std::uint8_t* data, std::size_t count)
{
    unique_fd file = create_exclusive(path);
    write_all(file.get(), data, count, path);
    finish_new_file(file, path);
}

unique_fd open_copy_source(const std::string& source, struct stat& st)
{
    // The source is the entry itself: a link is no file to copy. Opening
    // does not wait (a pipe in its place would wait for a writer); what is
    // open is checked before it is read.
    unique_fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) {
        if (is_missing_errno(errno))
            return in;
        if (errno == ELOOP)
            SW_UPDATE_RAISE(error_not_regular_file, 0, source);
        SW_UPDATE_RAISE(error_open_failed, errno, source);
    }
    if (::fstat(in.get(), &st) != 0)
        SW_UPDATE_RAISE(error_stat_failed, errno, source);
    if (!S_ISREG(st.st_mode))
        SW_UPDATE_RAISE(error_not_regular_file, 0, source);
    return in;
}

void copy_open_file(int in, const struct stat& st, const std::string& source,
                    const std::string& target, cipherpp::Hash* hash)
{
    unique_fd out = create_exclusive(target);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
        std::clamp<off_t>(st.st_size, 1, static_cast<off_t>(copy_piece))));
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SW_UPDATE_RAISE(error_read_failed, errno, source);
        }
        if (got == 0)
            break;
        if (hash)
            hash->update(buffer.data(), static_cast<std::size_t>(got));
        write_all(out.get(), buffer.data(), static_cast<std::size_t>(got), target);
    }
    // Owner and group first: changing them clears the set-user-id and
    // set-group-id bits, which the mode then puts back.
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0)
        SW_UPDATE_RAISE(error_chown_failed, 0, target);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0)
        SW_UPDATE_RAISE(error_chmod_failed, errno, target);
    finish_new_file(out, target);
}

namespace {

// Reads the open folder fd a small buffer at a time (getdents64) and goes
// down into each real folder as it meets it, so a walk holds a few
// kilobytes per level of depth, whatever the size of its folders.
void walk_below(int fd, const std::string& root, const std::string& prefix,
                const std::function<void(const std::string&)>& visit, const struct stat* skip)
{
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            SW_UPDATE_RAISE(error_readdir_failed, errno,
                            prefix.empty() ? root : joined(root, prefix));
        }
        if (got == 0)
            return;
        for (ssize_t at = 0; at < got;) {
            const auto* found = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
            at += found->d_reclen;
            const std::string name = found->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string relative = prefix.empty() ? name : prefix + "/" + name;
            visit(relative);
            struct stat st;
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                SW_UPDATE_RAISE(error_stat_failed, errno, joined(root, relative));
            if (!S_ISDIR(st.st_mode) ||
                (skip && st.st_dev == skip->st_dev && st.st_ino == skip->st_ino))
                continue;
            const unique_fd child = open_folder_at(fd, name);
            if (!child)
                SW_UPDATE_RAISE(error_opendir_failed, errno, joined(root, relative));
            walk_below(child.get(), root, relative, visit, skip);
        }
    }
}

} // namespace

void walk_tree(const std::string& given, const std::function<void(const std::string&)>& visit,
               const struct stat* skip)
{
    const std::string root = entry_path(given);
    const struct stat st = status_of(root, true);
    if (!S_ISDIR(st.st_mode))
        SW_UPDATE_RAISE(error_not_directory, 0, root);
    unique_fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR)
            SW_UPDATE_RAISE(error_not_directory, 0, root);
        SW_UPDATE_RAISE(error_opendir_failed, errno, root);
    }
    walk_below(fd.get(), root, std::string(), visit, skip);
}

file_tools_posix_base_implementation::~file_tools_posix_base_implementation() {}

void file_tools_posix_linux_implementation::require_exists(const std::string& path)
{
    if (!exists(path))
        SW_UPDATE_RAISE(error_no_such_path, 0, path);
}

void file_tools_posix_linux_implementation::require_directory(const std::string& path)
{
    require_exists(path);
    if (!is_directory(path))
        SW_UPDATE_RAISE(error_not_directory, 0, path);
}

void file_tools_posix_linux_implementation::require_regular_file(const std::string& path)
{
    require_exists(path);
    if (!is_regular_file(path))
        SW_UPDATE_RAISE(error_not_regular_file, 0, path);
}

bool file_tools_posix_linux_implementation::exists(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return true;
    if (is_missing_errno(errno))
        return false;
    SW_UPDATE_RAISE(error_stat_failed, errno, path);
}

bool file_tools_posix_linux_implementation::is_directory(const std::string& path)
{
    require_exists(path);
    return S_ISDIR(stat_or_throw(path).st_mode);
}

bool file_tools_posix_linux_implementation::is_directory_empty(const std::string& path)
{
    require_directory(path);
    return list_directory(path).empty();
}

bool file_tools_posix_linux_implementation::is_regular_file(const std::string& path)
{
    require_exists(path);
    return S_ISREG(stat_or_throw(path).st_mode);
}

std::uint16_t file_tools_posix_linux_implementation::get_mode(const std::string& path)
{
    require_exists(path);
    return static_cast<std::uint16_t>(stat_or_throw(path).st_mode & 07777);
}

void file_tools_posix_linux_implementation::set_mode(const std::string& path,
                                                     std::uint16_t mode)
{
    require_exists(path);
    if (::chmod(path.c_str(), mode) != 0)
        SW_UPDATE_RAISE(error_chmod_failed, errno, path);
    attributes_changed(path);
}

uid_t file_tools_posix_linux_implementation::get_owner(const std::string& path)
{
    require_exists(path);
    return stat_or_throw(path).st_uid;
}

void file_tools_posix_linux_implementation::set_owner(const std::string& path, uid_t uid)
{
    require_exists(path);
    const gid_t gid = get_group(path);
    if (::chown(path.c_str(), uid, gid) != 0)
        SW_UPDATE_RAISE(error_chown_failed, 0, path);
    attributes_changed(path);
}

gid_t file_tools_posix_linux_implementation::get_group(const std::string& path)
{
    require_exists(path);
    return stat_or_throw(path).st_gid;
}

void file_tools_posix_linux_implementation::set_group(const std::string& path, gid_t gid)
{
    require_exists(path);
    const uid_t uid = get_owner(path);
    if (::chown(path.c_str(), uid, gid) != 0)
        SW_UPDATE_RAISE(error_chown_failed, 0, path);
    attributes_changed(path);
}

void file_tools_posix_linux_implementation::remove_file(const std::string& given)
{
    // The entry itself: a link is removed as a link, dangling or not.
    const std::string path = entry_path(given);
    if (!S_ISLNK(status_of(path, false).st_mode))
        require_regular_file(path);
    if (::unlink(path.c_str()) != 0)
        SW_UPDATE_RAISE(error_unlink_failed, errno, path);
    entry_removed(path);
    entry_changed(path);
}

void file_tools_posix_linux_implementation::copy_file(const std::string& given_source,
                                                      const std::string& given_target)
{
    const std::string source = entry_path(given_source);
    const std::string target = entry_path(given_target);
    try {
        struct stat st;
        const unique_fd in = open_copy_source(source, st);
        if (!in)
            SW_UPDATE_RAISE(error_no_such_path, 0, source);
        copy_open_file(in.get(), st, source, target, nullptr);
    } catch (const exception& inner) {
        throw exception(error_copy_failed, inner);
    }
}

void file_tools_posix_linux_implementation::write_file(const std::string& path,
                                                       const byte_vector& bytes,
                                                       std::uint64_t length)
{
    if (exists(path))
        SW_UPDATE_RAISE(error_already_exists, 0, path);
    // A length beyond the vector would read past its end: write what is there.
    std::size_t count = bytes.size();
    if (length != 0 && length < count)
        count = static_cast<std::size_t>(length);
    create_file(path, bytes.data(), count);
}

void file_tools_posix_linux_implementation::read_file(const std::string& path,
                                                      byte_vector& bytes,
                                                      std::uint64_t size)
{
    require_regular_file(path);
    // Not waiting in open, and checked once open: whatever took the file's
    // place after the check is not read.
    unique_fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        SW_UPDATE_RAISE(error_open_failed, errno, path);
    const int fd = file.get();
    struct stat st;
    if (::fstat(fd, &st) != 0)
        SW_UPDATE_RAISE(error_stat_failed, errno, path);
    if (!S_ISREG(st.st_mode))
        SW_UPDATE_RAISE(error_not_regular_file, 0, path);
    // The size of the file that is open, in full: no 32-bit cut.
    const std::uint64_t count = size != 0 ? size : static_cast<std::uint64_t>(st.st_size);
    if (count > bytes.max_size())
        throw std::bad_alloc();
    bytes.resize(static_cast<std::size_t>(count));
    // Short reads are continued up to the end of the file, so a file that
    // the system hands over in pieces still arrives whole.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            bytes.clear();
            SW_UPDATE_RAISE(error_read_failed, error, path);
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
}

unique_fd file_tools_posix_linux_implementation::open_listing_root(const std::string& given)
{
    require_directory(given);
    const std::string path = entry_path(given);
    // The root itself must be a folder: a link in its place is not listed
    // through.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOTDIR)
            SW_UPDATE_RAISE(error_not_directory, 0, path);
        SW_UPDATE_RAISE(error_opendir_failed, errno, path);
    }
    return fd;
}

string_list file_tools_posix_linux_implementation::list_directory(const std::string& path)
{
    unique_fd fd = open_listing_root(path);
    const dir_handle dir(folder_stream(std::move(fd), entry_path(path)));
    return folder_names(dir.get(), entry_path(path));
}

void file_tools_posix_linux_implementation::make_directory(const std::string& path)
{
    if (exists(path))
        SW_UPDATE_RAISE(error_already_exists, 0, path);
    if (::mkdir(path.c_str(), 0700) != 0) {
        // A dangling link in the way is an entry that exists.
        if (errno == EEXIST)
            SW_UPDATE_RAISE(error_already_exists, 0, path);
        SW_UPDATE_RAISE(error_mkdir_failed, errno, path);
    }
    entry_created(path);
    entry_changed(path);
}

void file_tools_posix_linux_implementation::remove_directory(const std::string& path)
{
    require_directory(path);
    if (::rmdir(entry_path(path).c_str()) != 0) {
        // A link to a folder is not the folder.
        if (errno == ENOTDIR)
            SW_UPDATE_RAISE(error_not_directory, 0, path);
        SW_UPDATE_RAISE(error_rmdir_failed, errno, path);
    }
    entry_removed(path);
    entry_changed(path);
}

void file_tools_posix_linux_implementation::remove_tree_content(const std::string& path,
                                                                int strict)
{
    unique_fd fd = open_listing_root(path);
    removal walk(strict != 0);
    walk.below(std::move(fd), entry_path(path));
    walk.finish();
    if (walk.removed_any())
        folder_changed(entry_path(path));
}

void file_tools_posix_linux_implementation::remove_tree(const std::string& given, int strict)
{
    const std::string path = entry_path(given);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (!is_missing_errno(errno))
            SW_UPDATE_RAISE(error_stat_failed, errno, path);
        // Nothing there: nothing was left behind either.
        if (strict)
            SW_UPDATE_RAISE(error_no_such_path, 0, path);
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        // A link (never followed), a file or any other entry goes as itself.
        if (::unlink(path.c_str()) != 0)
            SW_UPDATE_RAISE(error_unlink_failed, errno, path);
        entry_removed(path);
        entry_changed(path);
        return;
    }
    removal walk(strict != 0);
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        walk.fail(exception(error_opendir_failed, errno, path, __FILE__, __LINE__));
    else
        walk.below(std::move(fd), path);
    if (::rmdir(path.c_str()) != 0)
        walk.fail(exception(error_rmdir_failed, errno, path, __FILE__, __LINE__));
    else
        entry_removed(path);
    walk.finish();
    entry_changed(path);
}

byte_vector file_tools_posix_linux_implementation::file_digest(const std::string& path)
{
    byte_vector buffer;
    read_file(path, buffer, 0);
    cipherpp::Hash hash(cipherpp::HASH_DOUBLE_SHA256);
    if (!buffer.empty())
        hash.update(buffer.data(), buffer.size());
    const std::uint8_t* digest = hash.final();
    return byte_vector(digest, digest + hash.digestSize());
}

std::int64_t file_tools_posix_linux_implementation::modification_time(const std::string& path)
{
    require_regular_file(path);
    return static_cast<std::int64_t>(stat_or_throw(path).st_mtime);
}

void file_tools_posix_linux_implementation::change_directory(const std::string& path)
{
    require_directory(path);
    if (::chdir(path.c_str()) != 0)
        SW_UPDATE_RAISE(error_chdir_failed, errno, path);
}

} // namespace internal
} // namespace sw_update
