// Programs the update processor runs for its user: the message program, the
// engine's signature check and the launcher.
//
// A run with the user's own rights starts them as it starts every other
// program. A run that keeps root starts them with the caller's ids,
// supplementary groups and environment (the caller's display, for one),
// never with root's: what the user sees and answers runs as the user. Both
// go through the update library's launches and its log lines.
#ifndef SUPPROCESSOR_USER_PROGRAMS_H
#define SUPPROCESSOR_USER_PROGRAMS_H

#include <swupdate/file_tools.h>

#include <sys/types.h>

#include <string>

struct user_session;

// Runs program with arguments for the user and waits for it. Returns its
// exit status as a signed 8-bit value, or sw_update::status_of_killed_child
// for one ended by a signal. Raises sw_update::exception as the library's
// launches do (a missing program, one that cannot be started).
int run_for_user(const user_session& session, sw_update::file_tools& tools,
                 const std::string& program, const sw_update::string_list& arguments);

// Starts program with arguments for the user without waiting; returns its
// process id. Raises as run_for_user.
pid_t start_for_user(const user_session& session, sw_update::file_tools& tools,
                     const std::string& program, const sw_update::string_list& arguments);

#endif
