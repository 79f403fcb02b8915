// The switch-over's journal; see the header.
#include <supprocessor/switch_journal.h>

#include "observed_replace.h"
#include "tree_steps.h"

#include <supprocessor/fault_points.h>
#include <supprocessor/listed_tree.h>
#include <supprocessor/sup_settings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

using namespace tree_steps;
using sw_update::durability_event;

using sw_update::journal_file;
using sw_update::journal_finished_file;

namespace {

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
    return client_folder + "/" + journal_file;
}

std::string finished_path(const std::string& client_folder)
{
    return client_folder + "/" + journal_finished_file;
}

// The whole content of the regular file at path, never through a link;
// false when there is none.
bool read_regular(const std::string& path, std::string& content)
{
    const unique_fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Read into the heap: runs look at the journal before they know their
    // stack is of a usable size.
    content.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(in.get(), &content[got], content.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The journal is there and its mark holds the same bytes.
bool journal_finished(const std::string& client_folder)
{
    std::string journal;
    std::string mark;
    return read_regular(journal_path(client_folder), journal) &&
           read_regular(finished_path(client_folder), mark) && journal == mark;
}

// Removes the mark, and what a cut left of its writing, if there is any,
// and brings that to the disk.
void remove_mark(int folder, const std::string& client_folder)
{
    bool removed = false;
    for (const std::string& name :
         {std::string(journal_finished_file), std::string(journal_finished_file) + PART_SUFFIX}) {
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        remove_entry(folder, name, client_folder + "/" + name);
        removed = true;
    }
    if (removed)
        sw_update::sync_descriptor(folder, client_folder);
}

} // namespace

void write_journal(const std::string& client_folder, const switch_journal& journal)
{
    byte_vector bytes;
    append_text(bytes, std::string(sw_update::journal_head) + "\n");
    append_text(bytes, sw_update::journal_restore_prefix + journal.restore_version + "\n");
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
    remove_mark(folder.get(), client_folder);
    unique_fd backup = open_folder_at(folder.get(), BACKUP_FOLDER);
    const std::string backup_path = client_folder + "/" + BACKUP_FOLDER;
    const std::string part = std::string(journal_file) + PART_SUFFIX;
    const std::string part_path = backup_path + "/" + part;
    // What an interrupted write left goes first, whatever it is.
    remove_entry(backup.get(), part, part_path);
    platformfiles::replace_options options;
    options.mode = 0644;
    options.temporary = part;
    options.temporary_folder = backup.get();
    options.sync_first = {backup.get()};
    observed_replace how;
    how.temporary_path = part_path;
    how.path = journal_path(client_folder);
    how.synced_first = {backup_path};
    how.synced_after = {client_folder, backup_path};
    how.fault_points = {platformfiles::replace_call::create, platformfiles::replace_call::place};
    replace_observed(folder.get(), journal_file, std::string(bytes.begin(), bytes.end()), options, how);
}

bool journal_exists(const std::string& client_folder)
{
    struct stat st;
    return ::lstat(journal_path(client_folder).c_str(), &st) == 0 && !journal_finished(client_folder);
}

void mark_journal_finished(const std::string& client_folder)
{
    std::string journal;
    if (!read_regular(journal_path(client_folder), journal))
        fail(sw_update::error_open_failed);
    unique_fd folder(::open(client_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        fail(sw_update::error_opendir_failed);
    const std::string part = std::string(journal_finished_file) + PART_SUFFIX;
    remove_entry(folder.get(), part, client_folder + "/" + part);
    platformfiles::replace_options options;
    options.mode = 0644;
    options.temporary = part;
    observed_replace how;
    how.temporary_path = client_folder + "/" + part;
    how.path = finished_path(client_folder);
    how.synced_after = {client_folder};
    how.fault_points = {platformfiles::replace_call::create, platformfiles::replace_call::place};
    replace_observed(folder.get(), journal_finished_file, journal, options, how);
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
    if (!read_line(bytes, at, line) || line != sw_update::journal_head || !read_line(bytes, at, line) ||
        line.compare(0, sw_update::journal_restore_prefix_length, sw_update::journal_restore_prefix) != 0)
        SW_UPDATE_THROW(sw_update::error_decode_failed, 0);
    read.restore_version = line.substr(sw_update::journal_restore_prefix_length);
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
        if (errno != ENOENT)
            fail(sw_update::error_unlink_failed);
    } else {
        sw_update::note_change(durability_event::removed, path);
        fault_point();
        sw_update::sync_path(client_folder);
    }
    // Without its journal a mark covers nothing; it goes too.
    unique_fd folder(::open(client_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder)
        remove_mark(folder.get(), client_folder);
}
