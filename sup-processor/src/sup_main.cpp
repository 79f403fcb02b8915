// Entry of the update processor: command line, rights, check, one run state.
#include <supprocessor/sup_main.h>

#include <supprocessor/command_line.h>
#include <supprocessor/installation_lock.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>
#include <supprocessor/user_deletion.h>
#include <supprocessor/user_session.h>

#include <platformprocess/process.h>
#include <quorlix/build_config.h>
#include <swupdate/exception.h>
#include <swupdate/file_tools.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace {

// Decides with which rights the run goes on, before it opens its log in the
// user folder:
// - the user-deletion run works only in the user's folder, which the user
//   controls: it takes the user's ids for good, so that nothing planted
//   there can borrow root's rights;
// - a raised run keeps root only for a caller who may become root anyway;
//   anyone else's run becomes the caller's own program, except a run that
//   only finishes an interrupted update or restore ("--recover") while the
//   installation holds a journal: that puts back the version an
//   administrator installed, and a product left half replaced must come
//   back whoever logs in first.
// A failure to take the ids is kept and raised once the log can tell it.
std::exception_ptr settle_rights(sup_settings& settings)
{
    user_session& session = settings.session;
    try {
        if (settings.run_state == USER_DEL_RUN) {
            if (settings.uid != ID_NOT_GIVEN && settings.gid != ID_NOT_GIVEN)
                drop_root(session, static_cast<uid_t>(settings.uid),
                          static_cast<gid_t>(settings.gid));
        } else if (session.raised) {
            if (may_administer(session, quorlix::build::admin_group) ||
                (settings.run_state == ROLLBACK_RUN && settings.recover_only != 0 &&
                 journal_exists(quorlix::build::install_folder)))
                keep_root(session);
            else
                drop_root(session, session.uid, session.gid);
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A run with root's rights changes the installation; one that a lowered
// limit root cannot raise back would cut short (a file too large, too few
// descriptors to open the saved processor) must not begin. Logs each such
// limit.
bool limits_suffice()
{
    const std::vector<std::string> short_of = limits_short_of_run();
    for (const std::string& limit : short_of)
        log_printf("%s Resource limit too low for this run: %s; nothing was changed.\n",
                   PREFIX_MAIN, limit.c_str());
    return short_of.empty();
}

// A refused normal run leaves the installed version as it was, whole unless
// a journal says otherwise; the other runs leave their work undone.
run_outcome refused_for_limits(const sup_settings& settings)
{
    const run_outcome outcome =
        settings.run_state == NORMAL_RUN && !journal_exists(settings.client_folder)
            ? run_outcome::update_not_installed
            : run_outcome::not_permitted;
    log_printf("%s Exit with code: %d\n", PREFIX_MAIN, exit_status_of(outcome));
    flush_log();
    return outcome;
}

run_outcome user_deletion_branch(sup_settings& settings, const run_state_handlers& handlers,
                                 std::exception_ptr ids_failure)
{
    settings.msg_program_path =
        settings.client_folder + "/" + MSG_PROGRAM_BUNDLE + MSG_PROGRAM;
    log_printf("%s USER_DEL_RUN mode in progress ...\n", PREFIX_MAIN);
    if (ids_failure)
        std::rethrow_exception(ids_failure);
    handlers.user_del_kill_all(settings);
    run_outcome outcome;
    do {
        outcome = handlers.user_del_run(settings);
    } while (outcome == run_outcome::run_again);
    return outcome;
}

run_outcome dispatch(sup_settings& settings, sw_update::file_tools& tools,
                     const run_state_handlers& handlers, std::exception_ptr rights_failure)
{
    if (settings.run_state == USER_DEL_RUN)
        return user_deletion_branch(settings, handlers, rights_failure);
    if (rights_failure)
        std::rethrow_exception(rights_failure);
    switch (settings.run_state) {
    case NORMAL_RUN:
        return handlers.normal_run(settings, tools);
    case APPLY_RUN:
        return handlers.apply_run(settings, tools);
    case ROLLBACK_RUN:
        return handlers.rollback_run(settings, tools);
    case USER_DEL_RUN:
        break;
    }
    return run_outcome::parameters_refused;
}

} // namespace

run_state_handlers default_run_state_handlers()
{
    run_state_handlers handlers;
    handlers.normal_run = normal_run;
    handlers.apply_run = apply_run;
    handlers.rollback_run = rollback_run;
    handlers.user_del_kill_all = [](const sup_settings& settings) {
        user_del_run::kill_all(settings);
    };
    handlers.user_del_run = user_del_run::run;
    return handlers;
}

namespace {

// Reads the command line into settings; the exit status when it ends the
// run there (help, version, a refused command line).
std::optional<int> read_command_line(int argc, char** argv, sup_settings& settings)
{
    std::string problem;
    switch (read_parameters(argc, argv, settings, problem)) {
    case command_request::help:
        print_help(stdout, settings.program_name);
        return 0;
    case command_request::version:
        print_version(stdout, settings.program_name);
        return 0;
    case command_request::refused:
        break;
    case command_request::run:
        if (!settings.session.raised || suits_raised_run(settings, problem))
            problem.clear();
        break;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", settings.program_name.c_str(), problem.c_str());
        print_usage(stderr, settings.program_name);
        return exit_status_of(run_outcome::command_line_refused);
    }
    return std::nullopt;
}

// The rights the run works with, as the kernel holds them, and the
// resource limits it could not restore.
void log_rights(const sup_settings& settings)
{
    if (settings.session.raised) {
        // Which rights the raised run settled on, as the kernel holds them.
        uid_t real = 0, effective = 0, saved = 0;
        ::getresuid(&real, &effective, &saved);
        log_printf("%s user ids: real %u, effective %u, saved %u\n", PREFIX_MAIN,
                   static_cast<unsigned>(real), static_cast<unsigned>(effective),
                   static_cast<unsigned>(saved));
    }
    for (const std::string& limit : settings.session.limits_kept)
        log_printf("%s Resource limit not restored: %s; the programs started with root's rights keep it\n",
                   PREFIX_MAIN, limit.c_str());
}

// Whatever way the run ends, reports still kept in memory reach the log.
struct reports_written_at_end {
    reports_written_at_end() = default;
    reports_written_at_end(const reports_written_at_end&) = delete;
    reports_written_at_end& operator=(const reports_written_at_end&) = delete;
    ~reports_written_at_end() { release_reports(); }
};

} // namespace

int sup_main(int argc, char** argv, const run_state_handlers& handlers)
{
    sup_settings settings;
    // After settings: the log is set up from them at the release.
    const reports_written_at_end reports_written;
    try {
        settings.session = open_session();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return exit_status_of(run_outcome::not_permitted);
    }
    // A write past the file size limit fails with EFBIG and is reported as
    // the write that failed; the signal would end the run between two
    // steps of a change, without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    store_program_name(argc, argv, settings);

    if (const std::optional<int> status = read_command_line(argc, argv, settings))
        return *status;

    try {
        // The file tools the normal, apply and rollback runs are handed for
        // their own work (tests hand in their own). The steps below them make
        // their own object each, and the user-deletion run makes its own too;
        // the object holds no state, so nothing passes between them through it.
        auto tools = std::make_unique<sw_update::file_tools>();
        const std::exception_ptr rights_failure = settle_rights(settings);
        // The user-deletion run writes nothing, not even its log, into a
        // user folder that is not the user's own (rights settled: judged
        // as the user the run works as).
        const bool log_in_user_folder = settings.run_state != USER_DEL_RUN ||
                                        !user_del_run::user_folder_refused(settings.user_folder);
        // A run that keeps root writes nothing to its caller's streams from
        // here on (see start_log). An apply run handed the lock holds the
        // installation already: its log waits until the lock is let go.
        bool may_go_on = false;
        if (settings.run_state == APPLY_RUN && lock_handed_over(settings.client_folder))
            may_go_on = start_log_after_lock(argc, argv, settings, log_in_user_folder);
        else
            as_caller(settings.session,
                      [&] { may_go_on = start_log(argc, argv, settings, log_in_user_folder); });
        if (!may_go_on)
            return exit_status_of(run_outcome::not_permitted);
        log_rights(settings);
        if (!check_parameters(settings)) {
            log_printf("%s Error checking paramters.\n", PREFIX_MAIN);
            log_printf("%s Exit with code: %d\n", PREFIX_MAIN, -1);
            flush_log();
            return exit_status_of(run_outcome::parameters_refused);
        }
        if (!rights_failure && settings.session.keeps_root && !limits_suffice())
            return exit_status_of(refused_for_limits(settings));
        return exit_status_of(dispatch(settings, *tools, handlers, rights_failure));
    } catch (...) {
        log_caught_exception(PREFIX_MAIN);
    }
    flush_log();
    return -1;
}
