// Entry of the update processor: command line, check, one run state.
#include <supprocessor/sup_main.h>

#include <supprocessor/command_line.h>
#include <supprocessor/run_states.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/user_ids.h>

#include <swupdate/exception.h>
#include <swupdate/file_tools.h>

#include <exception>
#include <memory>

namespace {

// The user-deletion run works in the user's folder, which the user
// controls: it runs with the user's ids from before the log is opened
// there, so that nothing the user planted there can borrow root's rights.
// A failure to take them is kept and raised once the log can tell it.
std::exception_ptr take_user_ids_for_user_deletion()
{
    if (settings.run_state != USER_DEL_RUN)
        return nullptr;
    if (settings.uid == ID_NOT_GIVEN || settings.gid == ID_NOT_GIVEN ||
        settings.uid == ID_NOT_A_NUMBER || settings.gid == ID_NOT_A_NUMBER)
        return nullptr; // the parameter check refuses the run
    try {
        drop_to_user_ids(settings.uid, settings.gid);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

int user_deletion_branch(const run_state_handlers& handlers, std::exception_ptr ids_failure)
{
    settings.msg_program_path =
        settings.client_folder + "/" + MSG_PROGRAM_BUNDLE + MSG_PROGRAM;
    log_printf("%s USER_DEL_RUN mode in progress ...\n", PREFIX_MAIN);
    if (ids_failure)
        std::rethrow_exception(ids_failure);
    handlers.user_del_kill_all();
    int result;
    do {
        result = handlers.user_del_run();
    } while (result == 1);
    return result;
}

} // namespace

run_state_handlers default_run_state_handlers()
{
    run_state_handlers handlers;
    handlers.normal_run = normal_run;
    handlers.apply_run = apply_run;
    handlers.rollback_run = rollback_run;
    handlers.user_del_kill_all = user_del_run::kill_all;
    handlers.user_del_run = user_del_run::run;
    return handlers;
}

int sup_main(int argc, char** argv, const run_state_handlers& handlers)
{
    try {
        // One file tools object for the whole run; the branches share it.
        auto tools = std::make_unique<sw_update::file_tools>();

        store_program_name(argc, argv);
        std::exception_ptr ids_failure;
        if (read_parameters(argc, argv)) {
            ids_failure = take_user_ids_for_user_deletion();
            start_log(argc, argv);
        }
        if (check_parameters() == 0) {
            log_printf("%s Error checking paramters.\n", PREFIX_MAIN);
            log_printf("%s Exit with code: %d\n", PREFIX_MAIN, -1);
            flush_log();
            return -1;
        }

        switch (settings.run_state) {
        case NORMAL_RUN:
            return handlers.normal_run(*tools);
        case APPLY_RUN:
            return handlers.apply_run(*tools);
        case ROLLBACK_RUN:
            return handlers.rollback_run(*tools);
        case USER_DEL_RUN:
            return user_deletion_branch(handlers, ids_failure);
        }
        return -1;
    } catch (...) {
        log_caught_exception(PREFIX_MAIN);
    }
    flush_log();
    return -1;
}
