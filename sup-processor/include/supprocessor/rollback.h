// Rollback from the client folder's backups: the choice of the backup pair to
// restore, the restore itself, and the logged removals both use.
//
// Backups lie in C/backup/client/V and C/backup/system/V, one folder per
// six-digit version V. The system backup is checked and restored against the
// "quorlix-system.ver" kept inside the client backup of the same version.
// None of these operations throws; each logs what went wrong and returns
// false (or nothing).
#ifndef SUPPROCESSOR_ROLLBACK_H
#define SUPPROCESSOR_ROLLBACK_H

#include <supprocessor/run_states.h>

#include <optional>
#include <string>

struct sup_settings;

// Stands for a client version that cannot be read, in logs and pop-ups.
constexpr char UNKNOWN_VERSION[] = "<unknown>";

// Removes the folder at path with everything in it; a link inside it is
// removed as a link, nothing it points to is touched. Logs under prefix
// followed by "[rmtree]      ". Returns true on success, false after logging
// the failure (what was removed before it stays removed).
bool rmtree(const std::string& path, const std::string& prefix);

// As rmtree but keeps the folder itself; logs under prefix followed by
// "[rmtree_only] ".
bool rmtree_only(const std::string& path, const std::string& prefix);

// Selects the newest version that both backup folders hold and whose two
// trees pass their checks, and returns it. Returns nothing when there is
// none, after throwing away what cannot serve: everything inside C/backup
// when no matching newest pair exists, the newest pair alone when it fails
// a check. On an exception nothing more is removed.
std::optional<std::string> detect_valid_rollbacks(const sup_settings& settings);

// Puts the backup pair of version over the system and the client folder,
// C/quorlix-client.ver included, checks the installation and only then
// gives up the used pair. True when all of that succeeded; false otherwise,
// with every backup kept (the journal then tells the next run to finish the
// restore).
bool do_client_system_rollback(const sup_settings& settings, const std::string& version);

// Finishes what a journal left in the client folder records: puts the
// backup it names back in place, checks the installation and removes the
// journal. True on success or when there is no journal; false otherwise,
// with the journal and every backup kept.
bool recover_installation(const sup_settings& settings);

// Whether the installation is, whole, the version that the journal in the
// client folder names to restore: the interrupted run had not moved
// anything yet, or a restore before had finished and only its journal
// stayed. Its version files are the backup's, nothing stands beside the
// entries they list but what the product keeps there (unlisted_entries.h),
// and the restore's own check passes (the installation against its version
// files, then the type, owner, group and mode of every entry against the
// backup). False when there is no journal, it does not read, or anything
// differs. Changes nothing; never throws.
bool interrupted_tree_whole(const sup_settings& settings);

// The run "--recover": without a journal it ends at once; with one it
// hands the restore to the processor saved with the backup the journal
// names (when that may run it) and finishes it (finish_interrupted_run).
run_outcome recover_run(sup_settings& settings, sw_update::file_tools& tools);

// Finishes the interrupted update or restore the journal records: stops
// the caller's programs of the product, takes root for all ids (a raised
// run that keeps root), restores under the lock, lets the lock go, and
// only then tells the user. Ends with installation_broken when the
// restore fails (the journal stays for the next start).
run_outcome finish_interrupted_run(sup_settings& settings, sw_update::file_tools& tools);

#endif
