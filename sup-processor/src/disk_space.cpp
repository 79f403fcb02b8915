// Measuring the room an update's staging needs.
#include <supprocessor/disk_space.h>

#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>

#include <platformprocess/folder.h>
#include <swupdate/exception.h>
#include <swupdate/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

namespace {

constexpr std::uint64_t BLOCK = 4096;
// Beyond the estimate: a tenth of it, and at least this much, for the
// journal, the logs and whatever else writes to the disk meanwhile. (The
// copy-over's temporary copies are counted on their own, so the margin
// need not stand in for them.)
constexpr std::uint64_t MARGIN_MINIMUM = 2u << 20;
// A package whose inflated size cannot be read counts as this many times
// its own size.
constexpr std::uint64_t UNKNOWN_INFLATION = 20;

std::uint64_t rounded(std::uint64_t bytes)
{
    return (bytes + BLOCK - 1) / BLOCK * BLOCK;
}

std::uint64_t entry_size(const struct stat& st)
{
    return S_ISREG(st.st_mode) ? rounded(static_cast<std::uint64_t>(st.st_size)) : BLOCK;
}

// What the entries a version file lists take below folder.
std::uint64_t listed_size(const std::string& folder, const std::string& version_file)
{
    std::uint64_t total = 0;
    for (const version_entry& entry : version_entries(read_whole_file(version_file))) {
        struct stat st;
        if (::lstat((folder + "/" + entry.path).c_str(), &st) == 0)
            total += entry_size(st);
    }
    struct stat st;
    if (::lstat(version_file.c_str(), &st) == 0)
        total += entry_size(st);
    return total;
}

// The largest regular file a version file lists below folder.
std::uint64_t largest_listed(const std::string& folder, const std::string& version_file)
{
    std::uint64_t largest = 0;
    for (const version_entry& entry : version_entries(read_whole_file(version_file))) {
        struct stat st;
        if (::lstat((folder + "/" + entry.path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            rounded(static_cast<std::uint64_t>(st.st_size)) > largest)
            largest = rounded(static_cast<std::uint64_t>(st.st_size));
    }
    return largest;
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
    const sw_update::unique_fd inner(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const platformprocess::folder_listing listing = platformprocess::list_folder(inner.get());
    if (!listing.opened)
        return total;
    for (const std::string& child : listing.names)
        total += tree_size_at(inner.get(), child);
    return total;
}

std::uint64_t tree_size(const std::string& path)
{
    return tree_size_at(AT_FDCWD, path);
}

std::uint64_t file_size(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::uint64_t inflated_size(const std::string& path)
{
    const std::uint64_t inflated = inflated_document_size(path);
    return rounded(inflated != 0 ? inflated : file_size(path) * UNKNOWN_INFLATION);
}

// The trees a chain of packages builds from a component of `installed`
// bytes: each is the one before plus the packages' inflated sizes so far.
std::uint64_t chain_size(std::uint64_t installed, const std::vector<std::string>& packages,
                         const std::string& updates)
{
    std::uint64_t tree = installed;
    std::uint64_t total = 0;
    for (const std::string& name : packages) {
        tree += inflated_size(updates + "/" + name);
        total += tree;
    }
    return total;
}

// What a chain of packages can add to a component: no more than they hold.
std::uint64_t chain_growth(const std::vector<std::string>& packages, const std::string& updates)
{
    std::uint64_t total = 0;
    for (const std::string& name : packages)
        total += inflated_size(updates + "/" + name);
    return total;
}

} // namespace

std::uint64_t inflated_document_size(const std::string& path)
{
    const sw_update::unique_fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in)
        return 0;
    unsigned char compressed[4096];
    const ssize_t got = ::read(in.get(), compressed, sizeof compressed);
    if (got <= 0)
        return 0;
    unsigned char head[16];
    z_stream stream{};
    if (::inflateInit2(&stream, -15) != Z_OK)
        return 0;
    stream.next_in = compressed;
    stream.avail_in = static_cast<uInt>(got);
    stream.next_out = head;
    stream.avail_out = sizeof head;
    const int result = ::inflate(&stream, Z_SYNC_FLUSH);
    const std::size_t have = sizeof head - stream.avail_out;
    ::inflateEnd(&stream);
    if ((result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) || have < 2 ||
        head[0] != 0x30)
        return 0;
    // The SEQUENCE's length: short form, or long form in up to eight octets.
    if ((head[1] & 0x80) == 0)
        return 2 + head[1];
    const std::size_t octets = head[1] & 0x7f;
    if (octets == 0 || octets > 8 || have < 2 + octets)
        return 0;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < octets; ++i)
        length = (length << 8) | head[2 + i];
    return 2 + octets + length;
}

staging_room staging_room_for(const sup_settings& settings)
{
    const std::string& c = settings.client_folder;
    const std::string updates = c + "/" + UPDATES_FOLDER;
    const std::uint64_t client = listed_size(c, c + "/" + CLIENT_VERSION_FILE);
    const std::uint64_t system = listed_size(settings.system_folder, c + "/" + SYSTEM_VERSION_FILE);

    // The backup, the working copies, and the trees of every version built.
    std::uint64_t needed = 2 * (client + system);
    needed += chain_size(client, settings.client_packages, updates);
    needed += chain_size(system, settings.system_packages, updates);
    // The copy-over keeps the staged trees and the old files until the new
    // version is whole: the installation grows by what the packages add,
    // and each file goes in under a temporary name beside the one it
    // replaces, one at a time, so room for the largest new file of either
    // component (no larger than the largest installed one plus what the
    // packages add) is needed on top.
    const std::uint64_t client_growth = chain_growth(settings.client_packages, updates);
    const std::uint64_t system_growth = chain_growth(settings.system_packages, updates);
    needed += client_growth + system_growth;
    const std::uint64_t client_largest =
        largest_listed(c, c + "/" + CLIENT_VERSION_FILE) + client_growth;
    const std::uint64_t system_largest =
        largest_listed(settings.system_folder, c + "/" + SYSTEM_VERSION_FILE) + system_growth;
    needed += client_largest > system_largest ? client_largest : system_largest;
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
