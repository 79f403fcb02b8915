// Entry of the update processor: reads the command line, decides with which
// rights the run works, checks the options, runs exactly one run state and
// turns its outcome into the exit status. Only main ends the process.
#ifndef SUPPROCESSOR_SUP_MAIN_H
#define SUPPROCESSOR_SUP_MAIN_H

#include <supprocessor/run_states.h>

#include <functional>

// The run states main can dispatch to; tests replace them.
struct run_state_handlers {
    std::function<run_outcome(sup_settings&, sw_update::file_tools&)> normal_run;
    std::function<run_outcome(sup_settings&, sw_update::file_tools&)> apply_run;
    std::function<run_outcome(sup_settings&, sw_update::file_tools&)> rollback_run;
    std::function<void(const sup_settings&)> user_del_kill_all;
    std::function<run_outcome(sup_settings&)> user_del_run;
};

// The real run states.
run_state_handlers default_run_state_handlers();

// The exit status: 0 for "--help" and "--version"; 2 for a command line that
// is refused (nothing is changed then, not even the log created); -1 when
// the parameters do not suit the run state or an exception leaves a run
// state; otherwise that of the run's outcome.
int sup_main(int argc, char** argv, const run_state_handlers& handlers);

#endif
