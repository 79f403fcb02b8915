// Putting one version of the product in place of another, so that a failure
// or a kill at any step leaves a way back.
//
// Every file goes in under a temporary name beside its place and is renamed
// over the old one, so each entry is at all times either the old or the new
// one; what the older version had and the newer one lacks goes only after
// everything new is in place, and the client version file comes last. The
// journal (switch_journal.h) covers a switch from before its first change;
// what it would write over that no version lists is kept first
// (kept_entries.h); the trees and their lists are in listed_tree.h. This
// header brings in all three. All work is done under folder descriptors
// opened without following links, so a link planted in the installation is
// replaced, never followed.
#ifndef SUPPROCESSOR_SWITCH_OVER_H
#define SUPPROCESSOR_SWITCH_OVER_H

#include <supprocessor/kept_entries.h>
#include <supprocessor/listed_tree.h>
#include <supprocessor/switch_journal.h>

#include <string>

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

// The first entry listed by `to` (the client version file included) whose
// type, owner, group or mode in the installation differs from `to`'s, as a
// path; empty when every one matches.
std::string attribute_difference(const std::string& client, const std::string& system,
                                 const installed_version& to);

#endif
