// The life of an update's packages in C/updates: how often installing them
// has been tried, their removal once their version is in place, and the
// set-aside of packages that keep failing.
//
// Packages stay in C/updates until the version they lead to is in place and
// has passed its final check; only then does the apply run remove them
// (after its journal is gone: a cut before that restores the old version,
// which needs them again). Every run that ends on the old version keeps
// them, so the next start tries again. Each normal run that begins to stage
// an update counts one attempt before it changes anything, so an attempt
// that a kill or a power cut ends is counted too; the apply run that puts
// the version in place forgets the count. Once MAX_UPDATE_ATTEMPTS have
// failed, the packages are moved to C/updates-failed (never deleted) and
// the user is told which version was not installed and why.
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

// Records attempts durably (see above); raises sw_update::exception.
void record_attempts(const std::string& client_folder, const update_attempts& attempts);

// Forgets the record, durably; raises sw_update::exception.
void forget_attempts(const std::string& client_folder);

// The package files of C/updates whose version is in place once version
// is: regular files with a package name whose from version is below it.
std::vector<std::string> packages_below(const std::string& client_folder,
                                        const std::string& version);

// Removes the packages that led to the installed version (the last step of
// a successful apply run), each logged under prefix. Failures are logged;
// a package that stays goes at the next discovery. Never throws.
void remove_installed_packages(const std::string& client_folder, const std::string& version,
                               const char* prefix);

// When attempts has reached MAX_UPDATE_ATTEMPTS: forgets the count, moves
// the packages leading to its version into C/updates-failed, logs that
// under prefix, tells the user with the run's message program and returns
// true. Returns false, doing nothing, before that. Never throws.
bool set_aside_if_exhausted(const sup_settings& settings, const update_attempts& attempts,
                            const char* prefix);

#endif
