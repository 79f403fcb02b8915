// The life of an update's packages in C/updates: how often installing them
// has been tried, their removal once their version is in place, and the
// set-aside of packages that keep failing.
//
// Packages stay in C/updates until the version they lead to is in place and
// has passed its final check; only then does the apply run remove them
// (after its journal is gone: a cut before that restores the old version,
// which needs them again). Every run that ends on the old version keeps
// them, so a later start tries again. Each normal run that begins to stage
// an update counts one attempt before it changes anything (a count that
// cannot be written stops the run there), so an attempt that a kill or a
// power cut ends is counted too; the apply run that puts the version in
// place forgets the count, last of all.
//
// One attempt per start of the product: the launcher that an apply or
// restore run starts, and the later cycles of any launcher, ask the normal
// run not to try again an update that has failed before
// ("--retry-next-start"); the next attempt comes with the next start of the
// launcher by the user's login.
//
// Once MAX_UPDATE_ATTEMPTS have failed, the packages are moved to
// C/updates-failed (never deleted, each move synced), then the user is told
// which version was not installed and why, and only once that pop-up was
// started is the count removed: a cut anywhere in that, or a pop-up that
// could not start, leaves the count at the limit, and the next normal run
// finishes the moves and tells the user before it looks for packages. A
// count whose version is in place is removed by the next normal run.
//
// The count is the file C/quorlix-sup.attempts, two text lines:
//   "<version the packages lead to> <attempts>\n<reason of the last failure>\n"
// written under a temporary name, synced and renamed into place, its folder
// synced after.
#ifndef SUPPROCESSOR_UPDATE_ATTEMPTS_H
#define SUPPROCESSOR_UPDATE_ATTEMPTS_H

#include <string>
#include <vector>

struct sup_settings;

constexpr char ATTEMPTS_FILE[] = "quorlix-sup.attempts";
constexpr char FAILED_UPDATES_FOLDER[] = "updates-failed";
constexpr int MAX_UPDATE_ATTEMPTS = 3;

// Why the last attempt did not install the update (shown to the user).
constexpr char REASON_CUT_SHORT[] = "the update was cut short";
constexpr char REASON_STAGING_FAILED[] = "building the new version failed";
constexpr char REASON_COPY_OVER_FAILED[] = "putting the new version in place failed";

struct update_attempts {
    std::string version;  // the version the packages lead to
    int count = 0;
    std::string reason;
};

// The attempts recorded for version: none (count 0) when there is no
// record, a record of another version, or one that does not read. Never
// throws.
update_attempts recorded_attempts(const std::string& client_folder, const std::string& version);

// The record whatever its version; an empty version when there is none or
// it does not read. Never throws.
update_attempts recorded_attempts(const std::string& client_folder);

// Records attempts durably (see above); raises sw_update::exception. What
// an interrupted write left under the temporary name goes first.
void record_attempts(const std::string& client_folder, const update_attempts& attempts);

// Forgets the record, durably; raises sw_update::exception.
void forget_attempts(const std::string& client_folder);

// The package files of C/updates whose version is in place once version
// is: regular files with a package name whose from version is below it.
std::vector<std::string> packages_below(const std::string& client_folder,
                                        const std::string& version);

// Removes the packages that led to the installed version (the last steps
// of a successful apply run), each logged under prefix. Failures are
// logged; a package that stays goes at the next discovery. Never throws.
void remove_installed_packages(const std::string& client_folder, const std::string& version,
                               const char* prefix);

inline bool attempts_exhausted(const update_attempts& attempts)
{
    return !attempts.version.empty() && attempts.count >= MAX_UPDATE_ATTEMPTS;
}

// The first half of a set-aside, for attempts that are exhausted and
// recorded as such: moves the packages leading to its version that are
// still in C/updates into C/updates-failed, each move synced, logs that
// under prefix and returns the text of the pop-up that tells the user.
// Raises sw_update::exception; what was moved stays moved, and the count
// left at the limit has the next run finish the moves.
std::string set_aside(const sup_settings& settings, const update_attempts& attempts,
                      const char* prefix);

// The second half, once the user was told: forgets the count when it is
// still the exhausted record of that version. Failures are logged (the
// next start tells the user once more). Never throws.
void set_aside_told(const std::string& client_folder, const update_attempts& attempts,
                    const char* prefix);

// What a run tells the user once it has let the installation's lock go, so
// that a pop-up waiting for its answer never holds up another run.
struct deferred_notices {
    std::vector<std::string> texts;
    // The exhausted record whose set-aside one of the texts tells; an empty
    // version when none does.
    update_attempts set_aside;
};

// Records a failed attempt (attempts with `reason`) and adds to `later`
// what the user is to be told: failed_text, or, when the count on the disk
// has reached the limit, the set-aside of the update's packages (made
// here). Never throws.
void attempt_failed(const sup_settings& settings, update_attempts attempts, const char* reason,
                    const std::string& failed_text, deferred_notices& later, const char* prefix);

// Shows the pop-ups of `later` with the run's message program (the run has
// let its lock go); after a set-aside's, once every pop-up was started,
// takes the lock again for a moment and forgets the count
// (set_aside_told); a pop-up that could not be started leaves the count for
// the next start. Never throws.
void show_deferred_notices(const sup_settings& settings, const deferred_notices& later,
                           const char* prefix);

#endif
