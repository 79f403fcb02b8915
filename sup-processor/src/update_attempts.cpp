// The packages' life in C/updates; see the header.
#include <supprocessor/update_attempts.h>

#include "observed_replace.h"

#include <supprocessor/fault_points.h>
#include <supprocessor/installation_lock.h>
#include <supprocessor/package_names.h>
#include <supprocessor/popups.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>

#include <swupdate/durable.h>
#include <swupdate/exception.h>
#include <swupdate/file_tools.h>
#include <swupdate/unique_fd.h>

#include <platformfiles/files.h>
#include <platformprocess/folder.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

using sw_update::durability_event;
using sw_update::unique_fd;

// Attaches the current errno to the thrown error, so each caller sets or keeps errno before
// calling; being noreturn, it can stand where a helper would otherwise need a return value.
[[noreturn]] void fail(sw_update::error_code code)
{
    SW_UPDATE_THROW(code, errno);
}

// Largest attempts file, in bytes, that recorded_attempts reads; a larger file counts as no record
// at all.
constexpr std::size_t ATTEMPTS_FILE_LIMIT = 4096;

// The folder `name` in `at`, never through a link; invalid, errno set,
// when it cannot be opened.
unique_fd open_folder(int at, const char* name)
{
    platformfiles::open_result folder = platformfiles::open_beneath(at, name);
    // On failure errno carries the reason, so a later fail() reports it, and the returned
    // descriptor is invalid.
    if (!folder)
        errno = folder.failure.error;
    return unique_fd(folder.fd.release());
}

unique_fd open_client_folder(const std::string& client_folder)
{
    unique_fd folder(::open(client_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        fail(sw_update::error_opendir_failed);
    return folder;
}

// The names in an open folder, "." and ".." left out.
std::vector<std::string> names_in(int folder)
{
    platformprocess::folder_listing listing = platformprocess::list_folder(folder);
    // A listing that opened but stopped partway is a failure, not a shorter list; whether it
    // opened picks the error code.
    if (!listing.opened || listing.error != 0) {
        errno = listing.error;
        fail(listing.opened ? sw_update::error_readdir_failed : sw_update::error_opendir_failed);
    }
    return std::move(listing.names);
}

// "<version> <count>\n<reason>\n"; false for anything else.
bool parse_attempts(const std::string& text, update_attempts& out)
{
    // The space must come before the first newline and the text must end in one. Example: "12
    // 3\nfoo\n" gives blank 2 and end 4, so version "12", count "3" and reason "foo" (from 5,
    // length 9-4-2).
    const std::size_t blank = text.find(' ');
    const std::size_t end = text.find('\n');
    if (blank == std::string::npos || end == std::string::npos || blank > end ||
        text.empty() || text.back() != '\n')
        return false;
    const std::string version = text.substr(0, blank);
    const std::string count = text.substr(blank + 1, end - blank - 1);
    const std::string reason = text.substr(end + 1, text.size() - end - 2);
    // Six digits at most keep atoi below 1000000, well inside int; a reason holding a newline, as
    // in "1 2\na\nb\n", is refused.
    if (version.empty() || version.find_first_not_of("0123456789") != std::string::npos ||
        count.empty() || count.size() > 6 ||
        count.find_first_not_of("0123456789") != std::string::npos ||
        reason.find('\n') != std::string::npos)
        return false;
    out.version = version;
    out.count = std::atoi(count.c_str());
    out.reason = reason;
    return true;
}

// C/updates-failed as a real folder, made when missing; whatever else
// stands under that name (a file, a link) goes first, as itself.
unique_fd failed_updates_folder(int client, const std::string& client_folder)
{
    const std::string path = client_folder + "/" + FAILED_UPDATES_FOLDER;
    unique_fd folder = open_folder(client, FAILED_UPDATES_FOLDER);
    // An existing real folder is used as it is, without the fchmod or sync below.
    if (folder)
        return folder;
    struct stat st;
    // Something stands there that open_folder refused; it is looked at without following a link,
    // so a link is removed rather than its target.
    if (::fstatat(client, FAILED_UPDATES_FOLDER, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        sw_update::file_tools tools;
        tools.remove_tree(path, 1);
    }
    // EEXIST is let pass: whatever appeared meanwhile is judged by the open that follows.
    if (::mkdirat(client, FAILED_UPDATES_FOLDER, 0755) != 0 && errno != EEXIST)
        fail(sw_update::error_mkdir_failed);
    sw_update::note_change(durability_event::created, path);
    folder = open_folder(client, FAILED_UPDATES_FOLDER);
    if (!folder)
        fail(sw_update::error_opendir_failed);
    // Packages are no secret; whoever may read C/updates may read these.
    if (::fchmod(folder.get(), 0755) != 0)
        fail(sw_update::error_chmod_failed);
    // The client folder is synced so the new folder is on the disk before any package is renamed
    // into it.
    sw_update::sync_descriptor(client, client_folder);
    return folder;
}

// Moves the named packages from C/updates into C/updates-failed, replacing
// a package of the same name put there before. Each move is on the disk
// before the next: the package's new name first, then its old name's
// removal, so that a cut never leaves a package in neither folder.
void move_aside(const std::string& client_folder, const std::vector<std::string>& names,
                const char* prefix)
{
    const unique_fd client = open_client_folder(client_folder);
    const unique_fd updates = open_folder(client.get(), UPDATES_FOLDER);
    if (!updates)
        fail(sw_update::error_opendir_failed);
    fault_point();
    // The target folder exists before the first rename, which needs it as its destination.
    const unique_fd failed = failed_updates_folder(client.get(), client_folder);
    const std::string from = client_folder + "/" + UPDATES_FOLDER + "/";
    const std::string to = client_folder + "/" + FAILED_UPDATES_FOLDER + "/";
    for (const std::string& name : names) {
        fault_point();
        // Both names are taken relative to open descriptors, so the two folders cannot be swapped
        // out by path between the steps.
        if (::renameat(updates.get(), name.c_str(), failed.get(), name.c_str()) != 0)
            fail(sw_update::error_rename_failed);
        sw_update::note_change(durability_event::renamed, from + name, to + name);
        fault_point();
        sw_update::sync_descriptor(failed.get(), to);
        sw_update::sync_descriptor(updates.get(), from);
        log_printf("%s '%s' moved to '%s'.\n", prefix, (from + name).c_str(), (to + name).c_str());
    }
}

std::string set_aside_text(const sup_settings& settings, const update_attempts& attempts)
{
    // The pop-up names the version, the count, the last reason, where the packages went and the
    // running client version.
    return std::string(POPUP_UPDATE_SET_ASIDE) + attempts.version + POPUP_UPDATE_SET_ASIDE_TIMES +
           std::to_string(attempts.count) + POPUP_UPDATE_SET_ASIDE_LAST + attempts.reason +
           POPUP_UPDATE_SET_ASIDE_WHERE + settings.client_folder + "/" + FAILED_UPDATES_FOLDER +
           POPUP_UPDATE_SET_ASIDE_END + settings.client_version;
}

} // namespace

update_attempts recorded_attempts(const std::string& client_folder)
{
    // The default value stands for every problem below: no file, a link (O_NOFOLLOW makes the open
    // fail), not a regular file, too big, a short read or text parse_attempts refuses.
    update_attempts none;
    const unique_fd in(::open((client_folder + "/" + ATTEMPTS_FILE).c_str(),
                              O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > ATTEMPTS_FILE_LIMIT)
        return none;
    // Exactly the size fstat reported is read; a read returning 0 earlier, because the file
    // shrank, gives no record.
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(in.get(), &text[got], text.size() - got);
        // An interrupted read is tried again rather than taken as an error.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return none;
        got += static_cast<std::size_t>(n);
    }
    update_attempts read;
    if (!parse_attempts(text, read))
        return none;
    return read;
}

update_attempts recorded_attempts(const std::string& client_folder, const std::string& version)
{
    update_attempts read = recorded_attempts(client_folder);
    // A record for another version is dropped. Example: the file holds version 7 with count 3 and
    // version 8 is asked for, so the result is version 8 with the default count and reason.
    if (read.version != version) {
        read = update_attempts();
        read.version = version;
    }
    return read;
}

void record_attempts(const std::string& client_folder, const update_attempts& attempts)
{
    // Same layout parse_attempts accepts; a reason containing a newline would be written but then
    // read back as no record.
    const std::string text = attempts.version + " " + std::to_string(attempts.count) + "\n" +
                             attempts.reason + "\n";
    const unique_fd client = open_client_folder(client_folder);
    // Being ATTEMPTS_FILE plus a dot, the temporary is among the names first_unlisted_below lets
    // stand at the top of the client folder.
    const std::string part = std::string(ATTEMPTS_FILE) + ".part";
    // What an interrupted write left goes first; a link there is removed as
    // the link.
    platformfiles::replace_options options;
    options.mode = 0644;
    options.temporary = part;
    tree_steps::observed_replace how;
    how.temporary_path = client_folder + "/" + part;
    how.path = client_folder + "/" + ATTEMPTS_FILE;
    how.synced_after = {client_folder};
    using call = platformfiles::replace_call;
    // Every step of the replacement is listed as a point where a fault may be raised.
    how.fault_points = {call::remove_stale, call::create, call::write,
                        call::sync,         call::place,  call::sync_folder};
    tree_steps::replace_observed(client.get(), ATTEMPTS_FILE, text, options, how);
}

void forget_attempts(const std::string& client_folder)
{
    const unique_fd client = open_client_folder(client_folder);
    fault_point();
    // A file already gone is no error, and then nothing is noted or synced.
    if (::unlinkat(client.get(), ATTEMPTS_FILE, 0) != 0) {
        if (errno == ENOENT)
            return;
        fail(sw_update::error_unlink_failed);
    }
    sw_update::note_change(durability_event::removed, client_folder + "/" + ATTEMPTS_FILE);
    fault_point();
    // The folder is synced so the removal itself is on the disk.
    sw_update::sync_descriptor(client.get(), client_folder);
}

std::vector<std::string> packages_below(const std::string& client_folder,
                                        const std::string& version)
{
    std::vector<std::string> out;
    const unique_fd client = open_client_folder(client_folder);
    const unique_fd updates = open_folder(client.get(), UPDATES_FOLDER);
    // Unlike move_aside, a missing or unopenable updates folder is no error here but an empty
    // list.
    if (!updates)
        return out;
    for (const std::string& name : names_in(updates.get())) {
        struct stat st;
        // Only regular files count; links and folders are passed over, whatever they point to.
        if (::fstatat(updates.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        const sup_package_name package(name);
        // Names that do not parse as packages are left alone; the from-version field is compared
        // with version as a std::string.
        if (package.is_valid() && package.field(FIELD_FROM_VERSION) < version)
            out.push_back(name);
    }
    return out;
}

void remove_installed_packages(const std::string& client_folder, const std::string& version,
                               const char* prefix)
{
    // Nothing leaves this function: each failed removal is logged and the next is tried, and the
    // outer catch covers a failed listing.
    try {
        sw_update::file_tools tools;
        for (const std::string& name : packages_below(client_folder, version)) {
            const std::string path = client_folder + "/" + UPDATES_FOLDER + "/" + name;
            try {
                tools.remove_file(path);
                log_printf("%s '%s' is installed; removed.\n", prefix, path.c_str());
            } catch (...) {
                log_caught_exception(prefix);
            }
        }
    } catch (...) {
        log_caught_exception(prefix);
    }
}

std::string set_aside(const sup_settings& settings, const update_attempts& attempts,
                      const char* prefix)
{
    const std::string& c = settings.client_folder;
    log_printf("%s the update to %s failed %d times (last: %s); it is set aside.\n", prefix,
               attempts.version.c_str(), attempts.count, attempts.reason.c_str());
    // Throws when a move fails, leaving the packages already moved in C/updates-failed;
    // attempt_failed catches this.
    move_aside(c, packages_below(c, attempts.version), prefix);
    return set_aside_text(settings, attempts);
}

void set_aside_told(const std::string& client_folder, const update_attempts& attempts,
                    const char* prefix)
{
    try {
        // Read again from the disk, and forgotten only while it is still this version at the
        // limit, so a record another run wrote meanwhile for another version is left.
        const update_attempts now = recorded_attempts(client_folder);
        if (now.version == attempts.version && attempts_exhausted(now))
            forget_attempts(client_folder);
    } catch (...) {
        log_caught_exception(prefix);
    }
}

void attempt_failed(const sup_settings& settings, update_attempts attempts, const char* reason,
                    const std::string& failed_text, deferred_notices& later, const char* prefix)
{
    const std::string& c = settings.client_folder;
    attempts.reason = reason;
    try {
        // A failed write is only logged; the decision below reads back what the disk actually
        // holds.
        record_attempts(c, attempts);
    } catch (...) {
        log_caught_exception(prefix);
    }
    // What the disk holds decides: packages are set aside only under a
    // count that stays at the limit until the user was told.
    const update_attempts recorded = recorded_attempts(c, attempts.version);
    if (attempts_exhausted(recorded)) {
        try {
            // When the set-aside throws, the generic failed_text is shown instead and the count
            // stays at the limit for the next start.
            later.texts.push_back(set_aside(settings, recorded, prefix));
            // Tells show_deferred_notices which record it may clear once the user has seen the
            // pop-up.
            later.set_aside = recorded;
            return;
        } catch (...) {
            log_caught_exception(prefix);
            log_printf("%s the set-aside is finished at the next start.\n", prefix);
        }
    }
    later.texts.push_back(failed_text);
}

void show_deferred_notices(const sup_settings& settings, const deferred_notices& later,
                           const char* prefix)
{
    bool all_started = true;
    for (const std::string& text : later.texts)
        all_started = popup_informational(settings, text) && all_started;
    // An empty version means no set-aside happened in this run, so there is no count to clear.
    if (later.set_aside.version.empty())
        return;
    // A set-aside whose pop-up could not be started keeps its count: the
    // next start tells the user.
    if (!all_started) {
        log_printf("%s the set-aside was not shown; the next start tells it.\n", prefix);
        return;
    }
    // Another run may have the installation now; it is not waited for
    // long (the count left has the next start tell the user once more).
    const installation_lock lock(settings.client_folder, std::chrono::seconds(10), prefix);
    // A lock that stays busy after ten seconds leaves the count on the disk, which has the next
    // start tell the user again.
    if (lock.state() != installation_lock::busy)
        set_aside_told(settings.client_folder, later.set_aside, prefix);
}
