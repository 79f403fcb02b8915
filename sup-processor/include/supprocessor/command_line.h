// Command line of the update processor: the program's own name, the options
// that fill the run's record, the help and usage texts, and the check that
// the options suit the chosen run state.
#ifndef SUPPROCESSOR_COMMAND_LINE_H
#define SUPPROCESSOR_COMMAND_LINE_H

#include <cstdio>
#include <string>

struct sup_settings;

// settings.program_name = argv[0] after its last '/' or '\', at most 1023 bytes.
void store_program_name(int argc, char** argv, sup_settings& settings);

// What the command line asks for.
enum class command_request {
    run,      // a run state, with every required option given
    help,     // "--help": print the help and end with 0
    version,  // "--version": print the version and end with 0
    refused,  // an unknown word, an option without its value(s), a required
              // option missing or an id that is not a number: `problem`
              // says which; nothing may be changed then
};

// Fills settings from argv[1..]. Every run state needs the three folders,
// "--uid" and "--gid"; "--apply" takes two versions; "--watchdog",
// "--xterm" and "--no-user-check" are accepted and change nothing.
command_request read_parameters(int argc, char** argv, sup_settings& settings,
                                std::string& problem);

// A run started with raised rights works only on the installation this
// program was built for, for its caller: the client and system folders must
// be the built-in installation folder, the user folder an absolute path,
// and the ids the caller's own unless the caller is root. False with
// `problem` set otherwise.
bool suits_raised_run(const sup_settings& settings, std::string& problem);

// Sets up the log in the user folder (unless in_user_folder is false: the
// reports then stay on the streams the run was started with) and lists the
// parameters there. A run that keeps root leaves the streams its caller
// handed it first (leave_callers_streams): without the log its reports are
// dropped. False, with nothing listed, when it could not leave them: the
// run must not go on.
bool start_log(int argc, char** argv, const sup_settings& settings, bool in_user_folder = true);

// The same for a run that holds the installation's lock from its start (an
// apply run handed the lock): the log in the user folder is set up, with
// the caller's ids, only once the lock is let go, and everything reported
// until then is kept in memory (hold_reports). A run that keeps root
// leaves its caller's streams first; without the log its reports are
// dropped. False when it could not leave them.
bool start_log_after_lock(int argc, char** argv, const sup_settings& settings, bool in_user_folder = true);

// Trims one trailing '/' or '\' from each folder, then checks the folders,
// apply versions and ids the run state needs. True when they suit it, else
// false after logging why.
bool check_parameters(sup_settings& settings);

void print_usage(std::FILE* to, const std::string& program_name);
void print_help(std::FILE* to, const std::string& program_name);
void print_version(std::FILE* to, const std::string& program_name);

#endif
