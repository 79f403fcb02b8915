// Exit statuses of the run outcomes.
#include <supprocessor/run_states.h>

// Finished alone gives 0; six failures share -1, and each other outcome has a code of its own.
int exit_status_of(run_outcome outcome)
{
    switch (outcome) {
    case run_outcome::finished:
        return 0;
    case run_outcome::installation_broken:
    case run_outcome::copy_over_failed:
    case run_outcome::unanswered:
    case run_outcome::not_permitted:
    case run_outcome::parameters_refused:
    case run_outcome::user_folder_invalid:
        return -1;
    case run_outcome::requests_too_young:
        return -10;
    case run_outcome::installation_busy:
        return 1;
    case run_outcome::command_line_refused:
        return 2;
    case run_outcome::update_not_installed:
        return 4;
    case run_outcome::old_version_whole:
        return 6;
    case run_outcome::run_again:
        // run_again, like any value the cases do not name, leaves the switch and ends with -1
        // below.
        break;
    }
    return -1;
}
