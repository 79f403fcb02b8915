// Measuring the room an update's staging needs.
#include <supprocessor/disk_space.h>

#include <supprocessor/install_checks.h>
#include <supprocessor/signatures.h>
#include <supprocessor/staging.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>

#include <afc/exception.h>
#include <platformfiles/files.h>
#include <platformprocess/folder.h>
#include <swupdate/exception.h>
#include <swupdate/tree_writes.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace {

constexpr std::uint64_t BLOCK = 4096;
// Beyond the estimate: a tenth of it, and at least this much, for the
// journal, the logs and whatever else writes to the disk meanwhile. (The
// copy-over's temporary copies are counted on their own, so the margin
// need not stand in for them.)
constexpr std::uint64_t MARGIN_MINIMUM = 2u << 20;

std::uint64_t rounded(std::uint64_t bytes)
{
    return (bytes + BLOCK - 1) / BLOCK * BLOCK;
}

std::uint64_t entry_size(const struct stat& st)
{
    return S_ISREG(st.st_mode) ? rounded(static_cast<std::uint64_t>(st.st_size)) : BLOCK;
}

std::uint64_t file_size(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
               ? static_cast<std::uint64_t>(st.st_size)
               : 0;
}

// The installed entries a version file lists below folder, each file with
// the size it has there.
sw_update::tree_entries installed_entries(const std::string& folder,
                                          const std::string& version_file)
{
    sw_update::tree_entries tree;
    for (const version_entry& entry : version_entries(read_whole_file(version_file))) {
        struct stat st;
        sw_update::tree_entry& at = tree[entry.path];
        at.folder = entry.folder;
        if (!entry.folder && ::lstat((folder + "/" + entry.path).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode))
            at.size = static_cast<std::uint64_t>(st.st_size);
    }
    return tree;
}

std::uint64_t entry_bytes(const sw_update::tree_entry& entry)
{
    return entry.folder ? BLOCK : rounded(entry.size);
}

std::uint64_t tree_bytes(const sw_update::tree_entries& tree)
{
    std::uint64_t total = 0;
    for (const auto& entry : tree)
        total += entry_bytes(entry.second);
    return total;
}

// What staging one component and copying it over writes.
struct component_writes {
    std::uint64_t installed = 0;  // the installed component (backed up, copied)
    std::uint64_t trees = 0;      // every version tree the packages build
    std::uint64_t growth = 0;     // what the installation gains in the copy-over
    std::uint64_t largest = 0;    // the largest file the copy-over writes
};

// The next tree of one package, or nothing when the staging would stop at
// it (a name outside the updates folder, no signature block, a document
// that does not load): it builds nothing from there on.
std::optional<sw_update::next_tree> next_tree_of(const std::string& updates,
                                                 const std::string& name,
                                                 const sw_update::tree_entries& tree)
{
    if (!stays_inside(name))
        return std::nullopt;
    try {
        sw_update::byte_vector bytes = read_whole_file(updates + "/" + name);
        if (!strip_signature(bytes))
            return std::nullopt;
        return sw_update::next_tree_entries(std::move(bytes), tree);
    } catch (const sw_update::exception&) {
    } catch (const afc::exception&) {
    }
    return std::nullopt;
}

// Follows a component's chain of packages from its installed tree: the size
// of each tree it builds, file by file as the packages' operations make
// them (a kept file as large as the old one, a patched file as large as its
// patch's copies and inserts add up to, a new file as its data), never what
// the packages themselves hold.
component_writes component_writes_for(const std::string& folder, const std::string& version_file,
                                      const std::vector<std::string>& packages,
                                      const std::string& updates)
{
    const sw_update::tree_entries installed = installed_entries(folder, version_file);
    component_writes out;
    out.installed = tree_bytes(installed) + entry_bytes({false, file_size(version_file)});
    sw_update::tree_entries tree = installed;
    for (const std::string& name : packages) {
        std::optional<sw_update::next_tree> next = next_tree_of(updates, name, tree);
        if (!next)
            break;
        next->entries["patch-applied-client." + format_version(next->new_version)] =
            sw_update::tree_entry{false, next->listing_size};
        out.trees += BLOCK + tree_bytes(next->entries);
        tree = std::move(next->entries);
    }
    // The copy-over writes each new file beside the one it replaces and
    // keeps the staged trees until the new version is whole.
    for (const auto& [path, entry] : tree) {
        const std::uint64_t now = entry_bytes(entry);
        const auto old = installed.find(path);
        const std::uint64_t before = old == installed.end() ? 0 : entry_bytes(old->second);
        if (now > before)
            out.growth += now - before;
        if (!entry.folder && now > out.largest)
            out.largest = now;
    }
    return out;
}

std::uint64_t tree_size_at(int folder, const std::string& name);

// What the entries of the folder open on fd take, the folder's own block
// aside.
std::uint64_t entries_size(int fd)
{
    const platformprocess::folder_listing listing = platformprocess::list_folder(fd);
    std::uint64_t total = 0;
    if (!listing.opened)
        return total;
    for (const std::string& child : listing.names)
        total += tree_size_at(fd, child);
    return total;
}

// What everything below the entry name of folder takes; links are counted,
// never followed.
std::uint64_t tree_size_at(int folder, const std::string& name)
{
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    std::uint64_t total = entry_size(st);
    if (!S_ISDIR(st.st_mode))
        return total;
    const platformfiles::open_result inner =
        platformfiles::open_beneath(folder, name, {platformfiles::open_rules::folder});
    return inner ? total + entries_size(inner.fd.get()) : total;
}

// As tree_size_at for the entry at path, reached through the links on the
// way to it but not through one in its place.
std::uint64_t tree_size(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    std::uint64_t total = entry_size(st);
    if (!S_ISDIR(st.st_mode))
        return total;
    const platformfiles::open_result inner =
        platformfiles::open_path(path, {platformfiles::open_rules::folder}, false);
    return inner ? total + entries_size(inner.fd.get()) : total;
}

} // namespace

staging_room staging_room_for(const sup_settings& settings)
{
    const std::string& c = settings.client_folder;
    const std::string updates = c + "/" + UPDATES_FOLDER;
    const component_writes client = component_writes_for(c, c + "/" + CLIENT_VERSION_FILE,
                                                         settings.client_packages, updates);
    const component_writes system =
        component_writes_for(settings.system_folder, c + "/" + SYSTEM_VERSION_FILE,
                             settings.system_packages, updates);

    // The backup and the working copy of each component, the trees its
    // packages build, what the installation gains while the staged trees
    // are still there, and the temporary copy of the largest new file
    // (one at a time, of either component).
    std::uint64_t needed = 2 * (client.installed + system.installed);
    needed += client.trees + system.trees + client.growth + system.growth;
    needed += client.largest > system.largest ? client.largest : system.largest;
    const std::uint64_t margin = needed / 10;
    needed += margin > MARGIN_MINIMUM ? margin : MARGIN_MINIMUM;

    struct statvfs fs;
    if (::statvfs(c.c_str(), &fs) != 0)
        SW_UPDATE_THROW(sw_update::error_stat_failed, errno);
    staging_room room;
    room.needed = needed;
    room.available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    room.available += tree_size(c + "/" + TMP_FOLDER);
    room.available += tree_size(c + "/" + BACKUP_FOLDER + "/client/" + settings.client_version);
    room.available += tree_size(c + "/" + BACKUP_FOLDER + "/system/" + settings.system_version);
    return room;
}
