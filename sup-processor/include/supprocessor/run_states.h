// The four run states that main dispatches to, and how a run ends.
#ifndef SUPPROCESSOR_RUN_STATES_H
#define SUPPROCESSOR_RUN_STATES_H

struct sup_settings;

namespace sw_update {
class file_tools;
}

// How a run ended; main turns it into the exit status (exit_status_of).
enum class run_outcome {
    finished,             // 0: every end that is not one of those below
    installation_broken,  // -1: the installation fails its checks
    copy_over_failed,     // -1: the apply run could not put the new version in place
    unanswered,           // -1: a question the run needed got no answer
    not_permitted,        // -1: the user may not change the installation
    parameters_refused,   // -1: the options do not suit the run state
    user_folder_invalid,  // -1: user deletion without a user folder
    requests_too_young,   // -10: user deletion: a request is younger than two hours
    installation_busy,    // 1: another run kept the installation too long
    command_line_refused, // 2: an unknown option or one without its value
    update_not_installed, // 4: normal run: an update was found but not installed
                          //    (no rights, no room, staging failed, set aside);
                          //    the installed version may start
    old_version_whole,    // 6: recovery: an interrupted update could not be
                          //    finished (no rights on the installation), but
                          //    the version it started from is whole in place
                          //    and may start as it is
    run_again,            // user deletion: main runs the round once more
};

// The exit status of an outcome: 0, -1 (seen as 255), -10 (246), 1, 2, 4 or 6.
// run_again has none; main never ends with it.
int exit_status_of(run_outcome outcome);

// NORMAL_RUN: check the installation, find packages, stage, hand over.
run_outcome normal_run(sup_settings& settings, sw_update::file_tools& tools);

// APPLY_RUN: copy the staged trees over the installation.
run_outcome apply_run(sup_settings& settings, sw_update::file_tools& tools);

// ROLLBACK_RUN: restore the installation from a backup.
run_outcome rollback_run(sup_settings& settings, sw_update::file_tools& tools);

namespace user_del_run {

// Stops the product's programs before the deletion is asked for.
void kill_all(const sup_settings& settings);

// One round of the user-deletion run: run_again asks main to run it once
// more; finished, unanswered, user_folder_invalid and requests_too_young end
// the program.
run_outcome run(sup_settings& settings);

} // namespace user_del_run

#endif
