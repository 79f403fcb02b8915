// Putting one version in place of another; see the header.
#include <supprocessor/switch_over.h>

#include <supprocessor/fault_points.h>
#include <supprocessor/staging.h>
#include <supprocessor/sup_settings.h>

#include <afc/orvgic_patch_parser.h>
#include <platformprocess/folder.h>
#include <swupdate/compressor.h>
#include <swupdate/durable.h>
#include <swupdate/exception.h>
#include <swupdate/file_tools.h>
#include <swupdate/unique_fd.h>
#include <swupdate/version_listing.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <utility>

namespace {

using sw_update::byte_vector;
using sw_update::durability_event;
using sw_update::unique_fd;

[[noreturn]] void fail(sw_update::error_code code)
{
    SW_UPDATE_THROW(code, errno);
}

// The folder `name` in the folder `at`, never through a link; raises
// error_opendir_failed when it cannot be opened.
unique_fd open_folder_at(int at, const char* name)
{
    unique_fd folder(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        fail(sw_update::error_opendir_failed);
    return folder;
}

// The folder of relative below root: root itself for a top-level entry.
std::string folder_of(const std::string& root, const std::string& relative)
{
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? root : root + "/" + relative.substr(0, slash);
}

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
unique_fd open_parent(const std::string& root, const std::string& relative, std::string& leaf)
{
    unique_fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        fail(sw_update::error_opendir_failed);
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos) {
            leaf = relative.substr(start);
            return folder;
        }
        const std::string part = relative.substr(start, slash - start);
        unique_fd next(::openat(folder.get(), part.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOTDIR || errno == ELOOP)
                SW_UPDATE_THROW(sw_update::error_not_directory, 0);
            fail(sw_update::error_opendir_failed);
        }
        folder = std::move(next);
        start = slash + 1;
    }
}

// lstat of an entry under a folder; false when it is missing.
bool entry_stat(int folder, const std::string& name, struct stat& st)
{
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    fail(sw_update::error_stat_failed);
}

// Removes an entry and, for a real folder, everything below it; links are
// removed as links. path names the entry for the durability observer.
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

// Writes all count bytes, continuing short writes; a failure names path.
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

// Creates the temporary file `part` in folder, fresh: what an interrupted
// attempt left under that name goes first.
unique_fd open_part(int folder, const std::string& part, const std::string& path, mode_t mode)
{
    remove_entry(folder, part, path);
    fault_point();
    unique_fd out(::openat(folder, part.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out)
        fail(sw_update::error_open_failed);
    sw_update::note_change(durability_event::created, path);
    return out;
}

// Owner and group first: changing them clears the set-id bits, which the
// mode then sets again.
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

// Copies everything from in to out (the file path, named in a failure).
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

void put_file(int in, const std::string& target, const std::string& relative,
              const struct stat& like, pending_syncs& syncs);

// Copies the regular file source/relative to target/relative: written
// beside it under a temporary name with the source's owner, group and mode,
// then renamed over whatever was there; the temporary file reaches the disk
// before the rename, so that even a power cut leaves the old file or the
// new one, never a new name on missing data. In a copy into a tree being
// built, the file is written under its name (copy_fresh).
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

// Puts the content read from in at target/relative with the owner, group
// and mode of `like`, as install_file does.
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
    unique_fd out = open_part(to.get(), part, part_path, 0600);
    copy_content(in, out.get(), like, part_path);
    sw_update::note_change(durability_event::wrote, part_path);
    sw_update::sync_descriptor(out.get(), part_path);
    if (out.close() != 0)
        fail(sw_update::error_write_failed);

    // A folder in the file's place (an earlier version had one there) goes
    // first; rename cannot put a file over a folder.
    struct stat st;
    if (entry_stat(to.get(), leaf, st) && S_ISDIR(st.st_mode))
        remove_entry(to.get(), leaf, path);
    fault_point();
    if (::renameat(to.get(), part.c_str(), to.get(), leaf.c_str()) != 0)
        fail(sw_update::error_rename_failed);
    sw_update::note_change(durability_event::renamed, part_path, path);
    syncs.folder(folder_of(target, relative));
}

// Removes target/relative when it is listed by the older version only: a
// file (or link) always, a folder only when it is empty.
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

// Removes a temporary name left beside an entry by an interrupted copy.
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

// Removes, last entry first, what `older` lists and `kept` does not.
void remove_dropped(const std::string& target, const std::vector<version_entry>& older,
                    const std::set<std::string>& kept, pending_syncs& syncs)
{
    for (std::size_t i = older.size(); i-- > 0;)
        if (kept.count(older[i].path) == 0)
            remove_listed(target, older[i], syncs);
}

// The temporary names an earlier attempt may have left beside the files of
// both versions: they go first, so that a restore on a full disk finds the
// room it needs.
void remove_parts(const std::string& target, const std::vector<version_entry>& newer,
                  const std::vector<version_entry>& older, pending_syncs& syncs)
{
    for (const auto* list : {&newer, &older})
        for (const version_entry& e : *list)
            if (!e.folder)
                remove_part(target, e.path, syncs);
}

// The entries of a version file that may not read: an interrupted earlier
// attempt may have left nothing usable, which only means that nothing is
// known to remove.
std::vector<version_entry> readable_entries(const byte_vector& list)
{
    try {
        return version_entries(list);
    } catch (const sw_update::exception&) {
        return std::vector<version_entry>();
    }
}

// The first entry whose type, owner, group or mode in target differs from
// the same entry in source; empty when none does.
std::string first_difference(const std::string& source, const std::string& target,
                             const std::vector<version_entry>& entries)
{
    for (const version_entry& entry : entries) {
        std::string leaf;
        struct stat want;
        struct stat have;
        const unique_fd from = open_parent(source, entry.path, leaf);
        if (!entry_stat(from.get(), leaf, want))
            return entry.path;
        unique_fd to;
        try {
            to = open_parent(target, entry.path, leaf);
        } catch (const sw_update::exception&) {
            return entry.path;
        }
        if (!entry_stat(to.get(), leaf, have) || (want.st_mode & S_IFMT) != (have.st_mode & S_IFMT) ||
            !same_attributes(want, have))
            return entry.path;
    }
    return std::string();
}

void append_text(byte_vector& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

constexpr char JOURNAL_HEAD[] = "quorlix-sup-journal 1\n";

// Reads one line ending in '\n' from bytes at `at`; false at the end.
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

bool read_block(const byte_vector& bytes, std::size_t& at, const std::string& name,
                byte_vector& block)
{
    std::string line;
    if (!read_line(bytes, at, line) || line.compare(0, name.size() + 1, name + " ") != 0)
        return false;
    const std::string number = line.substr(name.size() + 1);
    if (number.empty() || number.size() > 12 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const std::size_t length = static_cast<std::size_t>(std::stoull(number));
    if (bytes.size() - at < length)
        return false;
    block.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
    return true;
}

std::string journal_path(const std::string& client_folder)
{
    return client_folder + "/" + JOURNAL_FILE;
}

// --- What a switch would write over that no version lists ---------------
//
// A path that the newer version lists and the older one does not may hold
// something the older version never had (a program an administrator put
// there, such as the mail engine installed after the product). The switch
// to the newer version writes over it, and a switch back would remove it,
// so before the first change the apply run keeps it in C/backup/kept/V
// (V: the backup it belongs to): each file under a number of its own, and
// a list with the entries' paths, types, owners, groups, modes and link
// texts. A restore to V puts these entries back instead of removing them.

constexpr char KEPT_FOLDER[] = "kept";
constexpr char KEPT_LIST[] = "list";
constexpr char KEPT_HEAD[] = "quorlix-sup-kept 1\n";

struct kept_entry {
    bool system;  // below the system folder, else below the client folder
    bool inner;   // below a kept folder that the newer version lists as a file
    char type;    // 'f' file, 'd' folder, 'l' link
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string path;
    std::string link;  // a link's text
};

// The text of the link name in folder; never followed.
std::string link_text(int folder, const std::string& name)
{
    std::string text(256, '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(folder, name.c_str(), &text[0], text.size());
        if (n < 0)
            fail(sw_update::error_read_failed);
        if (static_cast<std::size_t>(n) < text.size()) {
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

// Adds the entry name of folder (relative below its component folder) to
// out; with `whole`, a folder's content too, since the switch puts a file
// in its place. Only files, folders and links can be kept: anything else
// raises 102 and the update changes nothing.
void collect_entry(int folder, const std::string& name, const std::string& relative, bool system,
                   bool inner, bool whole, std::vector<kept_entry>& out, std::uint64_t& bytes)
{
    struct stat st;
    if (!entry_stat(folder, name, st))
        return;
    kept_entry e{system, inner, 'f', st.st_uid, st.st_gid, st.st_mode & 07777, relative, {}};
    if (S_ISREG(st.st_mode)) {
        bytes += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
        e.type = 'l';
        e.link = link_text(folder, name);
    } else if (S_ISDIR(st.st_mode)) {
        e.type = 'd';
    } else {
        SW_UPDATE_THROW(sw_update::error_not_regular_file, 0);
    }
    out.push_back(e);
    if (e.type != 'd' || !whole)
        return;
    const unique_fd inner_folder = open_folder_at(folder, name.c_str());
    platformprocess::folder_listing listing = platformprocess::list_folder(inner_folder.get());
    if (!listing.opened) {
        errno = listing.error;
        fail(sw_update::error_opendir_failed);
    }
    std::sort(listing.names.begin(), listing.names.end());
    for (const std::string& child : listing.names)
        collect_entry(inner_folder.get(), child, relative + "/" + child, system, true, true, out,
                      bytes);
}

// The entries below target that `newer` lists, `older` does not, and that
// are there: what a switch from older to newer writes over.
void collect_overwritten(const std::string& target, const std::vector<version_entry>& newer,
                         const std::set<std::string>& older, bool system,
                         std::set<std::string>& seen, std::vector<kept_entry>& out,
                         std::uint64_t& bytes)
{
    for (const version_entry& entry : newer) {
        if (older.count(entry.path) != 0 || !seen.insert(entry.path).second)
            continue;
        std::string leaf;
        unique_fd folder;
        try {
            folder = open_parent(target, entry.path, leaf);
        } catch (const sw_update::exception&) {
            continue;  // a parent that is missing, a link or no folder holds nothing
        }
        collect_entry(folder.get(), leaf, entry.path, system, false, !entry.folder, out, bytes);
    }
}

std::string kept_record(const kept_entry& e)
{
    char line[128];
    std::snprintf(line, sizeof line, "%c %c %c %lu %lu %o %zu %zu\n", e.system ? 's' : 'c',
                  e.inner ? 'i' : 't', e.type, static_cast<unsigned long>(e.uid),
                  static_cast<unsigned long>(e.gid), static_cast<unsigned>(e.mode),
                  e.path.size(), e.link.size());
    return line + e.path + e.link;
}

// Reads a whole decimal or octal number, at most 12 digits.
bool read_number(std::istringstream& in, int base, unsigned long long& value)
{
    std::string word;
    if (!(in >> word) || word.empty() || word.size() > 12 ||
        word.find_first_not_of(base == 8 ? "01234567" : "0123456789") != std::string::npos)
        return false;
    value = std::stoull(word, nullptr, base);
    return true;
}

// The list of a kept folder; empty when there is none. A list that does
// not read raises 401: it is written whole and renamed into place, so
// such a list was never ours, and nothing kept is guessed at.
std::vector<kept_entry> read_kept(const std::string& kept)
{
    std::vector<kept_entry> out;
    struct stat st;
    const std::string list = kept + "/" + KEPT_LIST;
    if (::lstat(list.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return out;
        fail(sw_update::error_stat_failed);
    }
    const byte_vector bytes = read_whole_file(list);
    std::size_t at = 0;
    std::string line;
    if (!read_line(bytes, at, line) || line + "\n" != KEPT_HEAD)
        SW_UPDATE_THROW(sw_update::error_decode_failed, 0);
    while (at < bytes.size()) {
        std::istringstream in;
        std::string component, place, type;
        unsigned long long uid = 0, gid = 0, mode = 0, path_size = 0, link_size = 0;
        bool good = read_line(bytes, at, line);
        in.str(line);
        good = good && (in >> component >> place >> type) && read_number(in, 10, uid) &&
               read_number(in, 10, gid) && read_number(in, 8, mode) &&
               read_number(in, 10, path_size) && read_number(in, 10, link_size) &&
               (component == "c" || component == "s") && (place == "t" || place == "i") &&
               (type == "f" || type == "d" || type == "l") && mode <= 07777 &&
               (type == "l" || link_size == 0) && bytes.size() - at >= path_size + link_size;
        in >> std::ws;
        if (!good || !in.eof())
            SW_UPDATE_THROW(sw_update::error_decode_failed, 0);
        kept_entry e{component == "s",       place == "i",
                     type[0],                static_cast<uid_t>(uid),
                     static_cast<gid_t>(gid), static_cast<mode_t>(mode),
                     std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + path_size)),
                     std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at + path_size),
                                 bytes.begin() +
                                     static_cast<std::ptrdiff_t>(at + path_size + link_size))};
        at += path_size + link_size;
        if (!stays_inside(e.path))
            SW_UPDATE_THROW(sw_update::error_decode_failed, 0);
        out.push_back(std::move(e));
    }
    return out;
}

// Puts the kept entry number `index` back at its place below target.
void restore_kept(const std::string& kept, std::size_t index, const kept_entry& e,
                  const std::string& target, pending_syncs& syncs)
{
    struct stat like{};
    like.st_uid = e.uid;
    like.st_gid = e.gid;
    like.st_mode = e.mode;
    const std::string path = target + "/" + e.path;
    if (e.type == 'f') {
        const unique_fd in(::open((kept + "/" + std::to_string(index)).c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in)
            fail(sw_update::error_open_failed);
        put_file(in.get(), target, e.path, like, syncs);
        return;
    }
    std::string leaf;
    const unique_fd to = open_parent(target, e.path, leaf);
    struct stat st;
    const bool there = entry_stat(to.get(), leaf, st);
    if (e.type == 'd') {
        if (there && S_ISDIR(st.st_mode) && same_attributes(st, like))
            return;
        if (!there || !S_ISDIR(st.st_mode)) {
            remove_entry(to.get(), leaf, path);
            fault_point();
            if (::mkdirat(to.get(), leaf.c_str(), 0700) != 0)
                fail(sw_update::error_mkdir_failed);
            sw_update::note_change(durability_event::created, path);
            syncs.folder(folder_of(target, e.path));
            fault_point();
        }
        set_attributes_at(to.get(), leaf, like);
        sw_update::note_change(durability_event::wrote, path);
        syncs.file(path);
        return;
    }
    // A link goes in as a link under a temporary name, never followed.
    const std::string part = leaf + PART_SUFFIX;
    remove_entry(to.get(), part, path + PART_SUFFIX);
    fault_point();
    if (::symlinkat(e.link.c_str(), to.get(), part.c_str()) != 0)
        fail(sw_update::error_write_failed);
    sw_update::note_change(durability_event::created, path + PART_SUFFIX);
    if (::fchownat(to.get(), part.c_str(), e.uid, e.gid, AT_SYMLINK_NOFOLLOW) != 0)
        fail(sw_update::error_chown_failed);
    if (there && S_ISDIR(st.st_mode))
        remove_entry(to.get(), leaf, path);
    fault_point();
    if (::renameat(to.get(), part.c_str(), to.get(), leaf.c_str()) != 0)
        fail(sw_update::error_rename_failed);
    sw_update::note_change(durability_event::renamed, path + PART_SUFFIX, path);
    syncs.folder(folder_of(target, e.path));
}

// Puts back, in their order, the kept entries that `from` lists and `to`
// does not (the ones the switch would remove), with what is below them,
// and adds their paths to the kept sets so that nothing removes them.
void restore_kept_entries(const std::string& kept, const std::string& client,
                          const std::string& system, const std::set<std::string>& from_client,
                          const std::set<std::string>& from_system,
                          std::set<std::string>& kept_client, std::set<std::string>& kept_system,
                          pending_syncs& client_syncs, pending_syncs& system_syncs)
{
    const std::vector<kept_entry> entries = read_kept(kept);
    bool restoring = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const kept_entry& e = entries[i];
        std::set<std::string>& kept_paths = e.system ? kept_system : kept_client;
        if (!e.inner) {
            const std::set<std::string>& from = e.system ? from_system : from_client;
            restoring = from.count(e.path) != 0 && kept_paths.count(e.path) == 0;
            if (restoring)
                kept_paths.insert(e.path);
        }
        if (restoring)
            restore_kept(kept, i, e, e.system ? system : client,
                         e.system ? system_syncs : client_syncs);
    }
    if (client == system) {
        kept_client.insert(kept_system.begin(), kept_system.end());
        kept_system = kept_client;
    }
}

} // namespace

std::vector<version_entry> version_entries(const byte_vector& version_file)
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

byte_vector read_whole_file(const std::string& path)
{
    sw_update::file_tools tools;
    byte_vector bytes;
    tools.read_file(path, bytes, 0);
    return bytes;
}

void write_journal(const std::string& client_folder, const switch_journal& journal)
{
    byte_vector bytes;
    append_text(bytes, JOURNAL_HEAD);
    append_text(bytes, "restore " + journal.restore_version + "\n");
    append_text(bytes, "client " + std::to_string(journal.newer_client_list.size()) + "\n");
    bytes.insert(bytes.end(), journal.newer_client_list.begin(), journal.newer_client_list.end());
    append_text(bytes, "system " + std::to_string(journal.newer_system_list.size()) + "\n");
    bytes.insert(bytes.end(), journal.newer_system_list.begin(), journal.newer_system_list.end());

    // The journal is written in the backup folder, which every run that
    // writes one has, and renamed into the client folder: an interrupted
    // write leaves nothing in the installation itself. Its data is on the
    // disk before its name, and its name before the first change it covers.
    unique_fd folder(::open(client_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        fail(sw_update::error_opendir_failed);
    unique_fd backup = open_folder_at(folder.get(), BACKUP_FOLDER);
    const std::string part = std::string(JOURNAL_FILE) + PART_SUFFIX;
    const std::string part_path = client_folder + "/" + BACKUP_FOLDER + "/" + part;
    unique_fd out = open_part(backup.get(), part, part_path, 0644);
    write_all(out.get(), bytes.data(), bytes.size(), part_path);
    sw_update::note_change(durability_event::wrote, part_path);
    sw_update::sync_descriptor(out.get(), part_path);
    if (out.close() != 0)
        fail(sw_update::error_write_failed);
    sw_update::sync_descriptor(backup.get(), client_folder + "/" + BACKUP_FOLDER);
    fault_point();
    if (::renameat(backup.get(), part.c_str(), folder.get(), JOURNAL_FILE) != 0)
        fail(sw_update::error_rename_failed);
    sw_update::note_change(durability_event::renamed, part_path, journal_path(client_folder));
    sw_update::sync_descriptor(folder.get(), client_folder);
    sw_update::sync_descriptor(backup.get(), client_folder + "/" + BACKUP_FOLDER);
}

bool journal_exists(const std::string& client_folder)
{
    struct stat st;
    return ::lstat(journal_path(client_folder).c_str(), &st) == 0;
}

bool read_journal(const std::string& client_folder, switch_journal& journal)
{
    if (!journal_exists(client_folder))
        return false;
    // The journal is written whole and renamed into place, so one that does
    // not read was never ours.
    const byte_vector bytes = read_whole_file(journal_path(client_folder));
    std::size_t at = 0;
    std::string line;
    switch_journal read;
    if (!read_line(bytes, at, line) || line + "\n" != JOURNAL_HEAD || !read_line(bytes, at, line) ||
        line.compare(0, 8, "restore ") != 0)
        SW_UPDATE_THROW(sw_update::error_decode_failed, 0);
    read.restore_version = line.substr(8);
    if (read.restore_version.size() < 6 ||
        read.restore_version.find_first_not_of("0123456789") != std::string::npos ||
        !read_block(bytes, at, "client", read.newer_client_list) ||
        !read_block(bytes, at, "system", read.newer_system_list) || at != bytes.size())
        SW_UPDATE_THROW(sw_update::error_decode_failed, 0);
    journal = std::move(read);
    return true;
}

void remove_journal(const std::string& client_folder)
{
    fault_point();
    const std::string path = journal_path(client_folder);
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return;
        fail(sw_update::error_unlink_failed);
    }
    sw_update::note_change(durability_event::removed, path);
    fault_point();
    sw_update::sync_path(client_folder);
}

void copy_listed(const std::string& source, const std::string& target,
                 const byte_vector& version_file)
{
    pending_syncs syncs(false);
    install_component(source, target, version_entries(version_file), std::string(), syncs);
    syncs.sync(target);
}

void switch_installation(const std::string& client, const std::string& system,
                         const installed_version& to, const installed_version& from,
                         const std::string& kept)
{
    const std::vector<version_entry> to_client = version_entries(to.client_list);
    const std::vector<version_entry> to_system = version_entries(to.system_list);
    const std::vector<version_entry> from_client = readable_entries(from.client_list);
    const std::vector<version_entry> from_system = readable_entries(from.system_list);

    pending_syncs client_syncs(true);
    pending_syncs system_syncs(true);
    remove_parts(system, to_system, from_system, system_syncs);
    remove_parts(client, to_client, from_client, client_syncs);
    remove_part(client, CLIENT_VERSION_FILE, client_syncs);
    install_component(to.system_tree, system, to_system, std::string(), system_syncs);
    install_component(to.client_tree, client, to_client, CLIENT_VERSION_FILE, client_syncs);

    // Where both components share one folder, neither removes the other's.
    std::set<std::string> kept_client = paths_of(to_client);
    std::set<std::string> kept_system = paths_of(to_system);
    kept_client.insert(CLIENT_VERSION_FILE);
    if (client == system) {
        kept_client.insert(kept_system.begin(), kept_system.end());
        kept_system = kept_client;
    }
    // What was there before the version being left wrote over it comes
    // back in its place rather than going with that version.
    if (!kept.empty()) {
        std::set<std::string> listed_client = paths_of(from_client);
        std::set<std::string> listed_system = paths_of(from_system);
        if (client == system) {
            listed_client.insert(listed_system.begin(), listed_system.end());
            listed_system = listed_client;
        }
        restore_kept_entries(kept, client, system, listed_client, listed_system, kept_client,
                             kept_system, client_syncs, system_syncs);
    }
    remove_dropped(system, from_system, kept_system, system_syncs);
    remove_dropped(client, from_client, kept_client, client_syncs);

    // Every rename and removal so far is on the disk before the client
    // version file says that the installation is the new version.
    system_syncs.sync(system);
    client_syncs.sync(client);
    install_file(to.client_tree, client, CLIENT_VERSION_FILE, client_syncs);
    client_syncs.sync(client);
}

std::string attribute_difference(const std::string& client, const std::string& system,
                                 const installed_version& to)
{
    std::vector<version_entry> client_entries = version_entries(to.client_list);
    client_entries.push_back({CLIENT_VERSION_FILE, false});
    std::string differs = first_difference(to.system_tree, system,
                                           version_entries(to.system_list));
    if (!differs.empty())
        return system + "/" + differs;
    differs = first_difference(to.client_tree, client, client_entries);
    return differs.empty() ? differs : client + "/" + differs;
}

std::string kept_folder(const std::string& client_folder, const std::string& version)
{
    return client_folder + "/" + BACKUP_FOLDER + "/" + KEPT_FOLDER + "/" + version;
}

std::size_t keep_overwritten(const std::string& client, const std::string& system,
                             const std::string& version, const installed_version& to,
                             const installed_version& from)
{
    std::set<std::string> older_client = paths_of(version_entries(from.client_list));
    std::set<std::string> older_system = paths_of(version_entries(from.system_list));
    older_client.insert(CLIENT_VERSION_FILE);
    older_client.insert(SYSTEM_VERSION_FILE);
    if (client == system) {
        older_client.insert(older_system.begin(), older_system.end());
        older_system = older_client;
    }
    std::vector<kept_entry> entries;
    std::uint64_t bytes = 0;
    std::set<std::string> seen_system;
    std::set<std::string> seen_client;
    collect_overwritten(system, version_entries(to.system_list), older_system, true, seen_system,
                        entries, bytes);
    collect_overwritten(client, version_entries(to.client_list), older_client, false,
                        client == system ? seen_system : seen_client, entries, bytes);

    const std::string backup_path = client + "/" + BACKUP_FOLDER;
    const std::string kept_path = backup_path + "/" + KEPT_FOLDER;
    const std::string path = kept_path + "/" + version;
    unique_fd top(::open(client.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top)
        fail(sw_update::error_opendir_failed);
    unique_fd backup = open_folder_at(top.get(), BACKUP_FOLDER);

    // What an earlier attempt kept goes first: only what is there now
    // may come back.
    unique_fd kept;
    struct stat st;
    if (entry_stat(backup.get(), KEPT_FOLDER, st)) {
        if (!S_ISDIR(st.st_mode)) {
            remove_entry(backup.get(), KEPT_FOLDER, kept_path);
            sw_update::sync_descriptor(backup.get(), backup_path);
        } else {
            kept = open_folder_at(backup.get(), KEPT_FOLDER);
            if (entry_stat(kept.get(), version, st)) {
                remove_entry(kept.get(), version, path);
                sw_update::sync_descriptor(kept.get(), kept_path);
            }
        }
    }
    if (entries.empty())
        return 0;

    // The copies must fit beside everything else the update needs; they
    // are made before anything changes, so running short changes nothing.
    struct statvfs fs;
    if (::fstatvfs(backup.get(), &fs) != 0)
        fail(sw_update::error_stat_failed);
    const std::uint64_t margin = 2u << 20;
    if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < bytes + margin)
        SW_UPDATE_THROW(sw_update::error_write_failed, ENOSPC);

    if (!kept) {
        fault_point();
        if (::mkdirat(backup.get(), KEPT_FOLDER, 0700) != 0)
            fail(sw_update::error_mkdir_failed);
        sw_update::note_change(durability_event::created, kept_path);
        kept = open_folder_at(backup.get(), KEPT_FOLDER);
    }
    fault_point();
    if (::mkdirat(kept.get(), version.c_str(), 0700) != 0)
        fail(sw_update::error_mkdir_failed);
    sw_update::note_change(durability_event::created, path);
    const unique_fd saved = open_folder_at(kept.get(), version.c_str());

    byte_vector list;
    append_text(list, KEPT_HEAD);
    pending_syncs syncs(false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const kept_entry& e = entries[i];
        append_text(list, kept_record(e));
        if (e.type != 'f')
            continue;
        std::string leaf;
        const unique_fd from_folder = open_parent(e.system ? system : client, e.path, leaf);
        const unique_fd in(::openat(from_folder.get(), leaf.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in)
            fail(sw_update::error_open_failed);
        if (::fstat(in.get(), &st) != 0)
            fail(sw_update::error_stat_failed);
        if (!S_ISREG(st.st_mode))
            SW_UPDATE_THROW(sw_update::error_not_regular_file, 0);
        const std::string name = std::to_string(i);
        fault_point();
        unique_fd out(::openat(saved.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out)
            fail(sw_update::error_open_failed);
        sw_update::note_change(durability_event::created, path + "/" + name);
        copy_bytes(in.get(), out.get(), path + "/" + name);
        sw_update::note_change(durability_event::wrote, path + "/" + name);
        if (out.close() != 0)
            fail(sw_update::error_write_failed);
        syncs.file(path + "/" + name);
    }
    syncs.sync(client);

    // The list last: a kept folder without one holds nothing to restore.
    const std::string part = std::string(KEPT_LIST) + PART_SUFFIX;
    unique_fd out = open_part(saved.get(), part, path + "/" + part, 0600);
    write_all(out.get(), list.data(), list.size(), path + "/" + part);
    sw_update::note_change(durability_event::wrote, path + "/" + part);
    sw_update::sync_descriptor(out.get(), path + "/" + part);
    if (out.close() != 0)
        fail(sw_update::error_write_failed);
    fault_point();
    if (::renameat(saved.get(), part.c_str(), saved.get(), KEPT_LIST) != 0)
        fail(sw_update::error_rename_failed);
    sw_update::note_change(durability_event::renamed, path + "/" + part, path + "/" + KEPT_LIST);
    sw_update::sync_descriptor(saved.get(), path);
    sw_update::sync_descriptor(kept.get(), kept_path);
    sw_update::sync_descriptor(backup.get(), backup_path);
    return entries.size();
}

bool forget_kept(const std::string& client_folder, const std::string& version)
{
    try {
        const std::string kept_path = client_folder + "/" + BACKUP_FOLDER + "/" + KEPT_FOLDER;
        const unique_fd kept(::open(kept_path.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!kept)
            return errno == ENOENT;
        struct stat st;
        if (!entry_stat(kept.get(), version, st))
            return true;
        remove_entry(kept.get(), version, kept_path + "/" + version);
        sw_update::sync_descriptor(kept.get(), kept_path);
        return true;
    } catch (const sw_update::exception&) {
        return false;
    }
}
