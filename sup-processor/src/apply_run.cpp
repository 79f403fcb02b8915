// The apply run of the update processor: the copy-over of the staged trees.
#include <supprocessor/apply_run.h>

#include <supprocessor/fault_points.h>
#include <supprocessor/install_checks.h>
#include <supprocessor/msg_program.h>
#include <supprocessor/popups.h>
#include <supprocessor/rollback.h>
#include <supprocessor/run_states.h>
#include <supprocessor/staging.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>
#include <supprocessor/user_ids.h>

#include <swupdate/exception.h>
#include <swupdate/file_tools.h>

namespace {

const char* const P_MAIN = PREFIX_MAIN;
const char* const P_APPLY = PREFIX_DO_CLIENT_SYSTEM_APPLY;
const char PREFIX_COPY_NEW_SYSTEM_COMPONENT[] = "[ copy new system component ] ";
const char PREFIX_COPY_NEW_CLIENT_COMPONENT[] = "[ copy new client component ] ";

// The message program of the run is the one saved with the current client
// version; while that version is unknown, the installed one stands in.
void set_msg_program()
{
    const std::string& c = settings.client_folder;
    if (settings.client_version.empty())
        settings.msg_program_path = msg_program_path_in(c);
    else
        settings.msg_program_path =
            msg_program_path_in(c + "/" + BACKUP_FOLDER + "/client/" + settings.client_version);
}

void report_unsound(const char* reason)
{
    log_printf("%s %s\n", P_MAIN, reason);
    log_printf("%s Exit with code: %d\n", P_MAIN, -1);
    popup_informational(POPUP_INSTALLATION_CORRUPTED);
}

// Reads both installed versions; false when either is unreadable or they
// differ, after telling the user.
bool versions_good()
{
    const std::string& c = settings.client_folder;
    bool good = true;
    set_msg_program();
    if (get_version(c + "/" + CLIENT_VERSION_FILE, settings.client_version,
                    PREFIX_GET_CLIENT_VERSION) != 1) {
        report_unsound("Error retriving current client version.");
        good = false;
    }
    set_msg_program();
    if (get_version(c + "/" + SYSTEM_VERSION_FILE, settings.system_version,
                    PREFIX_GET_SYSTEM_VERSION) != 1) {
        report_unsound("Error retriving current system version.");
        good = false;
    }
    log_printf("%s current client version: '%s'\n", P_MAIN, settings.client_version.c_str());
    log_printf("%s current system version: '%s'\n", P_MAIN, settings.system_version.c_str());
    if (settings.client_version != settings.system_version) {
        report_unsound(
            "Error current system version.and curent client version are not in sync.");
        return false;
    }
    log_printf("%s current system version.and curent client version are in sync.\n", P_MAIN);
    return good;
}

void launch_launcher(sw_update::file_tools& tools)
{
    tools.change_directory(settings.client_folder);
    const std::string launcher = launcher_program_path();
    log_printf("%s (--apply) Launch the app '%s'\n", P_MAIN, launcher.c_str());
    flush_log();
    drop_to_user_ids(settings.uid, settings.gid);
    tools.launch_process(launcher, {"-registry"}, 1);
    log_printf("DONE\n");
    flush_log();
}

} // namespace

std::string launcher_program_path()
{
    return settings.client_folder + "/" + LAUNCHER_PROGRAM_BUNDLE + LAUNCHER_PROGRAM;
}

int do_client_system_apply()
{
    log_in_progress(P_APPLY);
    try {
        const std::string& c = settings.client_folder;
        const std::string& s = settings.system_folder;
        const std::string old_client_versionfile = c + "/" + CLIENT_VERSION_FILE;
        const std::string new_client = c + "/" + TMP_FOLDER + "/client/" +
                                       settings.processed_client_version;
        const std::string new_client_versionfile = new_client + "/" + CLIENT_VERSION_FILE;
        const std::string old_system_versionfile = c + "/" + SYSTEM_VERSION_FILE;
        const std::string new_system = c + "/" + TMP_FOLDER + "/system/" +
                                       settings.processed_system_version;
        const std::string new_system_versionfile = new_system + "/" + SYSTEM_VERSION_FILE;
        log_printf("%s old_client_folder       = %s\n", P_APPLY, c.c_str());
        log_printf("%s old_client_versionfile  = %s\n", P_APPLY, old_client_versionfile.c_str());
        log_printf("%s new_client_folder       = %s\n", P_APPLY, new_client.c_str());
        log_printf("%s new_client_versionfile  = %s\n", P_APPLY, new_client_versionfile.c_str());
        log_printf("%s old_system_folder       = %s\n", P_APPLY, s.c_str());
        log_printf("%s old_system_versionfile  = %s\n", P_APPLY, old_system_versionfile.c_str());
        log_printf("%s new_system_folder       = %s\n", P_APPLY, new_system.c_str());
        log_printf("%s new_system_versionfile  = %s\n", P_APPLY, new_system_versionfile.c_str());

        const int client_staged =
            check_component(new_client, new_client_versionfile, PREFIX_CHECK_NEW_CLIENT_COMPONENT);
        const int system_staged =
            check_component(new_system, new_system_versionfile, PREFIX_CHECK_NEW_SYSTEM_COMPONENT);
        if (client_staged != 1 || system_staged != 1) {
            log_printf("%s error: checking processed ('ready to apply' quorlix components)\n",
                       P_APPLY);
            return 0;
        }

        // The backup of the installed version is the way back from any
        // step that follows; without an intact one nothing is changed.
        const std::string client_backup =
            c + "/" + BACKUP_FOLDER + "/client/" + settings.client_version;
        const std::string system_backup =
            c + "/" + BACKUP_FOLDER + "/system/" + settings.system_version;
        if (check_component(client_backup, client_backup + "/" + CLIENT_VERSION_FILE,
                            PREFIX_CHECK_BK_CLIENT_COMPONENT) != 1 ||
            check_component(system_backup, client_backup + "/" + SYSTEM_VERSION_FILE,
                            PREFIX_CHECK_BK_SYSTEM_COMPONENT) != 1) {
            log_printf("%s error: no intact backup of the installed version\n", P_APPLY);
            return 0;
        }

        // The new system tree goes in by the system version file of the new
        // client tree, the one the normal run checked it against.
        const installed_version to = {new_client, new_system,
                                      read_whole_file(new_client_versionfile),
                                      read_whole_file(new_client + "/" + SYSTEM_VERSION_FILE)};
        const installed_version from = {client_backup, system_backup,
                                        read_whole_file(client_backup + "/" + CLIENT_VERSION_FILE),
                                        read_whole_file(client_backup + "/" + SYSTEM_VERSION_FILE)};
        try {
            write_journal(c, {settings.client_version, to.client_list, to.system_list});
            log_printf("%s in progress ...\n", PREFIX_COPY_NEW_SYSTEM_COMPONENT);
            log_printf("%s in progress ...\n", PREFIX_COPY_NEW_CLIENT_COMPONENT);
            switch_installation(c, s, to, from);
            log_printf("%s done.\n", PREFIX_COPY_NEW_SYSTEM_COMPONENT);
            log_printf("%s done.\n", PREFIX_COPY_NEW_CLIENT_COMPONENT);
        } catch (const sw_update::exception& e) {
            log_exception(P_APPLY, e.get_code(), e.get_sub_code());
            log_printf("%s error: copying processed ('ready to apply' quorlix components)\n",
                       P_APPLY);
            return 0;
        }

        const int client_applied = check_component(c, old_client_versionfile,
                                                   PREFIX_CHECK_NEW_CLIENT_COMPONENT);
        const int system_applied = check_component(s, old_system_versionfile,
                                                   PREFIX_CHECK_NEW_SYSTEM_COMPONENT);
        if (client_applied != 1 || system_applied != 1) {
            log_printf("%s error: checking applied quorlix components\n", P_APPLY);
            return 0;
        }
        remove_journal(c);
        log_done(P_APPLY);
        return 1;
    } catch (...) {
        log_caught_exception(P_APPLY);
    }
    return 0;
}

int apply_run(sw_update::file_tools& tools)
{
    arm_fault_points("apply");
    if (versions_good()) {
        log_printf("%s pls wait ... copy over ...\n", P_MAIN);
        popup_plswait(std::string(POPUP_APPLYING_UPDATES) + settings.processed_client_version +
                      "\\n" + POPUP_NO_MAIL_DURING_UPDATE);
        if (do_client_system_apply() != 1) {
            popup_plswait_kill();
            log_printf("%s copy over ...FAILED !!!\n", P_MAIN);
            flush_log();
            // The installed version comes back from its backup, and the
            // product is started again; only when that fails too is the
            // user left with a notice (the journal stays, and the next
            // start of the launcher tries the restore again).
            if (recover_installation() != 1) {
                popup_informational(POPUP_RESTORE_CORRUPTED);
                flush_log();
                return -1;
            }
            popup_informational(std::string(POPUP_UPDATE_FAILED) + settings.client_version);
            launch_launcher(tools);
            return -1;
        }
        flush_log();
        popup_plswait_kill();
        log_printf("%s copy over ...successfully completed !!!\n", P_MAIN);
        flush_log();
    }
    launch_launcher(tools);
    return 0;
}
