// Programs run for the user: through the library, or as the caller from a
// run that keeps root.
#include <supprocessor/user_programs.h>

#include <supprocessor/sup_log.h>
#include <supprocessor/user_session.h>

#include <platformprocess/process.h>
#include <swupdate/exception.h>

#include <cerrno>
#include <cstdint>

namespace {

// The caller's ids, groups and environment; the process state the run took
// (umask, limits, folder "/") is kept.
platformprocess::spawn_options as_the_caller(const user_session& session)
{
    platformprocess::spawn_options options;
    options.as.uid = session.uid;
    options.as.gid = session.gid;
    options.as.groups = session.groups;
    options.environment = session.environment;
    options.clean = platformprocess::clean_state::never;
    return options;
}

pid_t spawn_as_the_caller(const user_session& session, sw_update::file_tools& tools,
                          const std::string& program, const sw_update::string_list& arguments)
{
    if (!tools.exists(program) || !tools.is_regular_file(program))
        SW_UPDATE_THROW(sw_update::error_no_such_path, ENOENT);
    flush_log();
    try {
        return platformprocess::spawn(program, arguments, as_the_caller(session));
    } catch (const platformprocess::process_error& e) {
        log_printf("%s\n", e.what());
        SW_UPDATE_THROW(sw_update::error_fork_failed, 0);
    }
}

} // namespace

int run_for_user(const user_session& session, sw_update::file_tools& tools,
                 const std::string& program, const sw_update::string_list& arguments, int flag)
{
    if (!session.keeps_root)
        return tools.launch_blocking_process(program, arguments, flag);
    const pid_t child = spawn_as_the_caller(session, tools, program, arguments);
    log_printf("Waiting for the process %d to finish\n", static_cast<int>(child));
    platformprocess::exit_status status;
    try {
        status = platformprocess::wait_for(child);
    } catch (const platformprocess::process_error&) {
        SW_UPDATE_THROW(sw_update::error_wait_failed, 0);
    }
    log_printf("Process %d finished.\n", static_cast<int>(child));
    if (status.exited)
        return static_cast<std::int8_t>(status.code);
    return sw_update::status_of_killed_child(status.signal > 0 ? status.signal : 1);
}

pid_t start_for_user(const user_session& session, sw_update::file_tools& tools,
                     const std::string& program, const sw_update::string_list& arguments,
                     int flag)
{
    if (!session.keeps_root)
        return tools.launch_process(program, arguments, flag);
    log_printf("launch non blocking process (uid/gid)... %s \n", program.c_str());
    const pid_t child = spawn_as_the_caller(session, tools, program, arguments);
    log_printf("launch non blocking process ( parent ) success !!!\n");
    return child;
}
