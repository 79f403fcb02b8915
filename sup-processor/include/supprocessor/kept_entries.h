// What a switch would write over that no version lists: a path that the
// newer version lists and the older one does not may hold something the
// older version never had (a program an administrator put there). Before
// the first change, the apply run keeps it beside the backup it belongs to,
// and a restore to that backup puts it back instead of removing it.
#ifndef SUPPROCESSOR_KEPT_ENTRIES_H
#define SUPPROCESSOR_KEPT_ENTRIES_H

#include <supprocessor/listed_tree.h>

#include <cstddef>
#include <string>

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

#endif
