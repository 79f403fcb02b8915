// What stands in the installation beside a version: the entries its version
// files do not list. An update writes only what its new version lists, and
// each file first under a temporary name beside its place; so after an
// update cut short, anything of that kind beside the old version's entries
// (a file or folder the new version adds, a temporary file left by the
// switch) means the old version is no longer whole, even when every file it
// lists is as it was.
//
// What the product keeps in the installation folder beside its versions is
// no sign of an update and is passed over, everything below it included:
// - the update processor's own files and folders at the top of the client
//   folder: "updates", "updates-failed", "backup", "tmp", the lock
//   "quorlix-sup.lock", the journal "quorlix-sup.journal" and its mark
//   "quorlix-sup.journal.finished", the count "quorlix-sup.attempts", and
//   the temporary names made beside each of these (its name, a dot, more);
// - the programs that come with the mail engine from its own installer,
//   which a version of this product may not list: "quorlix-mail",
//   "quorlix-msg.app", "quorlix-ctl" and "quorlix-controller.app" at the top
//   of the client folder, as long as the version the update was putting in
//   place does not list them either (when it does, one there may be the
//   update's).
#ifndef SUPPROCESSOR_UNLISTED_ENTRIES_H
#define SUPPROCESSOR_UNLISTED_ENTRIES_H

#include <supprocessor/listed_tree.h>

#include <string>

// The first entry below client or system (one folder or two) that
// `version` does not list (its two lists, the folders above each listed
// entry and the two version files count as listed), and that is not one of
// those the product keeps there (above); `newer` holds the lists of the
// version an update was putting in place. Links are never followed:
// a folder is looked into only when the version lists it and a folder
// stands there. The path found ("<client>/new.txt"); empty when there is
// none. Raises sw_update::exception when a list does not decode or a folder
// cannot be read.
std::string first_unlisted_entry(const std::string& client, const std::string& system,
                                 const installed_version& version, const installed_version& newer);

#endif
