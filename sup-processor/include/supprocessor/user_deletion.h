// The user-deletion run: stops the product, finds the user's emergency
// revocation request files ("*.ers" in the user folder), asks the user through
// the message program, and then does nothing, has the mail engine send the
// requests and removes the user folder, or only removes the user folder.
//
// main calls user_del_run::kill_all once and user_del_run::run while it
// asks to run again (both declared in run_states.h). No operation here throws: each
// catches everything, logs its own text and goes on as its comment says.
#ifndef SUPPROCESSOR_USER_DELETION_H
#define SUPPROCESSOR_USER_DELETION_H

#include <supprocessor/run_states.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sw_update {
class file_tools_interface;
}

namespace user_del_run {

// A request file younger than this many seconds blocks the revocation.
constexpr std::int64_t REQUEST_MIN_AGE_SECONDS = 7200;

// Whether name is a request-file name: it has a '.' and the text after the
// last one is exactly "ers".
bool is_request_file_name(const std::string& name);

// The name without its ".ers".
std::string display_name(const std::string& request_file_name);

// kill_all with the given tools: stops "quorlix-gui", "quorlix-ctl",
// "quorlix-launcher", "quorlix-mail" and "quorlix-msg" in this order, with
// the user folder handed to the library's stop (which writes nothing there).
// The first failure ends the stops.
void kill_all(const sup_settings& settings, sw_update::file_tools_interface& tools);

// Appends the request files among the user folder's regular files, in
// listing order, and their display names. After an exception the lists keep
// what was appended so far.
void detect_ers_files(const sup_settings& settings, std::vector<std::string>& request_files,
                      std::vector<std::string>& display_names);

// Asks the user through the message program ("-u" list "-r" "100") and
// returns its exit status minus 100: 0 delete nothing, 1 revoke and delete,
// 2 delete only; anything else is a failure. -1 when the program cannot be
// started.
int ask_user(const sup_settings& settings, const std::vector<std::string>& display_names);

// True when every request file was last modified at least
// REQUEST_MIN_AGE_SECONDS before now (an empty list gives true); false when
// one is younger or a time cannot be read.
bool old_enough(const sup_settings& settings, const std::vector<std::string>& request_files);
// The same against the given time in seconds since the epoch.
bool old_enough(const sup_settings& settings, const std::vector<std::string>& request_files,
                std::int64_t now);

// Has the mail engine send each request ("-c" user_folder/quorlix.conf "-S"
// user_folder/file), offering a retry for each one that fails. Returns 0 when
// every request was sent (also when there are none), else -1; -1 without
// running the engine when the configuration file is missing.
int call_quorlix_mail(sup_settings& settings, const std::vector<std::string>& request_files,
                      const std::vector<std::string>& display_names);

// Whether the run writes nothing into the user folder: a link in its place
// (to /tmp, to another user's folder, wherever), or a folder owned by
// anyone but the user the run works as. Such a folder gets no log (the
// reports go to the streams the run was started with), gives no request
// files and is not removed; a link in its place loses only itself. A
// missing folder is not refused here: the run judges it invalid.
bool user_folder_refused(const std::string& folder);

// Removes the user folder with everything in it, as far as it can. When the
// user folder is itself a symbolic link, only the link is removed; links
// inside it are removed as links, nothing they point to is touched. A
// folder of another owner stays as it is.
void delete_dot_quorlix(const sup_settings& settings);

} // namespace user_del_run

#endif
