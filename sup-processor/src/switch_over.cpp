// Putting one version in place of another; see the header.
#include <supprocessor/switch_over.h>

#include <supprocessor/fault_points.h>
#include <supprocessor/staging.h>
#include <supprocessor/sup_settings.h>

#include <afc/orvgic_patch_parser.h>
#include <swupdate/compressor.h>
#include <swupdate/exception.h>
#include <swupdate/file_tools.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

namespace {

using sw_update::byte_vector;

// An open folder descriptor, closed on every path.
class folder_fd {
public:
    explicit folder_fd(int fd = -1) : fd_(fd) {}
    ~folder_fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    folder_fd(folder_fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    folder_fd& operator=(folder_fd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    folder_fd(const folder_fd&) = delete;
    folder_fd& operator=(const folder_fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void fail(sw_update::error_code code)
{
    SW_UPDATE_THROW(code, errno);
}

// Opens the folder that holds `relative` below root, one component at a
// time and without following a link on the way; `leaf` is the last
// component. Raises 110 when a component is no folder.
folder_fd open_parent(const std::string& root, const std::string& relative, std::string& leaf)
{
    folder_fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        fail(sw_update::error_opendir_failed);
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos) {
            leaf = relative.substr(start);
            return folder;
        }
        const std::string part = relative.substr(start, slash - start);
        folder_fd next(::openat(folder.get(), part.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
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
// removed as links.
void remove_entry(int folder, const std::string& name)
{
    struct stat st;
    if (!entry_stat(folder, name, st))
        return;
    if (S_ISDIR(st.st_mode)) {
        folder_fd inner(::openat(folder, name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.get() < 0)
            fail(sw_update::error_opendir_failed);
        const int listing_fd = ::dup(inner.get());
        DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
        if (listing == nullptr) {
            if (listing_fd >= 0)
                ::close(listing_fd);
            fail(sw_update::error_opendir_failed);
        }
        std::vector<std::string> names;
        while (dirent* e = ::readdir(listing)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(listing);
        for (const std::string& n : names)
            remove_entry(inner.get(), n);
        fault_point();
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
            fail(sw_update::error_rmdir_failed);
        return;
    }
    fault_point();
    if (::unlinkat(folder, name.c_str(), 0) != 0)
        fail(sw_update::error_unlink_failed);
}

// Writes all count bytes, continuing short writes.
void write_all(int fd, const std::uint8_t* data, std::size_t count)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t w = ::write(fd, data + done, count - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            fail(sw_update::error_write_failed);
        }
        done += static_cast<std::size_t>(w);
    }
}

// Creates the temporary file `part` in folder, fresh: what an interrupted
// attempt left under that name goes first.
folder_fd open_part(int folder, const std::string& part, mode_t mode)
{
    remove_entry(folder, part);
    fault_point();
    folder_fd out(::openat(folder, part.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0)
        fail(sw_update::error_open_failed);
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

// Makes sure `relative` below target is a folder; a new one takes the
// owner, group and mode of the source's.
void install_folder(const std::string& source, const std::string& target,
                    const std::string& relative)
{
    std::string leaf;
    const folder_fd from = open_parent(source, relative, leaf);
    struct stat like;
    if (!entry_stat(from.get(), leaf, like))
        SW_UPDATE_THROW(sw_update::error_missing_file, 0);
    if (!S_ISDIR(like.st_mode))
        SW_UPDATE_THROW(sw_update::error_not_directory, 0);
    const folder_fd to = open_parent(target, relative, leaf);
    struct stat st;
    if (entry_stat(to.get(), leaf, st)) {
        if (S_ISDIR(st.st_mode))
            return;
        remove_entry(to.get(), leaf);
    }
    fault_point();
    if (::mkdirat(to.get(), leaf.c_str(), 0700) != 0)
        fail(sw_update::error_mkdir_failed);
    set_attributes_at(to.get(), leaf, like);
}

// Copies the regular file source/relative to target/relative: written
// beside it under a temporary name with the source's owner, group and mode,
// then renamed over whatever was there. A durable copy reaches the disk
// before the rename, so that even a power loss leaves the old file or the
// new one; the copies of the backup and the staging are checked before use
// and need not wait for the disk.
void install_file(const std::string& source, const std::string& target,
                  const std::string& relative, bool durable)
{
    std::string leaf;
    const folder_fd from = open_parent(source, relative, leaf);
    const int in = ::openat(from.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        if (errno == ENOENT)
            SW_UPDATE_THROW(sw_update::error_missing_file, 0);
        fail(sw_update::error_open_failed);
    }
    const folder_fd in_guard(in);
    struct stat like;
    if (::fstat(in, &like) != 0)
        fail(sw_update::error_stat_failed);
    if (!S_ISREG(like.st_mode))
        SW_UPDATE_THROW(sw_update::error_not_regular_file, 0);

    const folder_fd to = open_parent(target, relative, leaf);
    const std::string part = leaf + PART_SUFFIX;
    const folder_fd out_guard = open_part(to.get(), part, 0600);
    const int out = out_guard.get();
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
        write_all(out, buffer, static_cast<std::size_t>(n));
    }
    if (::fchown(out, like.st_uid, like.st_gid) != 0)
        fail(sw_update::error_chown_failed);
    if (::fchmod(out, like.st_mode & 07777) != 0)
        fail(sw_update::error_chmod_failed);
    if (durable && ::fsync(out) != 0)
        fail(sw_update::error_write_failed);

    // A folder in the file's place (an earlier version had one there) goes
    // first; rename cannot put a file over a folder.
    struct stat st;
    if (entry_stat(to.get(), leaf, st) && S_ISDIR(st.st_mode))
        remove_entry(to.get(), leaf);
    fault_point();
    if (::renameat(to.get(), part.c_str(), to.get(), leaf.c_str()) != 0)
        fail(sw_update::error_rename_failed);
}

// Removes target/relative when it is listed by the older version only: a
// file (or link) always, a folder only when it is empty.
void remove_listed(const std::string& target, const version_entry& entry)
{
    std::string leaf;
    folder_fd folder;
    try {
        folder = open_parent(target, entry.path, leaf);
    } catch (const sw_update::exception&) {
        // A parent that is gone or no folder holds nothing of this entry.
        return;
    }
    struct stat st;
    if (!entry_stat(folder.get(), leaf, st))
        return;
    if (S_ISDIR(st.st_mode)) {
        if (!entry.folder)
            return;  // the newer version's folder stands there; leave it
        fault_point();
        if (::unlinkat(folder.get(), leaf.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
            errno != EEXIST)
            fail(sw_update::error_rmdir_failed);
        return;
    }
    fault_point();
    if (::unlinkat(folder.get(), leaf.c_str(), 0) != 0 && errno != ENOENT)
        fail(sw_update::error_unlink_failed);
}

// Removes a temporary name left beside an entry by an interrupted copy.
void remove_part(const std::string& target, const std::string& relative)
{
    std::string leaf;
    folder_fd folder;
    try {
        folder = open_parent(target, relative, leaf);
    } catch (const sw_update::exception&) {
        return;
    }
    remove_entry(folder.get(), leaf + PART_SUFFIX);
}

void install_component(const std::string& source, const std::string& target,
                       const std::vector<version_entry>& entries, const std::string& skip,
                       bool durable)
{
    for (const version_entry& entry : entries) {
        if (entry.path == skip)
            continue;
        if (entry.folder)
            install_folder(source, target, entry.path);
        else
            install_file(source, target, entry.path, durable);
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
                    const std::set<std::string>& kept)
{
    for (std::size_t i = older.size(); i-- > 0;)
        if (kept.count(older[i].path) == 0)
            remove_listed(target, older[i]);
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

} // namespace

std::vector<version_entry> version_entries(const byte_vector& version_file)
{
    byte_vector inflated;
    {
        sw_update::compressor inflater;
        inflater.decompress(version_file, inflated);
    }
    orvgic_patch_parser::version_file document;
    try {
        document.encoder().decode(inflated);
    } catch (...) {
        SW_UPDATE_THROW(sw_update::error_decode_failed, 0);
    }
    std::vector<version_entry> out;
    for (std::size_t i = 0; i < document.token_list.size(); ++i) {
        const orvgic_patch_parser::PatchToken& token = document.token_list.at(i);
        const byte_vector& bytes = token.path.content();
        const std::string path(bytes.begin(), bytes.end());
        if (!stays_inside(path))
            SW_UPDATE_THROW(sw_update::error_decode_failed, 0);
        const int operation = orvgic_patch_parser::operation_of(token.operation);
        if (operation != orvgic_patch_parser::PATCH_OP_KEEP &&
            operation != orvgic_patch_parser::PATCH_OP_KEEP_VERIFIED)
            SW_UPDATE_THROW(sw_update::error_not_allowed_here, 0);
        out.push_back({path, afc::to_int(token.kind) == orvgic_patch_parser::KIND_DIRECTORY});
    }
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
    // write leaves nothing in the installation itself.
    folder_fd folder(::open(client_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        fail(sw_update::error_opendir_failed);
    folder_fd backup(::openat(folder.get(), BACKUP_FOLDER,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (backup.get() < 0)
        fail(sw_update::error_opendir_failed);
    const std::string part = std::string(JOURNAL_FILE) + PART_SUFFIX;
    const folder_fd guard = open_part(backup.get(), part, 0644);
    const int fd = guard.get();
    write_all(fd, bytes.data(), bytes.size());
    if (::fsync(fd) != 0)
        fail(sw_update::error_write_failed);
    fault_point();
    if (::renameat(backup.get(), part.c_str(), folder.get(), JOURNAL_FILE) != 0)
        fail(sw_update::error_rename_failed);
    ::fsync(folder.get());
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
    if (::unlink(journal_path(client_folder).c_str()) != 0 && errno != ENOENT)
        fail(sw_update::error_unlink_failed);
}

void copy_listed(const std::string& source, const std::string& target,
                 const byte_vector& version_file)
{
    install_component(source, target, version_entries(version_file), std::string(), false);
}

void switch_installation(const std::string& client, const std::string& system,
                         const installed_version& to, const installed_version& from)
{
    const std::vector<version_entry> to_client = version_entries(to.client_list);
    const std::vector<version_entry> to_system = version_entries(to.system_list);
    // A version file that does not read (an interrupted earlier attempt may
    // have left nothing usable) only means that nothing is known to remove.
    auto readable_entries = [](const sw_update::byte_vector& list) {
        try {
            return version_entries(list);
        } catch (const sw_update::exception&) {
            return std::vector<version_entry>();
        }
    };
    const std::vector<version_entry> from_client = readable_entries(from.client_list);
    const std::vector<version_entry> from_system = readable_entries(from.system_list);

    install_component(to.system_tree, system, to_system, std::string(), true);
    install_component(to.client_tree, client, to_client, CLIENT_VERSION_FILE, true);

    // Where both components share one folder, neither removes the other's.
    std::set<std::string> kept_client = paths_of(to_client);
    std::set<std::string> kept_system = paths_of(to_system);
    kept_client.insert(CLIENT_VERSION_FILE);
    if (client == system) {
        kept_client.insert(kept_system.begin(), kept_system.end());
        kept_system = kept_client;
    }
    remove_dropped(system, from_system, kept_system);
    remove_dropped(client, from_client, kept_client);

    for (const auto* list : {&to_system, &from_system})
        for (const version_entry& e : *list)
            if (!e.folder)
                remove_part(system, e.path);
    for (const auto* list : {&to_client, &from_client})
        for (const version_entry& e : *list)
            if (!e.folder)
                remove_part(client, e.path);

    install_file(to.client_tree, client, CLIENT_VERSION_FILE, true);
}
