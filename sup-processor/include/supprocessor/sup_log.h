// The update processor's log: set-up of "quorlix-sup.log" in the user folder,
// the bracketed prefix of every step, and the lines every step writes at its
// start, on success and on an exception.
//
// After open_log both standard streams point at the log file; every report is
// a formatted print to the error stream.
#ifndef SUPPROCESSOR_SUP_LOG_H
#define SUPPROCESSOR_SUP_LOG_H

#include <cstdint>
#include <functional>
#include <string>

// A log of this size or more is emptied at the next set-up.
constexpr std::int64_t LOG_SIZE_LIMIT = 262144;

// Step prefixes, used exactly as they stand (widths differ on purpose).
constexpr char PREFIX_MAIN[] = "[ main                      ] ";
constexpr char PREFIX_PROCESS_PARAMETERS[] = "[ process_parameters        ] ";
constexpr char PREFIX_CHECK_PARAMETERS[] = "[ check_parameters          ] ";
constexpr char PREFIX_GET_CLIENT_VERSION[] = "[ get_client_version        ] ";
constexpr char PREFIX_GET_SYSTEM_VERSION[] = "[ get_system_version        ] ";
constexpr char PREFIX_CHECK_CLIENT_COMPONENT[] = "[ check_client_component    ] ";
constexpr char PREFIX_CHECK_SYSTEM_COMPONENT[] = "[ check_system_component    ] ";
constexpr char PREFIX_SEARCH_CLIENT_SYS_UPDATES[] = "[ search_client_sys_updates ] ";
constexpr char PREFIX_CHECK_SUP_SIGNATURES[] = "[ check sup signatures ]      ";
constexpr char PREFIX_DO_CLIENT_SYSTEM_SUP[] = "[ do_client_system_sup ]      ";
constexpr char PREFIX_DO_CLIENT_BACKUP[] = "[ do_client_backup          ] ";
constexpr char PREFIX_DO_SYSTEM_BACKUP[] = "[ do_system_backup          ] ";
constexpr char PREFIX_DO_CLIENT_TMP[] = "[ do_client_tmp            ] ";
constexpr char PREFIX_DO_SYSTEM_TMP[] = "[ do_system_tmp            ] ";
constexpr char PREFIX_PROCESS_CLIENT_COMPONENT[] = "[ process_client_component ] ";
constexpr char PREFIX_PROCESS_SYSTEM_COMPONENT[] = "[ process_system_component ] ";
constexpr char PREFIX_DO_CLIENT_SYSTEM_APPLY[] = "[ do_client_system_apply    ] ";
constexpr char PREFIX_CHECK_NEW_CLIENT_COMPONENT[] = "[ check new client component] ";
constexpr char PREFIX_CHECK_NEW_SYSTEM_COMPONENT[] = "[ check new system component] ";
constexpr char PREFIX_DELETE_OLD_CLIENT_COMPONENT[] = "[ delete old client componen] ";
constexpr char PREFIX_DELETE_OLD_SYSTEM_COMPONENT[] = "[ delete old system componen] ";
constexpr char PREFIX_DO_CLIENT_SYSTEM_ROLLBACK[] = "[ do_client_system_rollback ] ";
constexpr char PREFIX_ROLLBACK_CHECK_CLIENT_COMPONENT[] = "[ check_client_component ] ";
constexpr char PREFIX_ROLLBACK_CHECK_SYSTEM_COMPONENT[] = "[ check_system_component ] ";
constexpr char PREFIX_DETECT_VALID_ROLLBACKS[] = "[ detect_valid_rollbacks ] ";
constexpr char PREFIX_CHECK_BK_CLIENT_COMPONENT[] = "[ check_bk_client_component ] ";
constexpr char PREFIX_CHECK_BK_SYSTEM_COMPONENT[] = "[ check_bk_system_component ] ";
constexpr char PREFIX_RMTREE[] = "[rmtree]      ";
constexpr char PREFIX_RMTREE_ONLY[] = "[rmtree_only] ";
constexpr char PREFIX_USER_DEL_KILL_ALL[] = "[ user_del_run::kill_all          ]";
constexpr char PREFIX_USER_DEL_DETECT_ERS_FILES[] = "[ user_del_run::detect_ers_files  ]";
constexpr char PREFIX_USER_DEL_ASK_USER[] = "[ user_del_run::ask_user          ]";
constexpr char PREFIX_USER_DEL_CALL_QUORLIX_MAIL[] = "[ user_del_run::call_quorlix_mail ]";
constexpr char PREFIX_USER_DEL_DELETE_DOT_QUORLIX[] = "[ user_del_run::delete_dot_quorlix]";
constexpr char PREFIX_USER_DEL_RUN[] = "[ user_del_run::run               ]";

// Sets up the log at path: an empty path changes nothing; a file that cannot
// be measured or holds LOG_SIZE_LIMIT bytes or more is emptied first; then the
// error and output streams append to it and "\n\n\n" starts the run. When the
// file cannot be emptied or opened for appending, the streams stay as they
// were (false then; true once the streams append to the log). Never throws.
bool open_log(const std::string& path);

// For a run that keeps root: from here on it writes nothing to a
// descriptor its caller chose, since a caller who stops reading a pipe
// handed over as standard error would hold the run, and with it the
// installation's lock, in its next report. Without the log (log_open
// false) standard output and error go to /dev/null, so the reports are
// dropped; standard input goes there too unless it is a regular file (the
// lock a run hands over, which never blocks). False, with the streams as
// they were, when /dev/null cannot be opened. Never throws.
bool leave_callers_streams(bool log_open);

// Reports made while the run holds the installation's lock: from
// hold_reports on, the standard streams point at a file in memory, so that
// nothing the run (or a program it starts) writes then can wait on the log
// in the caller's folder, which the caller controls (a log whose inode the
// caller keeps busy would otherwise hold the run, and with it every other
// user's start, for as long as the caller likes). release_reports points
// the streams back where they were and writes what was kept to the log, in
// order. With open_log_later (a run that holds the lock from its start),
// release_reports first calls it to set up the log, which was never opened.
// A second hold_reports before the release keeps the first hold (and takes
// a given open_log_later). When the file in memory cannot be made, reports
// go where they went. Never throws.
void hold_reports(const std::function<bool()>& open_log_later = {});
void release_reports();
bool reports_held();

// printf-style line to the error stream (the log once it is set up).
void log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The common step lines.
void log_in_progress(const char* prefix);          // "%s in progress ...\n"
void log_done(const char* prefix);                 // "%s done.\n"
void log_exception(const char* prefix, std::int32_t code, std::int32_t sub_code);
void log_unknown_exception(const char* prefix);
// Inside a catch block: the line of log_exception for an sw_update::exception
// being handled, else the line of log_unknown_exception; then the line of
// log_exception_message.
void log_caught_exception(const char* prefix);
// Inside a catch block: the message of the exception being handled (for an
// sw_update::exception what failed, on what, and the system's reason) on a
// line of its own, "%s   %s\n" with the prefix; nothing for an exception
// that carries no message. It goes under the coded line, which stays as it
// is for those who read the codes.
void log_exception_message(const char* prefix);

// Flushes the error stream, then the output stream.
void flush_log();

// Runs one step in the common shape: "in progress", then body; body returning
// true logs "done." and gives true. An sw_update::exception or any other
// exception from body logs its error line and gives false, as does body
// returning false (body then writes its own reason).
bool run_step(const char* prefix, const std::function<bool()>& body);

#endif
