// The update's journal: the update processor writes it in the installation
// (client) folder before the first change of a switch-over and removes it
// last; the launcher looks for it at every start to have an update or
// restore that was cut short finished first. Both know its format from
// here alone: its names, its encoding and its one reader. A journal one of
// them would not recognise is an installation left half switched.
//
// The format: a first line naming it ("quorlix-sup-journal 1"), a second
// naming the backup version a recovery puts back ("restore 000101", six
// digits or more), then the two version files of the version that may be
// partly in place, each after a line with its name and length ("client
// 1234", "system 567"), and nothing after them.
#ifndef SWUPDATE_UPDATE_JOURNAL_H
#define SWUPDATE_UPDATE_JOURNAL_H

#include <swupdate/byte_vector.h>

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace sw_update {

// The journal's name in the client folder.
inline constexpr char journal_file[] = "quorlix-sup.journal";

// Beside it, a copy of a journal whose switch is finished but that could
// not be removed (made immutable, or its folder closed to removals): while
// the two hold the same bytes, the journal counts as gone.
inline constexpr char journal_finished_file[] = "quorlix-sup.journal.finished";

// What a journal records.
struct update_journal {
    // The backup version that a recovery puts back.
    std::string restore_version;
    // Client and system version files of the version that may be partly in
    // place; what they list beyond the backup's lists goes in a recovery.
    byte_vector newer_client_list;
    byte_vector newer_system_list;
};

// The bytes of the journal of `journal`, as they are written.
byte_vector encode_update_journal(const update_journal& journal);

// Which file a journal was read from: the same file, unchanged since, has
// the same identity, and a journal written anew (under a temporary name,
// renamed into place) never shares it with the one before, even when it
// holds the same bytes (the same update tried again).
struct journal_identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::time_t changed_seconds = 0;
    long changed_nanoseconds = 0;
    bool operator==(const journal_identity& other) const
    {
        return device == other.device && inode == other.inode &&
               changed_seconds == other.changed_seconds &&
               changed_nanoseconds == other.changed_nanoseconds;
    }
    bool operator!=(const journal_identity& other) const { return !(*this == other); }
};

// What the client folder holds of a journal, read once.
struct journal_reading {
    enum state_t {
        none,      // no journal: nothing was cut short
        finished,  // a journal whose mark holds the same bytes: counts as gone
        left,      // an update or restore that is not done
    };
    state_t state = none;
    // left: what the journal records, when it reads; nothing for one that
    // does not (not a regular file, not readable by this process, or not in
    // the format): it was never written whole by the processor, yet
    // something stands under its name, and the installation may be mixed.
    std::optional<update_journal> journal;
    // left and read: which file it was read from.
    journal_identity identity;

    bool is_left() const { return state == left; }
};

// Reads the journal in client_folder, and its mark when there is one,
// never through a link: each file once. Never throws for what the folder
// holds; raises std::bad_alloc only.
journal_reading read_update_journal(const std::string& client_folder);

} // namespace sw_update

#endif
