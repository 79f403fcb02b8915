// The names and marks of the update's journal, which the update processor
// writes in the installation (client) folder before the first change of a
// switch-over and removes last, and which the launcher looks for at every
// start to have an update or restore that was cut short finished first.
//
// Both read the same file, so both take its names from here: a journal one
// of them would not recognise is an installation left half switched.
#ifndef SWUPDATE_UPDATE_JOURNAL_H
#define SWUPDATE_UPDATE_JOURNAL_H

#include <cstddef>

namespace sw_update {

// The journal's name in the client folder.
inline constexpr char journal_file[] = "quorlix-sup.journal";

// Beside it, a copy of a journal whose switch is finished but that could
// not be removed (made immutable, or its folder closed to removals): while
// the two hold the same bytes, the journal counts as gone.
inline constexpr char journal_finished_file[] = "quorlix-sup.journal.finished";

// The journal's first line (without its line end): its format and version.
inline constexpr char journal_head[] = "quorlix-sup-journal 1";

// The second line begins so, followed by the backup version (six digits or
// more) that a recovery puts back.
inline constexpr char journal_restore_prefix[] = "restore ";
inline constexpr std::size_t journal_restore_prefix_length = sizeof(journal_restore_prefix) - 1;

} // namespace sw_update

#endif
