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

std::string journal_path(const std::string& client_folder)
{
    return client_folder + "/" + journal_file;
}

std::string finished_path(const std::string& client_folder)
{
    return client_folder + "/" + journal_finished_file;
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
    const byte_vector bytes = sw_update::encode_update_journal(journal);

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
    return sw_update::read_update_journal(client_folder).is_left();
}

void mark_journal_finished(const std::string& client_folder)
{
    // The mark is the journal's own bytes: the encoding of what it records.
    const sw_update::journal_reading reading = sw_update::read_update_journal(client_folder);
    if (!reading.journal)
        SW_UPDATE_THROW(sw_update::error_decode_failed, 0);
    const byte_vector journal = sw_update::encode_update_journal(*reading.journal);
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
    replace_observed(folder.get(), journal_finished_file, std::string(journal.begin(), journal.end()),
                     options, how);
}

bool read_journal(const std::string& client_folder, switch_journal& journal)
{
    sw_update::journal_reading reading = sw_update::read_update_journal(client_folder);
    if (!reading.is_left())
        return false;
    // The journal is written whole and renamed into place, so one that does
    // not read was never ours.
    if (!reading.journal)
        SW_UPDATE_THROW(sw_update::error_decode_failed, 0);
    journal = std::move(*reading.journal);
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
