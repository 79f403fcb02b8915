// The normal run of the update processor and its staging operation.
#include <supprocessor/normal_run.h>

#include <supprocessor/discovery.h>
#include <supprocessor/disk_space.h>
#include <supprocessor/fault_points.h>
#include <supprocessor/install_checks.h>
#include <supprocessor/installation_lock.h>
#include <supprocessor/msg_program.h>
#include <supprocessor/own_tree.h>
#include <supprocessor/package_names.h>
#include <supprocessor/popups.h>
#include <supprocessor/run_states.h>
#include <supprocessor/staging.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>
#include <supprocessor/update_attempts.h>

#include <platformprocess/process.h>
#include <quorlix/build_config.h>
#include <swupdate/exception.h>
#include <swupdate/file_tools.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char* const P_MAIN = PREFIX_MAIN;
const char* const P_SUP = PREFIX_DO_CLIENT_SYSTEM_SUP;

// The folders of the staging, in the order they are logged.
struct staging_folders {
    std::string backup;
    std::string client_backup;
    std::string system_backup;
    std::string current_client_backup;
    std::string current_system_backup;
    std::string tmp;
    std::string client_tmp;
    std::string system_tmp;
    std::string current_client_tmp;
    std::string current_system_tmp;
};

staging_folders staging_folders_of(const sup_settings& settings)
{
    staging_folders f;
    f.backup = settings.client_folder + "/" + BACKUP_FOLDER;
    f.client_backup = f.backup + "/client";
    f.system_backup = f.backup + "/system";
    f.current_client_backup = f.client_backup + "/" + settings.client_version;
    f.current_system_backup = f.system_backup + "/" + settings.system_version;
    f.tmp = settings.client_folder + "/" + TMP_FOLDER;
    f.client_tmp = f.tmp + "/client";
    f.system_tmp = f.tmp + "/system";
    f.current_client_tmp = f.client_tmp + "/" + settings.client_version;
    f.current_system_tmp = f.system_tmp + "/" + settings.system_version;
    return f;
}

void log_staging_folders(const staging_folders& f)
{
    log_printf("%s ADMIN_BACKUP_FOLDER           = %s \n", P_SUP, f.backup.c_str());
    log_printf("%s CLIENT_BACKUP_FOLDER          = %s \n", P_SUP, f.client_backup.c_str());
    log_printf("%s SYSTEM_BACKUP_FOLDER          = %s \n", P_SUP, f.system_backup.c_str());
    log_printf("%s CURRENT_CLIENT_BACKUP_FOLDER  = %s \n", P_SUP, f.current_client_backup.c_str());
    log_printf("%s CURRENT_SYSTEM_BACKUP_FOLDER  = %s \n", P_SUP, f.current_system_backup.c_str());
    log_printf("%s ADMIN_TMP_FOLDER              = %s \n", P_SUP, f.tmp.c_str());
    log_printf("%s CLIENT_TMP_FOLDER             = %s \n", P_SUP, f.client_tmp.c_str());
    log_printf("%s SYSTEM_TMP_FOLDER             = %s \n", P_SUP, f.system_tmp.c_str());
    log_printf("%s CURRENT_CLIENT_TMP_FOLDER     = %s \n", P_SUP, f.current_client_tmp.c_str());
    log_printf("%s CURRENT_SYSTEM_TMP_FOLDER     = %s \n", P_SUP, f.current_system_tmp.c_str());
}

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

// C/backup and C/tmp hold set-user-id copies of this program when root owns
// the installation: old ones must not stay within reach of users who could
// not become root anyway. A run working as root gives them to root and the
// administrators' group, mode 0750 (0700 without such a group).
void restrict_to_administrators(const std::string& path)
{
    if (::geteuid() != 0)
        return;
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    const bool admin_group = ::getgrnam_r(quorlix::build::admin_group, &entry, buffer.data(),
                                          buffer.size(), &found) == 0 &&
                             found != nullptr;
    if (::lchown(path.c_str(), 0, admin_group ? found->gr_gid : 0) != 0)
        SW_UPDATE_THROW(sw_update::error_chown_failed, errno);
    if (::chmod(path.c_str(), admin_group ? 0750 : 0700) != 0)
        SW_UPDATE_THROW(sw_update::error_chmod_failed, errno);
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

void prepare_backup_folders(sw_update::file_tools& tools, const staging_folders& f)
{
    prepare_backup_folder(tools, f.backup, "ADMIN_BACKUP_FOLDER");
    restrict_to_administrators(f.backup);
    prepare_backup_folder(tools, f.client_backup, "CLIENT_BACKUP_FOLDER");
    prepare_backup_folder(tools, f.system_backup, "SYSTEM_BACKUP_FOLDER");
    renew_folder(tools, f.current_client_backup, "CURRENT_CLIENT_BACKUP_FOLDER");
    renew_folder(tools, f.current_system_backup, "CURRENT_SYSTEM_BACKUP_FOLDER");
}

// Copies both installed components and their version files into the given
// folders (the backup, or the working copies); both copies are attempted
// whatever the first gave, and `failure` is logged when one failed.
bool copy_installed_components(const sup_settings& settings, sw_update::file_tools& tools,
                               const std::string& client_target,
                               const std::string& system_target, const char* client_prefix,
                               const char* system_prefix, const char* failure)
{
    const std::string& c = settings.client_folder;
    fault_point();
    const bool client_copied =
        copy_component(c, client_target, c, CLIENT_VERSION_FILE, client_prefix);
    fault_point();
    const bool system_copied = copy_component(settings.system_folder, system_target, c,
                                              SYSTEM_VERSION_FILE, system_prefix);
    if (!client_copied || !system_copied) {
        log_printf(failure, P_SUP);
        return false;
    }
    fault_point();
    tools.copy_file(c + "/" + CLIENT_VERSION_FILE, client_target + "/" + CLIENT_VERSION_FILE);
    tools.copy_file(c + "/" + SYSTEM_VERSION_FILE, system_target + "/" + SYSTEM_VERSION_FILE);
    return true;
}

// C/tmp is made afresh, with the current version's folder of each component.
void prepare_staging_folders(sw_update::file_tools& tools, const staging_folders& f)
{
    if (tools.exists(f.tmp))
        remove_path(tools, f.tmp);
    for (const std::string* folder :
         {&f.tmp, &f.client_tmp, &f.system_tmp, &f.current_client_tmp, &f.current_system_tmp}) {
        fault_point();
        tools.make_directory(*folder);
    }
    restrict_to_administrators(f.tmp);
}

// Applies each component's packages to its working copy; both chains are
// attempted whatever the first gave.
bool build_new_versions(sup_settings& settings, const staging_folders& f)
{
    const std::string updates = settings.client_folder + "/" + UPDATES_FOLDER;
    fault_point();
    const bool client_processed =
        process_component(settings.client_packages, updates, f.client_tmp,
                          settings.client_version, settings.processed_client_version,
                          PREFIX_PROCESS_CLIENT_COMPONENT);
    fault_point();
    const bool system_processed =
        process_component(settings.system_packages, updates, f.system_tmp,
                          settings.system_version, settings.processed_system_version,
                          PREFIX_PROCESS_SYSTEM_COMPONENT);
    if (!client_processed || !system_processed) {
        log_printf("%s error processing patches ... SUP process interupted.\n", P_SUP);
        return false;
    }
    return true;
}

bool check_new_versions(const sup_settings& settings, const staging_folders& f)
{
    const std::string& pcv = settings.processed_client_version;
    const std::string& psv = settings.processed_system_version;
    const std::string new_client = f.client_tmp + "/" + pcv;
    if (!check_component(new_client, new_client + "/" + CLIENT_VERSION_FILE,
                         PREFIX_CHECK_CLIENT_COMPONENT)) {
        log_printf("%s error checking processed component: %s\n", P_SUP, pcv.c_str());
        return false;
    }
    // The new system tree is judged by the system version file that the
    // new client tree carries: that is the file the apply run copies by.
    if (!check_component(f.system_tmp + "/" + psv, new_client + "/" + SYSTEM_VERSION_FILE,
                         PREFIX_CHECK_SYSTEM_COMPONENT)) {
        log_printf("%s error checking processed component: %s\n", P_SUP, psv.c_str());
        return false;
    }
    return true;
}

// Whether the disk holds what the staging makes; when it does not, the
// user is told how much room is missing and nothing is changed.
bool room_for_staging(const sup_settings& settings, deferred_notices& later)
{
    staging_room room;
    try {
        room = staging_room_for(settings);
    } catch (...) {
        log_caught_exception(P_MAIN);
        later.texts.push_back(std::string(POPUP_UPDATE_FAILED) + settings.client_version);
        return false;
    }
    const std::uint64_t mb = 1u << 20;
    log_printf("%s disk space for the update: %llu MB needed, %llu MB free.\n", P_MAIN,
               static_cast<unsigned long long>((room.needed + mb - 1) / mb),
               static_cast<unsigned long long>(room.available / mb));
    if (room.enough())
        return true;
    const unsigned long long missing = (room.needed - room.available + mb - 1) / mb;
    log_printf("%s not enough disk space for the update; nothing was changed.\n", P_MAIN);
    later.texts.push_back(std::string(POPUP_NO_DISK_SPACE) + std::to_string(missing) +
                          POPUP_NO_DISK_SPACE_WHERE + settings.client_folder +
                          POPUP_NO_DISK_SPACE_END + settings.client_version);
    return false;
}

// Ends a run whose installation does not match its version files.
run_outcome broken_installation(const sup_settings& settings)
{
    log_printf("%s Exit with code: %d\n", P_MAIN, -1);
    popup_informational(settings, POPUP_INSTALLATION_CORRUPTED);
    flush_log();
    signal_controller_term(settings);
    return run_outcome::installation_broken;
}

bool installation_sound(sup_settings& settings)
{
    const std::string& c = settings.client_folder;
    // Until the journal is gone the installation may be a mix of two
    // versions, whatever the checks below would say.
    if (journal_exists(c)) {
        log_printf("%s an interrupted update or restore is not finished.\n", P_MAIN);
        return false;
    }
    if (!get_version(c + "/" + CLIENT_VERSION_FILE, settings.client_version,
                     PREFIX_GET_CLIENT_VERSION)) {
        log_printf("%s Error retriving current client version.\n", P_MAIN);
        return false;
    }
    if (!get_version(c + "/" + SYSTEM_VERSION_FILE, settings.system_version,
                     PREFIX_GET_SYSTEM_VERSION)) {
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
    return installation_passes_checks(settings, P_MAIN, PREFIX_CHECK_CLIENT_COMPONENT,
                                      PREFIX_CHECK_SYSTEM_COMPONENT);
}

// After a failed staging nothing half-built may stay in C/tmp.
void clean_tmp_folder(const sup_settings& settings, sw_update::file_tools& tools)
{
    log_printf("%s clean the TMP folder ...\n", P_MAIN);
    const std::string tmp = settings.client_folder + "/" + TMP_FOLDER;
    try {
        if (tools.exists(tmp))
            remove_path(tools, tmp);
    } catch (...) {
        log_printf("%s clean the TMP folder failed !!!.\n", P_MAIN);
        log_exception_message(P_MAIN);
    }
    log_printf("%s clean the TMP folder done.\n", P_MAIN);
}

// What must hold before anything is stopped: the two processed versions
// agree, their staged trees are there and the saved copy of the processor
// that runs the copy-over exists. False, with the reason logged, otherwise.
bool ready_to_hand_over(const sup_settings& settings, sw_update::file_tools& tools)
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
    const std::string program = apply_run_program(settings);
    if (!tools.exists(program) || !tools.is_regular_file(program)) {
        log_printf("%s saved copy '%s' is missing.\n", P_MAIN, program.c_str());
        return false;
    }
    return true;
}

// The saved copy runs the copy-over on its own, without being waited for.
// A run that keeps root starts it as root with the caller's environment
// handed on: it is started raised itself, so it checks its caller again and
// takes the clean state again, and its pop-ups and the launcher it starts
// need the caller's display. Any other run starts it through the library.
void start_apply_run(const sup_settings& settings, sw_update::file_tools& tools,
                     const std::string& program, const std::vector<std::string>& arguments)
{
    if (!settings.session.keeps_root) {
        tools.launch_process(program, arguments);
        return;
    }
    log_printf("launch non blocking process ... %s \n", program.c_str());
    if (!tools.exists(program) || !tools.is_regular_file(program))
        SW_UPDATE_THROW(sw_update::error_no_such_path, ENOENT);
    platformprocess::spawn_options options;
    options.environment = settings.session.environment;
    flush_log();
    try {
        platformprocess::spawn(program, arguments, options);
    } catch (const platformprocess::process_error& e) {
        log_printf("%s\n", e.what());
        SW_UPDATE_THROW(sw_update::error_fork_failed, 0);
    }
    log_printf("launch non blocking process ( parent ) success !!!\n");
}

// Returns false when the hand-over was refused; the product then keeps
// running as it is.
bool hand_over(sup_settings& settings, sw_update::file_tools& tools,
               const installation_lock& lock)
{
    popup_plswait_kill(settings);
    bool ready = false;
    try {
        ready = ready_to_hand_over(settings, tools);
    } catch (...) {
        log_caught_exception(P_MAIN);
    }
    if (!ready) {
        log_printf("%s the apply is not started; nothing was stopped.\n", P_MAIN);
        return false;
    }
    log_printf("%s the SUP was successfully processed. do the apply ...\n", P_MAIN);
    fault_point();
    kill_process(settings, CTL_PROGRAM);
    fault_point();
    kill_process(settings, LAUNCHER_PROGRAM);
    const std::string program = apply_run_program(settings);
    log_printf("%s launch the app '%s'\n", P_MAIN, program.c_str());
    const std::vector<std::string> arguments = apply_run_arguments(settings);
    flush_log();
    fault_point();
    lock.hand_to_next_run();
    start_apply_run(settings, tools, program, arguments);
    log_printf("DONE !!!!!!!\n");
    flush_log();
    return true;
}

// Versions are six or more digits: the longer text is the later version.
bool version_not_after(const std::string& version, const std::string& installed)
{
    return version.size() != installed.size() ? version.size() < installed.size()
                                              : version <= installed;
}

// A count left by earlier runs. Once its version is in place it has served
// and goes. At the limit, its set-aside is finished (whatever packages of
// it a cut left in C/updates are moved) and the user is told, before the
// search for packages could take a package left behind for a stray. Only a
// run that may change the installation touches it. False when a set-aside
// could not be finished: the search for packages waits for the next start.
bool settle_recorded_attempts(const sup_settings& settings, sw_update::file_tools& tools,
                              deferred_notices& later)
{
    const std::string& c = settings.client_folder;
    const update_attempts recorded = recorded_attempts(c);
    if (recorded.version.empty())
        return true;
    const bool installed = version_not_after(recorded.version, settings.client_version);
    if (!installed && !attempts_exhausted(recorded))
        return true;
    try {
        if (!tools.has_sup_rights(c))
            return true;
        if (installed) {
            log_printf("%s version %s is installed; its count of attempts is removed.\n", P_MAIN,
                       recorded.version.c_str());
            forget_attempts(c);
            return true;
        }
        later.texts.push_back(set_aside(settings, recorded, P_MAIN));
        later.set_aside = recorded;
        return true;
    } catch (...) {
        log_caught_exception(P_MAIN);
    }
    if (installed)
        return true;
    log_printf("%s the set-aside of the update to %s is not finished; packages are looked for "
               "at the next start.\n",
               P_MAIN, recorded.version.c_str());
    return false;
}

// Stages the update and hands it over to the apply run, or says why not;
// the product keeps running as it is then, and the packages stay for the
// next start. True once the apply run has the update.
bool stage_and_hand_over(sup_settings& settings, sw_update::file_tools& tools,
                         const installation_lock& lock, deferred_notices& later)
{
    const std::string& c = settings.client_folder;
    const std::string failed_text = std::string(POPUP_UPDATE_FAILED) + settings.client_version;
    update_attempts attempts = recorded_attempts(
        c, package_name_field(settings.client_packages.back(), FIELD_TO_VERSION));
    if (attempts.count > 0 && settings.retry_next_start) {
        // This start of the product has had its attempt (the launcher says
        // so): a passing fault gets until the next login to pass, and the
        // attempts are never spent within one.
        log_printf("%s the update to %s failed before (%d of %d attempts); it is tried again at "
                   "the next start.\n",
                   P_MAIN, attempts.version.c_str(), attempts.count, MAX_UPDATE_ATTEMPTS);
        return false;
    }
    if (attempts_exhausted(attempts))
        return false;  // its set-aside waits for the next start
    if (!room_for_staging(settings, later))
        return false;  // told already; not the packages' fault, so not counted
    // Counted before anything changes: an attempt cut short counts too. A
    // count that cannot be written would let the update be tried for ever,
    // so nothing is tried without it.
    ++attempts.count;
    attempts.reason = REASON_CUT_SHORT;
    log_printf("%s update to %s: attempt %d of %d.\n", P_MAIN, attempts.version.c_str(),
               attempts.count, MAX_UPDATE_ATTEMPTS);
    try {
        record_attempts(c, attempts);
    } catch (...) {
        log_caught_exception(P_MAIN);
        log_printf("%s the attempt cannot be counted; the update is not tried and nothing was "
                   "changed.\n",
                   P_MAIN);
        later.texts.push_back(failed_text);
        return false;
    }
    popup_plswait(settings, std::string(POPUP_PROCESSING_UPDATES) + "\\n" +
                                POPUP_NO_MAIL_DURING_UPDATE);
    if (!do_client_system_sup(settings)) {
        popup_plswait_kill(settings);
        clean_tmp_folder(settings, tools);
        attempt_failed(settings, attempts, REASON_STAGING_FAILED, failed_text, later, P_MAIN);
        return false;
    }
    if (!hand_over(settings, tools, lock)) {
        // The staged trees stay for a look; the next staging replaces them.
        attempt_failed(settings, attempts, REASON_STAGING_FAILED, failed_text, later, P_MAIN);
        return false;
    }
    return true;
}

} // namespace

std::string apply_run_program(const sup_settings& settings)
{
    return settings.client_folder + "/" + BACKUP_FOLDER + "/client/" + settings.client_version +
           "/" + settings.program_name;
}

std::vector<std::string> apply_run_arguments(const sup_settings& settings)
{
    return {"--client-folder", settings.client_folder,
            "--user-folder",   settings.user_folder,
            "--system-folder", settings.system_folder,
            "--uid",           settings.uid_text,
            "--gid",           settings.gid_text,
            "--apply",         settings.processed_client_version,
            settings.processed_system_version};
}

bool do_client_system_sup(sup_settings& settings)
{
    log_printf("%s in progress...\n", P_SUP);
    try {
        const staging_folders f = staging_folders_of(settings);
        log_staging_folders(f);
        sw_update::file_tools tools;
        prepare_backup_folders(tools, f);
        if (!copy_installed_components(settings, tools, f.current_client_backup,
                                       f.current_system_backup, PREFIX_DO_CLIENT_BACKUP,
                                       PREFIX_DO_SYSTEM_BACKUP,
                                       "%s error makeing the backup ... SUP process interupted.\n"))
            return false;
        prepare_staging_folders(tools, f);
        if (!copy_installed_components(settings, tools, f.current_client_tmp,
                                       f.current_system_tmp, PREFIX_DO_CLIENT_TMP,
                                       PREFIX_DO_SYSTEM_TMP,
                                       "%s error copy to tmp ... SUP process interupted.\n") ||
            !build_new_versions(settings, f) || !check_new_versions(settings, f))
            return false;
        log_done(P_SUP);
        return true;
    } catch (...) {
        log_caught_exception(P_SUP);
    }
    return false;
}

namespace {

// Settles the recorded attempts, looks for an update and, when the user
// may install it, stages it and hands it to the apply run.
run_outcome look_and_hand_over(sup_settings& settings, sw_update::file_tools& tools,
                               const installation_lock& lock, deferred_notices& later)
{
    run_outcome outcome = run_outcome::finished;
    if (!settle_recorded_attempts(settings, tools, later)) {
        outcome = run_outcome::update_not_installed;
    } else if (!search_client_sys_updates(settings)) {
        log_printf("%s sytem&client SUPs are _NOT_ available ...\n", P_MAIN);
        if (!later.set_aside.version.empty())
            outcome = run_outcome::update_not_installed;  // set aside just now
        if (!settings.signature_refusal.empty()) {
            // Packages were there and the engine did not call them valid:
            // not installed, and not an attempt (nothing was changed, and
            // an engine that fails for a while must not use up the
            // attempts of a sound update).
            log_printf("%s the engine's signature check answered %s: the update was not "
                       "installed; this is not counted as an attempt.\n",
                       P_MAIN, settings.signature_refusal.c_str());
            outcome = run_outcome::update_not_installed;
        }
    } else {
        log_printf("%s sytem&client SUPs are available ...\n", P_MAIN);
        if (!tools.has_sup_rights(settings.client_folder)) {
            log_printf("%s The user doesn't have SUP rights ...\n", P_MAIN);
            later.texts.push_back(std::string(POPUP_NEED_ADMIN_RIGHTS) + settings.client_version);
            outcome = run_outcome::update_not_installed;
        } else {
            log_printf("%s The user has SUP rights ...\n", P_MAIN);
            if (!stage_and_hand_over(settings, tools, lock, later))
                outcome = run_outcome::update_not_installed;
        }
    }
    return outcome;
}

} // namespace

run_outcome normal_run(sup_settings& settings, sw_update::file_tools& tools)
{
    arm_fault_points("normal");
    settings.msg_program_path = msg_program_path_in(settings.client_folder);
    // Let go before any pop-up that waits for an answer.
    installation_lock lock(settings.client_folder, LOCK_PATIENCE, P_MAIN);
    if (lock.state() == installation_lock::busy) {
        flush_log();
        signal_controller_hup(settings);
        return run_outcome::installation_busy;
    }
    remove_planted_links(settings.client_folder, P_MAIN);

    if (!installation_sound(settings)) {
        lock.release();
        return broken_installation(settings);
    }

    // Only an update found and handed over, or none found, is a success:
    // one that was not installed is never reported as one.
    deferred_notices later;
    const run_outcome outcome = look_and_hand_over(settings, tools, lock, later);
    if (outcome == run_outcome::update_not_installed)
        log_printf("%s the update was not installed; version %s stays.\n", P_MAIN,
                   settings.client_version.c_str());

    flush_log();
    lock.release();
    show_deferred_notices(settings, later, P_MAIN);
    flush_log();
    signal_controller_hup(settings);
    return outcome;
}
