// The normal run of the update processor and its staging operation.
#include <supprocessor/normal_run.h>

#include <supprocessor/discovery.h>
#include <supprocessor/fault_points.h>
#include <supprocessor/install_checks.h>
#include <supprocessor/msg_program.h>
#include <supprocessor/popups.h>
#include <supprocessor/run_states.h>
#include <supprocessor/staging.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>

#include <swupdate/exception.h>
#include <swupdate/file_tools.h>

namespace {

const char* const P_MAIN = PREFIX_MAIN;
const char* const P_SUP = PREFIX_DO_CLIENT_SYSTEM_SUP;

// Removes whatever lies at path: a regular file as a file, anything else as
// a tree, passing every error on.
void remove_path(sw_update::file_tools& tools, const std::string& path)
{
    fault_point();
    if (tools.is_regular_file(path))
        tools.remove_file(path);
    else
        tools.remove_tree(path, 1);
}

// The top backup folders keep what earlier runs saved there; only a regular
// file in their place is replaced by a folder.
void prepare_backup_folder(sw_update::file_tools& tools, const std::string& path,
                           const char* label)
{
    fault_point();
    if (tools.exists(path)) {
        if (tools.is_regular_file(path)) {
            tools.remove_file(path);
            tools.make_directory(path);
        }
    } else {
        tools.make_directory(path);
    }
    log_printf("%s clean %s = %s done.\n", P_SUP, label, path.c_str());
}

// The current version's backup is always made afresh.
void renew_folder(sw_update::file_tools& tools, const std::string& path, const char* label)
{
    if (tools.exists(path))
        remove_path(tools, path);
    fault_point();
    tools.make_directory(path);
    log_printf("%s clean %s = %s done.\n", P_SUP, label, path.c_str());
}

// Ends a run whose installation does not match its version files.
int broken_installation()
{
    log_printf("%s Exit with code: %d\n", P_MAIN, -1);
    popup_informational(POPUP_INSTALLATION_CORRUPTED);
    flush_log();
    signal_controller_term();
    return -1;
}

bool installation_sound()
{
    const std::string& c = settings.client_folder;
    // Until the journal is gone the installation may be a mix of two
    // versions, whatever the checks below would say.
    if (journal_exists(c)) {
        log_printf("%s an interrupted update or restore is not finished.\n", P_MAIN);
        return false;
    }
    if (get_version(c + "/" + CLIENT_VERSION_FILE, settings.client_version,
                    PREFIX_GET_CLIENT_VERSION) != 1) {
        log_printf("%s Error retriving current client version.\n", P_MAIN);
        return false;
    }
    if (get_version(c + "/" + SYSTEM_VERSION_FILE, settings.system_version,
                    PREFIX_GET_SYSTEM_VERSION) != 1) {
        log_printf("%s Error retriving current system version.\n", P_MAIN);
        return false;
    }
    log_printf("%s current client version: '%s'\n", P_MAIN, settings.client_version.c_str());
    log_printf("%s current system version: '%s'\n", P_MAIN, settings.system_version.c_str());
    if (settings.client_version != settings.system_version) {
        log_printf("%s Error current system version.and curent client version are not in sync.\n",
                   P_MAIN);
        return false;
    }
    log_printf("%s current system version.and curent client version are in sync.\n", P_MAIN);
    if (check_component(c, c + "/" + CLIENT_VERSION_FILE, PREFIX_CHECK_CLIENT_COMPONENT) != 1) {
        log_printf("%s check quorlix client installation FAILED. \n", P_MAIN);
        return false;
    }
    log_printf("%s check quorlix client installation PASSED. \n", P_MAIN);
    if (check_component(settings.system_folder, c + "/" + SYSTEM_VERSION_FILE,
                        PREFIX_CHECK_SYSTEM_COMPONENT) != 1) {
        log_printf("%s check quorlix system installation FAILED. \n", P_MAIN);
        return false;
    }
    log_printf("%s check quorlix system installation PASSED. \n", P_MAIN);
    return true;
}

// After a failed staging nothing half-built may stay in C/tmp.
void clean_tmp_folder(sw_update::file_tools& tools)
{
    log_printf("%s clean the TMP folder ...\n", P_MAIN);
    const std::string tmp = settings.client_folder + "/" + TMP_FOLDER;
    try {
        if (tools.exists(tmp))
            remove_path(tools, tmp);
    } catch (...) {
        log_printf("%s clean the TMP folder failed !!!.\n", P_MAIN);
    }
    log_printf("%s clean the TMP folder done.\n", P_MAIN);
}

// What must hold before anything is stopped: the two processed versions
// agree, their staged trees are there and the saved copy of the processor
// that runs the copy-over exists. False, with the reason logged, otherwise.
bool ready_to_hand_over(sw_update::file_tools& tools)
{
    const std::string& c = settings.client_folder;
    const std::string& pcv = settings.processed_client_version;
    if (pcv.empty() || pcv != settings.processed_system_version) {
        log_printf("%s processed client version '%s' and system version '%s' differ.\n", P_MAIN,
                   pcv.c_str(), settings.processed_system_version.c_str());
        return false;
    }
    for (const std::string& tree :
         {c + "/" + TMP_FOLDER + "/client/" + pcv, c + "/" + TMP_FOLDER + "/system/" + pcv}) {
        if (!tools.exists(tree) || !tools.is_directory(tree)) {
            log_printf("%s staged tree '%s' is missing.\n", P_MAIN, tree.c_str());
            return false;
        }
    }
    const std::string program = apply_run_program();
    if (!tools.exists(program) || !tools.is_regular_file(program)) {
        log_printf("%s saved copy '%s' is missing.\n", P_MAIN, program.c_str());
        return false;
    }
    return true;
}

// Returns false when the hand-over was refused; the product then keeps
// running as it is.
bool hand_over(sw_update::file_tools& tools)
{
    popup_plswait_kill();
    bool ready = false;
    try {
        ready = ready_to_hand_over(tools);
    } catch (...) {
        log_caught_exception(P_MAIN);
    }
    if (!ready) {
        log_printf("%s the apply is not started; nothing was stopped.\n", P_MAIN);
        return false;
    }
    log_printf("%s the SUP was successfully processed. do the apply ...\n", P_MAIN);
    fault_point();
    kill_process(CTL_PROGRAM);
    fault_point();
    kill_process(LAUNCHER_PROGRAM);
    const std::string program = apply_run_program();
    log_printf("%s launch the app '%s'\n", P_MAIN, program.c_str());
    const std::vector<std::string> arguments = apply_run_arguments();
    flush_log();
    fault_point();
    tools.launch_process(program, arguments, 1);
    log_printf("DONE !!!!!!!\n");
    flush_log();
    return true;
}

} // namespace

std::string apply_run_program()
{
    return settings.client_folder + "/" + BACKUP_FOLDER + "/client/" + settings.client_version +
           "/" + settings.program_name;
}

std::vector<std::string> apply_run_arguments()
{
    return {"--client-folder", settings.client_folder,
            "--user-folder",   settings.user_folder,
            "--system-folder", settings.system_folder,
            "--uid",           settings.uid_text,
            "--gid",           settings.gid_text,
            "--apply",         settings.processed_client_version,
            settings.processed_system_version};
}

int do_client_system_sup()
{
    log_printf("%s in progress...\n", P_SUP);
    try {
        const std::string& c = settings.client_folder;
        const std::string& s = settings.system_folder;
        const std::string& cv = settings.client_version;
        const std::string& sv = settings.system_version;
        const std::string backup = c + "/" + BACKUP_FOLDER;
        const std::string client_backup = backup + "/client";
        const std::string system_backup = backup + "/system";
        const std::string current_client_backup = client_backup + "/" + cv;
        const std::string current_system_backup = system_backup + "/" + sv;
        const std::string tmp = c + "/" + TMP_FOLDER;
        const std::string client_tmp = tmp + "/client";
        const std::string system_tmp = tmp + "/system";
        const std::string current_client_tmp = client_tmp + "/" + cv;
        const std::string current_system_tmp = system_tmp + "/" + sv;
        log_printf("%s ADMIN_BACKUP_FOLDER           = %s \n", P_SUP, backup.c_str());
        log_printf("%s CLIENT_BACKUP_FOLDER          = %s \n", P_SUP, client_backup.c_str());
        log_printf("%s SYSTEM_BACKUP_FOLDER          = %s \n", P_SUP, system_backup.c_str());
        log_printf("%s CURRENT_CLIENT_BACKUP_FOLDER  = %s \n", P_SUP, current_client_backup.c_str());
        log_printf("%s CURRENT_SYSTEM_BACKUP_FOLDER  = %s \n", P_SUP, current_system_backup.c_str());
        log_printf("%s ADMIN_TMP_FOLDER              = %s \n", P_SUP, tmp.c_str());
        log_printf("%s CLIENT_TMP_FOLDER             = %s \n", P_SUP, client_tmp.c_str());
        log_printf("%s SYSTEM_TMP_FOLDER             = %s \n", P_SUP, system_tmp.c_str());
        log_printf("%s CURRENT_CLIENT_TMP_FOLDER     = %s \n", P_SUP, current_client_tmp.c_str());
        log_printf("%s CURRENT_SYSTEM_TMP_FOLDER     = %s \n", P_SUP, current_system_tmp.c_str());
        sw_update::file_tools tools;

        prepare_backup_folder(tools, backup, "ADMIN_BACKUP_FOLDER");
        prepare_backup_folder(tools, client_backup, "CLIENT_BACKUP_FOLDER");
        prepare_backup_folder(tools, system_backup, "SYSTEM_BACKUP_FOLDER");
        renew_folder(tools, current_client_backup, "CURRENT_CLIENT_BACKUP_FOLDER");
        renew_folder(tools, current_system_backup, "CURRENT_SYSTEM_BACKUP_FOLDER");

        fault_point();
        const int client_backed_up = copy_component(c, current_client_backup, c,
                                                    CLIENT_VERSION_FILE, PREFIX_DO_CLIENT_BACKUP);
        fault_point();
        const int system_backed_up = copy_component(s, current_system_backup, c,
                                                    SYSTEM_VERSION_FILE, PREFIX_DO_SYSTEM_BACKUP);
        if (client_backed_up != 1 || system_backed_up != 1) {
            log_printf("%s error makeing the backup ... SUP process interupted.\n", P_SUP);
            return 0;
        }
        fault_point();
        tools.copy_file(c + "/" + CLIENT_VERSION_FILE,
                        current_client_backup + "/" + CLIENT_VERSION_FILE);
        tools.copy_file(c + "/" + SYSTEM_VERSION_FILE,
                        current_system_backup + "/" + SYSTEM_VERSION_FILE);

        if (tools.exists(tmp))
            remove_path(tools, tmp);
        for (const std::string* folder :
             {&tmp, &client_tmp, &system_tmp, &current_client_tmp, &current_system_tmp}) {
            fault_point();
            tools.make_directory(*folder);
        }

        fault_point();
        const int client_copied = copy_component(c, current_client_tmp, c, CLIENT_VERSION_FILE,
                                                 PREFIX_DO_CLIENT_TMP);
        fault_point();
        const int system_copied = copy_component(s, current_system_tmp, c, SYSTEM_VERSION_FILE,
                                                 PREFIX_DO_SYSTEM_TMP);
        if (client_copied != 1 || system_copied != 1) {
            log_printf("%s error copy to tmp ... SUP process interupted.\n", P_SUP);
            return 0;
        }
        fault_point();
        tools.copy_file(c + "/" + CLIENT_VERSION_FILE,
                        current_client_tmp + "/" + CLIENT_VERSION_FILE);
        tools.copy_file(c + "/" + SYSTEM_VERSION_FILE,
                        current_system_tmp + "/" + SYSTEM_VERSION_FILE);

        const std::string updates = c + "/" + UPDATES_FOLDER;
        fault_point();
        const int client_processed =
            process_component(settings.client_packages, updates, client_tmp, cv,
                              settings.processed_client_version, PREFIX_PROCESS_CLIENT_COMPONENT);
        fault_point();
        const int system_processed =
            process_component(settings.system_packages, updates, system_tmp, sv,
                              settings.processed_system_version, PREFIX_PROCESS_SYSTEM_COMPONENT);
        if (client_processed != 1 || system_processed != 1) {
            log_printf("%s error processing patches ... SUP process interupted.\n", P_SUP);
            return 0;
        }

        const std::string& pcv = settings.processed_client_version;
        const std::string& psv = settings.processed_system_version;
        const std::string new_client = client_tmp + "/" + pcv;
        if (check_component(new_client, new_client + "/" + CLIENT_VERSION_FILE,
                            PREFIX_CHECK_CLIENT_COMPONENT) != 1) {
            log_printf("%s error checking processed component: %s\n", P_SUP, pcv.c_str());
            return 0;
        }
        // The new system tree is judged by the system version file that the
        // new client tree carries: that is the file the apply run copies by.
        if (check_component(system_tmp + "/" + psv, new_client + "/" + SYSTEM_VERSION_FILE,
                            PREFIX_CHECK_SYSTEM_COMPONENT) != 1) {
            log_printf("%s error checking processed component: %s\n", P_SUP, psv.c_str());
            return 0;
        }

        for (const std::string& name : settings.client_packages) {
            fault_point();
            tools.remove_file(updates + "/" + name);
        }
        for (const std::string& name : settings.system_packages) {
            fault_point();
            tools.remove_file(updates + "/" + name);
        }

        log_done(P_SUP);
        return 1;
    } catch (...) {
        log_caught_exception(P_SUP);
    }
    return 0;
}

int normal_run(sw_update::file_tools& tools)
{
    arm_fault_points("normal");
    settings.msg_program_path = msg_program_path_in(settings.client_folder);

    if (!installation_sound())
        return broken_installation();

    if (search_client_sys_updates() != 1) {
        log_printf("%s sytem&client SUPs are _NOT_ available ...\n", P_MAIN);
    } else {
        log_printf("%s sytem&client SUPs are available ...\n", P_MAIN);
        if (!tools.has_sup_rights(settings.client_folder)) {
            log_printf("%s The user doesn't have SUP rights ...\n", P_MAIN);
            popup_informational(std::string(POPUP_NEED_ADMIN_RIGHTS) + settings.client_version);
        } else {
            log_printf("%s The user has SUP rights ...\n", P_MAIN);
            popup_plswait(std::string(POPUP_PROCESSING_UPDATES) + "\\n" +
                          POPUP_NO_MAIL_DURING_UPDATE);
            if (do_client_system_sup() != 1) {
                popup_plswait_kill();
                clean_tmp_folder(tools);
                popup_informational(std::string(POPUP_UPDATE_FAILED) + settings.client_version);
            } else if (!hand_over(tools)) {
                // The staged trees stay for a look; the next staging
                // replaces them.
                popup_informational(std::string(POPUP_UPDATE_FAILED) + settings.client_version);
            }
        }
    }

    flush_log();
    signal_controller_hup();
    return 0;
}
