// Rollback from the client folder's backups: the choice of the backup pair to
// restore, the restore itself, and the logged removals both use.
//
// Backups lie in C/backup/client/V and C/backup/system/V, one folder per
// six-digit version V. The system backup is checked and restored against the
// "quorlix-system.ver" kept inside the client backup of the same version.
// None of these operations throws; each logs what went wrong and returns 0.
#ifndef SUPPROCESSOR_ROLLBACK_H
#define SUPPROCESSOR_ROLLBACK_H

#include <string>

// Removes the folder at path with everything in it; a link inside it is
// removed as a link, nothing it points to is touched. Logs under prefix
// followed by "[rmtree]      ". Returns 1 on success, 0 after logging the
// failure (what was removed before it stays removed).
int rmtree(const std::string& path, const std::string& prefix);

// As rmtree but keeps the folder itself; logs under prefix followed by
// "[rmtree_only] ".
int rmtree_only(const std::string& path, const std::string& prefix);

// Selects the newest version that both backup folders hold and whose two
// trees pass their checks, and stores it in settings.backup_version;
// returns 1. Returns 0 when there is none, after throwing away what cannot
// serve: everything inside C/backup when no matching newest pair exists,
// the newest pair alone when it fails a check. On an exception nothing more
// is removed and settings.backup_version is left as it was.
int detect_valid_rollbacks();

// Copies the backup pair of settings.backup_version over the system and the
// client folder, replaces C/quorlix-client.ver with the backed-up one,
// removes the used pair and checks the installation. Returns 1 when all of
// that succeeded, else 0; after an exception during the restore the whole
// backup folder is removed.
int do_client_system_rollback();

// Finishes what a journal left in the client folder records: puts the
// backup it names back in place, checks the installation and removes the
// journal. 1 on success or when there is no journal; 0 otherwise, with the
// journal and every backup kept.
int recover_installation();

#endif
