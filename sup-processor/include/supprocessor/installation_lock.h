// One run at a time on an installation: a lock on the file
// "quorlix-sup.lock" in the client folder, held for the run's life.
//
// While a run holds it, every other user's start of the product waits, so
// nothing the run does meanwhile may wait on what its caller controls: its
// reports are kept in memory from the moment the lock is taken and written
// to the log in the caller's folder once it is let go (hold_reports in
// sup_log.h); the caller's scheduling, limits and signals were put back
// when the run started (open_session in user_session.h), and its streams
// are left (leave_callers_streams).
//
// The normal run hands its lock to the apply run it starts: the apply run's
// standard input is the locked file (the same open file, so the lock is
// shared, not taken anew), and the apply run takes it from there. Whoever
// else holds the lock is waited for, and a run that waited too long ends
// and says so.
#ifndef SUPPROCESSOR_INSTALLATION_LOCK_H
#define SUPPROCESSOR_INSTALLATION_LOCK_H

#include <swupdate/unique_fd.h>

#include <chrono>
#include <string>

constexpr char LOCK_FILE[] = "quorlix-sup.lock";

class installation_lock {
public:
    enum state_t {
        held,         // this run has the installation to itself
        busy,         // another run kept it longer than the run would wait
        unavailable,  // the lock file cannot be opened: this run may not
                      // change the installation anyway, and goes on without
        released,     // held, and let go by release()
    };

    // Takes the lock of the installation in client_folder, waiting up to
    // `patience` for another run; each wait is logged under prefix. A lock
    // file that is a link is removed (it is never the processor's).
    installation_lock(const std::string& client_folder, std::chrono::milliseconds patience,
                      const char* prefix);
    // Lets the lock go, if release() did not (the kept reports are written).
    ~installation_lock();
    installation_lock(const installation_lock&) = delete;
    installation_lock& operator=(const installation_lock&) = delete;

    state_t state() const { return state_; }

    // Makes the lock the standard input of the programs started from now
    // on, so that the next run started (the apply run) holds it too.
    void hand_to_next_run() const;

    // Lets the lock go before the run's end: nothing a run waits for
    // afterwards (a pop-up's answer) holds up another run. The reports kept
    // while it was held are written to the log then.
    void release();

private:
    sw_update::unique_fd fd_;
    state_t state_ = unavailable;
};

// Whether the run that started this process handed it the lock of the
// installation in client_folder (see hand_to_next_run): the process holds
// it from its start.
bool lock_handed_over(const std::string& client_folder);

// Who holds the lock on the open file fd, read from a table in the form
// of /proc/locks: "process <pid> of user <name> (uid <n>)" for each holder,
// joined by ", "; empty when the table names none.
std::string lock_holders(int fd, const std::string& locks_table);

// How long a run waits for another one.
constexpr std::chrono::minutes LOCK_PATIENCE{10};

#endif
