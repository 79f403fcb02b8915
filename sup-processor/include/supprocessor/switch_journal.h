// The switch-over's journal: before the first change of a switch, a journal
// in the client folder records the backup version to restore and the file
// lists of the version being put in place. Until the journal is gone, the
// installation may be a mix of two versions, and the next run (the
// launcher's recovery, or the apply run itself) restores that backup.
#ifndef SUPPROCESSOR_SWITCH_JOURNAL_H
#define SUPPROCESSOR_SWITCH_JOURNAL_H

#include <swupdate/update_journal.h>

#include <string>

// What a journal records (its format and its one reader are the update
// library's, which the launcher shares).
using switch_journal = sw_update::update_journal;

// Writes the journal under a temporary name and renames it into place, its
// data and then its name synced. Whatever it promises (the backup it names)
// must be on the disk before. A mark of a finished journal goes first, on
// the disk before the new journal: it never covers the new one, even one
// of the same bytes (the same update tried again).
void write_journal(const std::string& client_folder, const switch_journal& journal);
// False when there is no journal, or only a finished one; raises 401 for
// one that does not read (sw_update::read_update_journal).
bool read_journal(const std::string& client_folder, switch_journal& journal);
// Removes the journal and syncs the client folder: the last step of a run.
// A failure of the sync leaves no journal (journal_exists tells the two
// failures apart). A mark of the journal as finished goes after it.
void remove_journal(const std::string& client_folder);
// Marks the journal as finished (sw_update::journal_finished_file, written under a
// temporary name, synced, renamed into place and its folder synced), for a
// switch that is done when the journal itself cannot be removed. Raises
// sw_update::exception when the mark cannot be written.
void mark_journal_finished(const std::string& client_folder);
// Whether there is a journal that is not marked as finished: an update or a
// restore that is not done.
bool journal_exists(const std::string& client_folder);

#endif
