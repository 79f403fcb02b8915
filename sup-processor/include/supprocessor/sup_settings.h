// The update processor's record of one run: built once from the command line
// by main and handed to every step that needs it (no step keeps one of its
// own), and the fixed file, folder and program names the processor works
// with.
#ifndef SUPPROCESSOR_SUP_SETTINGS_H
#define SUPPROCESSOR_SUP_SETTINGS_H

#include <supprocessor/user_session.h>

#include <cstdint>
#include <string>
#include <vector>

enum run_state : std::int32_t {
    NORMAL_RUN = 0,
    APPLY_RUN = 1,
    ROLLBACK_RUN = 2,
    USER_DEL_RUN = 3
};

// A user or group id of 65535 means "not given on the command line".
constexpr std::int32_t ID_NOT_GIVEN = 65535;

struct sup_settings {
    std::string program_name;
    std::string client_folder;
    std::string user_folder;
    std::string system_folder;
    std::string msg_program_path;
    ::run_state run_state = NORMAL_RUN;
    int no_user_check = 0;
    int user_delete_currentuser = 0;
    int xterm = 0;
    // "--recover": the rollback run only finishes what a journal records
    // (an interrupted update or restore) and does nothing else; without a
    // journal it ends at once. Any user may ask for that, since it only
    // brings back the version an administrator installed.
    int recover_only = 0;
    // "--retry-next-start": this start of the product has had its attempt
    // (the launcher gives it after its first run, and when an apply or
    // restore run started it); an update that failed before is not tried
    // again by this run.
    int retry_next_start = 0;
    std::string gid_text;
    std::int32_t gid = ID_NOT_GIVEN;
    std::string uid_text;
    std::int32_t uid = ID_NOT_GIVEN;
    std::string client_version;
    std::string system_version;
    std::string processed_client_version;
    std::string processed_system_version;
    std::vector<std::string> client_packages;
    std::vector<std::string> system_packages;
    std::int32_t plswait_pid = 0;
    // Set by the signature check when the engine did not accept the
    // packages with "valid": what it answered ("status 1", "status 5",
    // "killed by signal 9", "not run: ..."); empty otherwise.
    std::string signature_refusal;
    // Whose run this is and which rights it works with.
    user_session session;
};

// The user the run works for: the one named on the command line, which a
// raised run has checked to be its caller; else the session's.
inline uid_t run_user(const sup_settings& settings)
{
    return settings.uid >= 0 && settings.uid != ID_NOT_GIVEN ? static_cast<uid_t>(settings.uid)
                                                              : settings.session.uid;
}

// Fixed names; paths are joined with "/".
constexpr char CLIENT_VERSION_FILE[] = "quorlix-client.ver";
constexpr char SYSTEM_VERSION_FILE[] = "quorlix-system.ver";
constexpr char LOG_FILE_NAME[] = "quorlix-sup.log";
constexpr char UPDATES_FOLDER[] = "updates";
constexpr char BACKUP_FOLDER[] = "backup";
constexpr char TMP_FOLDER[] = "tmp";
constexpr char MAIL_PROGRAM[] = "quorlix-mail";
constexpr char MSG_PROGRAM_BUNDLE[] = "quorlix-msg.app/Contents/MacOS/";
constexpr char MSG_PROGRAM[] = "quorlix-msg";
constexpr char LAUNCHER_PROGRAM_BUNDLE[] = "quorlix-launcher.app/Contents/MacOS/";
constexpr char LAUNCHER_PROGRAM[] = "quorlix-launcher";
constexpr char GUI_PROGRAM[] = "quorlix-gui";
constexpr char CTL_PROGRAM[] = "quorlix-ctl";
constexpr char CONTROLLER_PROGRAM[] = "quorlix-controller";

#endif
