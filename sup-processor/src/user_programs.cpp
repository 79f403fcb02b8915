// Programs run for the user: with the run's own ids, or as the caller from
// a run that keeps root.
#include <supprocessor/user_programs.h>

#include <supprocessor/user_session.h>

namespace {

// The caller's ids, supplementary groups and environment.
sw_update::launch_identity the_caller(const user_session& session)
{
    sw_update::launch_identity as;
    as.uid = session.uid;
    as.gid = session.gid;
    as.groups = session.groups;
    as.environment = session.environment;
    return as;
}

} // namespace

int run_for_user(const user_session& session, sw_update::file_tools& tools,
                 const std::string& program, const sw_update::string_list& arguments)
{
    if (!session.keeps_root)
        return tools.launch_blocking_process(program, arguments);
    return tools.launch_blocking_process_as(program, arguments, the_caller(session));
}

pid_t start_for_user(const user_session& session, sw_update::file_tools& tools,
                     const std::string& program, const sw_update::string_list& arguments)
{
    if (!session.keeps_root)
        return tools.launch_process(program, arguments);
    return tools.launch_process_as(program, arguments, the_caller(session));
}
