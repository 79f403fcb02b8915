// The kept entries; see the header.
#include <supprocessor/kept_entries.h>

#include "kept_restore.h"
#include "observed_replace.h"
#include "tree_steps.h"

#include <supprocessor/fault_points.h>
#include <supprocessor/sup_settings.h>

#include <platformprocess/folder.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>

using namespace tree_steps;
using sw_update::durability_event;

namespace {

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


// The paths the older version lists (its version files included), merged
// for client and system where both share one folder: nothing there is
// kept.
void older_paths(const std::string& client, const std::string& system,
                 const installed_version& from, std::set<std::string>& older_client,
                 std::set<std::string>& older_system)
{
    older_client = paths_of(version_entries(from.client_list));
    older_system = paths_of(version_entries(from.system_list));
    older_client.insert(CLIENT_VERSION_FILE);
    older_client.insert(SYSTEM_VERSION_FILE);
    if (client == system) {
        older_client.insert(older_system.begin(), older_system.end());
        older_system = older_client;
    }
}

// Removes what an earlier attempt kept for `version`: only what is there
// now may come back. Answers the kept folder when it is there.
unique_fd clear_earlier_kept(int backup, const std::string& backup_path,
                             const std::string& version)
{
    const std::string kept_path = backup_path + "/" + KEPT_FOLDER;
    unique_fd kept;
    struct stat st;
    if (entry_stat(backup, KEPT_FOLDER, st)) {
        if (!S_ISDIR(st.st_mode)) {
            remove_entry(backup, KEPT_FOLDER, kept_path);
            sw_update::sync_descriptor(backup, backup_path);
        } else {
            kept = open_folder_at(backup, KEPT_FOLDER);
            if (entry_stat(kept.get(), version, st)) {
                remove_entry(kept.get(), version, kept_path + "/" + version);
                sw_update::sync_descriptor(kept.get(), kept_path);
            }
        }
    }
    return kept;
}

// The copies must fit beside everything else the update needs; they are
// made before anything changes, so running short changes nothing.
void check_room(int backup, std::uint64_t bytes)
{
    struct statvfs fs;
    if (::fstatvfs(backup, &fs) != 0)
        fail(sw_update::error_stat_failed);
    const std::uint64_t margin = 2u << 20;
    if (static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize < bytes + margin)
        SW_UPDATE_THROW(sw_update::error_write_failed, ENOSPC);
}

// Makes the folder `version` in the kept folder (and the kept folder in
// backup when it is not there yet) and opens it.
unique_fd make_kept_folder(int backup, const std::string& backup_path, unique_fd& kept,
                           const std::string& version)
{
    const std::string kept_path = backup_path + "/" + KEPT_FOLDER;
    if (!kept) {
        fault_point();
        if (::mkdirat(backup, KEPT_FOLDER, 0700) != 0)
            fail(sw_update::error_mkdir_failed);
        sw_update::note_change(durability_event::created, kept_path);
        kept = open_folder_at(backup, KEPT_FOLDER);
    }
    fault_point();
    if (::mkdirat(kept.get(), version.c_str(), 0700) != 0)
        fail(sw_update::error_mkdir_failed);
    sw_update::note_change(durability_event::created, kept_path + "/" + version);
    return open_folder_at(kept.get(), version.c_str());
}

// Copies each kept file into saved (at path) under its number in entries,
// never following a link; the copies are on the disk when it returns.
void copy_kept_files(const std::vector<kept_entry>& entries, const std::string& client,
                     const std::string& system, int saved, const std::string& path)
{
    pending_syncs syncs(false);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const kept_entry& e = entries[i];
        if (e.type != 'f')
            continue;
        std::string leaf;
        const unique_fd from_folder = open_parent(e.system ? system : client, e.path, leaf);
        const unique_fd in(::openat(from_folder.get(), leaf.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in)
            fail(sw_update::error_open_failed);
        struct stat st;
        if (::fstat(in.get(), &st) != 0)
            fail(sw_update::error_stat_failed);
        if (!S_ISREG(st.st_mode))
            SW_UPDATE_THROW(sw_update::error_not_regular_file, 0);
        const std::string name = std::to_string(i);
        fault_point();
        unique_fd out(::openat(saved, name.c_str(),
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
}

// Writes the list of entries into saved (at path) under a temporary name
// and renames it into place, synced: a kept folder without a list holds
// nothing to restore.
void write_kept_list(const std::vector<kept_entry>& entries, int saved, const std::string& path)
{
    byte_vector list;
    append_text(list, KEPT_HEAD);
    for (const kept_entry& e : entries)
        append_text(list, kept_record(e));
    const std::string part = std::string(KEPT_LIST) + PART_SUFFIX;
    remove_entry(saved, part, path + "/" + part);
    platformfiles::replace_options options;
    options.temporary = part;
    observed_replace how;
    how.temporary_path = path + "/" + part;
    how.path = path + "/" + KEPT_LIST;
    how.synced_after = {path};
    how.fault_points = {platformfiles::replace_call::create, platformfiles::replace_call::place};
    replace_observed(saved, KEPT_LIST, std::string(list.begin(), list.end()), options, how);
}

} // namespace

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

std::string kept_folder(const std::string& client_folder, const std::string& version)
{
    return client_folder + "/" + BACKUP_FOLDER + "/" + KEPT_FOLDER + "/" + version;
}

std::size_t keep_overwritten(const std::string& client, const std::string& system,
                             const std::string& version, const installed_version& to,
                             const installed_version& from)
{
    std::set<std::string> older_client;
    std::set<std::string> older_system;
    older_paths(client, system, from, older_client, older_system);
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
    const unique_fd backup = open_folder_at(top.get(), BACKUP_FOLDER);
    unique_fd kept = clear_earlier_kept(backup.get(), backup_path, version);
    if (entries.empty())
        return 0;
    check_room(backup.get(), bytes);
    const unique_fd saved = make_kept_folder(backup.get(), backup_path, kept, version);
    copy_kept_files(entries, client, system, saved.get(), path);
    write_kept_list(entries, saved.get(), path);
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
