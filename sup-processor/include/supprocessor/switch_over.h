// Putting one version of the product in place of another, so that a failure
// or a kill at any step leaves a way back.
//
// Every file goes in under a temporary name beside its place and is renamed
// over the old one, so each entry is at all times either the old or the new
// one; what the older version had and the newer one lacks goes only after
// everything new is in place, and the client version file comes last. Before
// the first change a journal in the client folder records the backup version
// to restore and the file lists of the version being put in place; until the
// journal is gone, the installation may be a mix of two versions, and the
// next run (the launcher's recovery, or the apply run itself) restores that
// backup. All work is done under folder descriptors opened without following
// links, so a link planted in the installation is replaced, never followed.
#ifndef SUPPROCESSOR_SWITCH_OVER_H
#define SUPPROCESSOR_SWITCH_OVER_H

#include <swupdate/byte_vector.h>

#include <cstddef>
#include <string>
#include <vector>

// The journal's name in the client folder; the launcher looks for it too.
constexpr char JOURNAL_FILE[] = "quorlix-sup.journal";
// Suffix of the temporary name under which a file is written beside its place.
constexpr char PART_SUFFIX[] = ".sup-part";

// One entry listed by a version file.
struct version_entry {
    std::string path;
    bool folder;
};

// The entries of a version file, in its order; raises 401 for bytes that do
// not decode or a path that could leave the tree, 409 for an operation a
// version file does not hold.
std::vector<version_entry> version_entries(const sw_update::byte_vector& version_file);

struct switch_journal {
    // The backup version that a recovery puts back.
    std::string restore_version;
    // Client and system version files of the version that may be partly in
    // place; what they list beyond the backup's lists goes in a recovery.
    sw_update::byte_vector newer_client_list;
    sw_update::byte_vector newer_system_list;
};

// Writes the journal under a temporary name and renames it into place, its
// data and then its name synced. Whatever it promises (the backup it names)
// must be on the disk before.
void write_journal(const std::string& client_folder, const switch_journal& journal);
// False when there is no journal; raises 401 for one that does not read.
bool read_journal(const std::string& client_folder, switch_journal& journal);
// Removes the journal and syncs the client folder: the last step of a run.
// A failure of the sync leaves no journal (journal_exists tells the two
// failures apart).
void remove_journal(const std::string& client_folder);
bool journal_exists(const std::string& client_folder);

// One side of a switch: a client tree and a system tree with the version
// files that list them (the system list is the one the client tree carries).
struct installed_version {
    std::string client_tree;
    std::string system_tree;
    sw_update::byte_vector client_list;
    sw_update::byte_vector system_list;
};

// Puts `to` over the installation folders client and system: first any
// temporary names left by an earlier attempt go (a restore on a full disk
// needs their room), then the system entries, the client entries (each file
// synced before it is renamed into place, each folder given the owner,
// group and mode of `to`'s, also one that is there already), then what
// `from` lists and `to` does not (folders only when empty). Once all of
// that is on the disk the client version file comes last, synced with its
// folder. Entries not listed by either stay. With `kept` (a restore: the
// kept folder of the backup being put back), what was kept there before the
// switch to `from` and that `from` lists and `to` does not is put back in
// its place (content, owner, group, mode; links as links) instead of being
// removed. Raises sw_update::exception at the first failure; what was done
// stays done and the journal tells the next run.
void switch_installation(const std::string& client, const std::string& system,
                         const installed_version& to, const installed_version& from,
                         const std::string& kept = std::string());

// Where the entries that an update from the backup of `version` writes over
// are kept: a folder beside the backups (C/backup/kept/<version>) that only
// this processor reads; it holds numbered copies of the files and a list
// ("list") of every kept entry.
std::string kept_folder(const std::string& client_folder, const std::string& version);

// Before a switch from `from` (the backup of `version`) to `to`: keeps, in
// kept_folder(client, version), every entry below client or system that
// `to` lists, `from` does not, and that is there (a file an administrator
// put where the newer version now has one): files with their content,
// owner, group and mode, folders with their owner, group and mode (and
// their whole content where `to` puts a file in their place), links as
// their text, never followed. What an earlier attempt kept there goes
// first; with nothing to keep, no folder is made. Everything kept is on the
// disk, the list last, when it returns the number of entries kept. Raises
// sw_update::exception, having changed nothing in the installation: 102 for
// an entry that is no file, folder or link, 108 with ENOSPC when the copies
// would not fit with room to spare.
std::size_t keep_overwritten(const std::string& client, const std::string& system,
                             const std::string& version, const installed_version& to,
                             const installed_version& from);

// Removes kept_folder(client_folder, version) once its backup is consumed;
// false when that failed.
bool forget_kept(const std::string& client_folder, const std::string& version);

// The first entry listed by `to` (the client version file included) whose
// type, owner, group or mode in the installation differs from `to`'s, as a
// path; empty when every one matches.
std::string attribute_difference(const std::string& client, const std::string& system,
                                 const installed_version& to);

// Copies every entry the version file lists from source into target, each
// file through a temporary name beside its place, keeping owner, group and
// mode (set-id bits included); links are never followed on either side.
// Everything copied is on the disk when it returns.
void copy_listed(const std::string& source, const std::string& target,
                 const sw_update::byte_vector& version_file);

// Reads a whole file through the file tools.
sw_update::byte_vector read_whole_file(const std::string& path);

#endif
