// The apply run of the update processor: the copy-over of the staged trees.
#include <supprocessor/apply_run.h>

#include <supprocessor/fault_points.h>
#include <supprocessor/install_checks.h>
#include <supprocessor/installation_lock.h>
#include <supprocessor/msg_program.h>
#include <supprocessor/own_tree.h>
#include <supprocessor/popups.h>
#include <supprocessor/rollback.h>
#include <supprocessor/run_states.h>
#include <supprocessor/staging.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>
#include <supprocessor/update_attempts.h>
#include <supprocessor/user_programs.h>
#include <supprocessor/user_session.h>

#include <swupdate/exception.h>
#include <swupdate/file_tools.h>

#include <string>
#include <vector>

namespace {

const char* const P_MAIN = PREFIX_MAIN;
const char* const P_APPLY = PREFIX_DO_CLIENT_SYSTEM_APPLY;
const char PREFIX_COPY_NEW_SYSTEM_COMPONENT[] = "[ copy new system component ] ";
const char PREFIX_COPY_NEW_CLIENT_COMPONENT[] = "[ copy new client component ] ";

// The message program of the run: the installed one, which its user can
// start (the copy saved with the current version lies in backup/, which
// only root may enter). The run's first pop-up starts before anything is
// changed, and the copy-over replaces a file by a rename, which leaves a
// running pop-up its program; the pop-ups after a failed copy-over come
// when the old version is back. Only when the installed one is not fit
// does the saved one stand in, for a user who can reach it.
void set_msg_program(sup_settings& settings)
{
    std::vector<std::string> folders = {std::string()};
    if (!settings.client_version.empty())
        folders.push_back(std::string(BACKUP_FOLDER) + "/client/" + settings.client_version);
    settings.msg_program_path = msg_program_for_user(settings, folders);
}

void report_unsound(const char* reason, deferred_notices& later)
{
    log_printf("%s %s\n", P_MAIN, reason);
    log_printf("%s Exit with code: %d\n", P_MAIN, -1);
    later.texts.push_back(POPUP_INSTALLATION_CORRUPTED);
}

// Reads both installed versions; false when either is unreadable or they
// differ, with what to tell the user in `later`.
bool versions_good(sup_settings& settings, deferred_notices& later)
{
    const std::string& c = settings.client_folder;
    bool good = true;
    set_msg_program(settings);
    if (!get_version(c + "/" + CLIENT_VERSION_FILE, settings.client_version,
                     PREFIX_GET_CLIENT_VERSION)) {
        report_unsound("Error retriving current client version.", later);
        good = false;
    }
    set_msg_program(settings);
    if (!get_version(c + "/" + SYSTEM_VERSION_FILE, settings.system_version,
                     PREFIX_GET_SYSTEM_VERSION)) {
        report_unsound("Error retriving current system version.", later);
        good = false;
    }
    log_printf("%s current client version: '%s'\n", P_MAIN, settings.client_version.c_str());
    log_printf("%s current system version: '%s'\n", P_MAIN, settings.system_version.c_str());
    if (settings.client_version != settings.system_version) {
        report_unsound("Error current system version.and curent client version are not in sync.",
                       later);
        return false;
    }
    log_printf("%s current system version.and curent client version are in sync.\n", P_MAIN);
    return good;
}

// The launcher runs as the user: a run that keeps root starts it with the
// caller's ids, any other gives up its own ids for the user's first (the
// run has nothing left to do).
void launch_launcher(sup_settings& settings, sw_update::file_tools& tools)
{
    tools.change_directory(settings.client_folder);
    const std::string launcher = launcher_program_path(settings);
    log_printf("%s (--apply) Launch the app '%s'\n", P_MAIN, launcher.c_str());
    flush_log();
    if (!settings.session.keeps_root)
        drop_root(settings.session, static_cast<uid_t>(settings.uid),
                  static_cast<gid_t>(settings.gid));
    start_for_user(settings.session, tools, launcher, {"-registry"});
    log_printf("DONE\n");
    flush_log();
}

// The update is in place and checked, and its journal is gone: its
// packages and the count of its attempts have served. (Removed before the
// journal, a cut between the two would restore the old version without
// them.) A package that stays is removed by the next discovery.
void finish_update(const sup_settings& settings)
{
    const std::string& c = settings.client_folder;
    try {
        fault_point();
        remove_installed_packages(c, settings.processed_client_version, P_MAIN);
        forget_attempts(c);
    } catch (...) {
        log_caught_exception(P_MAIN);
    }
}

// The old version is back in place: the attempt is recorded as failed at
// the copy-over, and the user is to be told so, or that the update is set
// aside.
update_attempts failed_copy_over(const sup_settings& settings)
{
    update_attempts attempts =
        recorded_attempts(settings.client_folder, settings.processed_client_version);
    if (attempts.count == 0)
        attempts.count = 1;  // a run not started by a normal run
    return attempts;
}

void copy_over_failed(const sup_settings& settings, deferred_notices& later)
{
    attempt_failed(settings, failed_copy_over(settings), REASON_COPY_OVER_FAILED,
                   std::string(POPUP_UPDATE_FAILED) + settings.client_version, later, P_MAIN);
}

// The old version could not be brought back either: the attempt still
// counts, with its reason, so that an update whose copy-over always fails
// is set aside after its last attempt (by the normal run that counts it,
// once a restore has succeeded). Failures are logged.
void copy_over_failed_unrestored(const sup_settings& settings)
{
    update_attempts attempts = failed_copy_over(settings);
    attempts.reason = REASON_COPY_OVER_FAILED;
    try {
        record_attempts(settings.client_folder, attempts);
    } catch (...) {
        log_caught_exception(P_MAIN);
    }
}

// The journal's removal puts the new version in place for good. When the
// sync of its folder fails after that, the new version is still the one in
// place and running: said so, with the failure as what it is. Raises when
// the journal is still there (the copy-over then counts as failed).
void remove_journal_of_applied(const sup_settings& settings, bool& durable)
{
    const std::string& c = settings.client_folder;
    try {
        remove_journal(c);
    } catch (...) {
        if (journal_exists(c))
            throw;
        log_caught_exception(P_APPLY);
        log_printf("%s version %s is in place; the removal of its journal could not be made "
                   "durable (its packages and count stay for the next start).\n",
                   P_APPLY, settings.processed_client_version.c_str());
        durable = false;
    }
}

} // namespace

std::string launcher_program_path(const sup_settings& settings)
{
    return settings.client_folder + "/" + LAUNCHER_PROGRAM_BUNDLE + LAUNCHER_PROGRAM;
}

namespace {

// The trees an apply run reads from: the staged new version and the
// backup of the installed one.
struct apply_trees {
    std::string new_client;
    std::string new_system;
    std::string client_backup;
    std::string system_backup;
};

apply_trees trees_of(const sup_settings& settings)
{
    const std::string& c = settings.client_folder;
    return {c + "/" + TMP_FOLDER + "/client/" + settings.processed_client_version,
            c + "/" + TMP_FOLDER + "/system/" + settings.processed_system_version,
            c + "/" + BACKUP_FOLDER + "/client/" + settings.client_version,
            c + "/" + BACKUP_FOLDER + "/system/" + settings.system_version};
}

void log_trees(const sup_settings& settings, const apply_trees& trees)
{
    const std::string& c = settings.client_folder;
    const std::string& s = settings.system_folder;
    log_printf("%s old_client_folder       = %s\n", P_APPLY, c.c_str());
    log_printf("%s old_client_versionfile  = %s\n", P_APPLY, (c + "/" + CLIENT_VERSION_FILE).c_str());
    log_printf("%s new_client_folder       = %s\n", P_APPLY, trees.new_client.c_str());
    log_printf("%s new_client_versionfile  = %s\n", P_APPLY,
               (trees.new_client + "/" + CLIENT_VERSION_FILE).c_str());
    log_printf("%s old_system_folder       = %s\n", P_APPLY, s.c_str());
    log_printf("%s old_system_versionfile  = %s\n", P_APPLY, (c + "/" + SYSTEM_VERSION_FILE).c_str());
    log_printf("%s new_system_folder       = %s\n", P_APPLY, trees.new_system.c_str());
    log_printf("%s new_system_versionfile  = %s\n", P_APPLY,
               (trees.new_system + "/" + SYSTEM_VERSION_FILE).c_str());
}

// The staged trees are whole, and so is the backup of the installed
// version: the way back from any step that follows; without an intact one
// nothing is changed.
bool trees_intact(const apply_trees& trees)
{
    const bool client_staged = check_component(
        trees.new_client, trees.new_client + "/" + CLIENT_VERSION_FILE, PREFIX_CHECK_NEW_CLIENT_COMPONENT);
    const bool system_staged = check_component(
        trees.new_system, trees.new_system + "/" + SYSTEM_VERSION_FILE, PREFIX_CHECK_NEW_SYSTEM_COMPONENT);
    if (!client_staged || !system_staged) {
        log_printf("%s error: checking processed ('ready to apply' quorlix components)\n", P_APPLY);
        return false;
    }
    if (!check_component(trees.client_backup, trees.client_backup + "/" + CLIENT_VERSION_FILE,
                         PREFIX_CHECK_BK_CLIENT_COMPONENT) ||
        !check_component(trees.system_backup, trees.client_backup + "/" + SYSTEM_VERSION_FILE,
                         PREFIX_CHECK_BK_SYSTEM_COMPONENT)) {
        log_printf("%s error: no intact backup of the installed version\n", P_APPLY);
        return false;
    }
    return true;
}

// Keeps what the update writes over, writes the journal and switches the
// installation from `from` to `to`; false when a step failed.
bool switched_over(const sup_settings& settings, const installed_version& to,
                   const installed_version& from)
{
    const std::string& c = settings.client_folder;
    // Whatever the update writes over that the backup does not hold is
    // kept beside it, so that a restore loses nothing.
    const std::size_t kept = keep_overwritten(c, settings.system_folder, settings.client_version, to, from);
    if (kept != 0)
        log_printf("%s %zu entries the update writes over kept in '%s'\n", P_APPLY, kept,
                   kept_folder(c, settings.client_version).c_str());
    try {
        write_journal(c, {settings.client_version, to.client_list, to.system_list});
        log_printf("%s in progress ...\n", PREFIX_COPY_NEW_SYSTEM_COMPONENT);
        log_printf("%s in progress ...\n", PREFIX_COPY_NEW_CLIENT_COMPONENT);
        switch_installation(c, settings.system_folder, to, from);
        log_printf("%s done.\n", PREFIX_COPY_NEW_SYSTEM_COMPONENT);
        log_printf("%s done.\n", PREFIX_COPY_NEW_CLIENT_COMPONENT);
    } catch (const sw_update::exception&) {
        log_caught_exception(P_APPLY);
        log_printf("%s error: copying processed ('ready to apply' quorlix components)\n", P_APPLY);
        return false;
    }
    return true;
}

// The installation now is the new version, its owners, groups and modes
// included.
bool applied_as_listed(const sup_settings& settings, const installed_version& to)
{
    const std::string& c = settings.client_folder;
    const std::string& s = settings.system_folder;
    const bool client_applied =
        check_component(c, c + "/" + CLIENT_VERSION_FILE, PREFIX_CHECK_NEW_CLIENT_COMPONENT);
    const bool system_applied =
        check_component(s, c + "/" + SYSTEM_VERSION_FILE, PREFIX_CHECK_NEW_SYSTEM_COMPONENT);
    const std::string differs = attribute_difference(c, s, to);
    if (!differs.empty())
        log_printf("%s error: owner, group or mode of '%s' differ from the new version\n", P_APPLY,
                   differs.c_str());
    if (!client_applied || !system_applied || !differs.empty()) {
        log_printf("%s error: checking applied quorlix components\n", P_APPLY);
        return false;
    }
    return true;
}

} // namespace

bool do_client_system_apply(sup_settings& settings, bool* durable)
{
    bool made_durable = true;
    log_in_progress(P_APPLY);
    try {
        const apply_trees trees = trees_of(settings);
        log_trees(settings, trees);
        if (!trees_intact(trees))
            return false;
        // The new system tree goes in by the system version file of the new
        // client tree, the one the normal run checked it against.
        const installed_version to = {trees.new_client, trees.new_system,
                                      read_whole_file(trees.new_client + "/" + CLIENT_VERSION_FILE),
                                      read_whole_file(trees.new_client + "/" + SYSTEM_VERSION_FILE)};
        const installed_version from = {
            trees.client_backup, trees.system_backup,
            read_whole_file(trees.client_backup + "/" + CLIENT_VERSION_FILE),
            read_whole_file(trees.client_backup + "/" + SYSTEM_VERSION_FILE)};
        if (!switched_over(settings, to, from) || !applied_as_listed(settings, to))
            return false;
        remove_journal_of_applied(settings, made_durable);
        if (durable != nullptr)
            *durable = made_durable;
        log_done(P_APPLY);
        return true;
    } catch (...) {
        log_caught_exception(P_APPLY);
    }
    return false;
}

namespace {

// Switches the installation to the staged version under a "please wait"
// notice, and finishes the update or, when the switch failed, brings the
// installed version back. False when the run ends here: the installed
// version could not be brought back either, and the user was told.
bool copy_over(sup_settings& settings, installation_lock& lock, deferred_notices& later,
               run_outcome& outcome)
{
    log_printf("%s pls wait ... copy over ...\n", P_MAIN);
    popup_plswait(settings, std::string(POPUP_APPLYING_UPDATES) +
                                settings.processed_client_version + "\\n" +
                                POPUP_NO_MAIL_DURING_UPDATE);
    bool durable = true;
    if (!do_client_system_apply(settings, &durable)) {
        popup_plswait_kill(settings);
        log_printf("%s copy over ...FAILED !!!\n", P_MAIN);
        flush_log();
        outcome = run_outcome::copy_over_failed;
        // The installed version comes back from its backup, and the
        // product is started again; only when that fails too is the
        // user left with a notice (the journal stays, and the next
        // start of the launcher tries the restore again).
        if (!recover_installation(settings)) {
            copy_over_failed_unrestored(settings);
            lock.release();
            popup_informational(settings, POPUP_RESTORE_CORRUPTED);
            flush_log();
            return false;
        }
        copy_over_failed(settings, later);
        return true;
    }
    flush_log();
    popup_plswait_kill(settings);
    log_printf("%s copy over ...successfully completed !!!\n", P_MAIN);
    // After a failed sync the journal's removal may not last a power cut,
    // which would restore the old version: its packages must stay for that
    // (the next start removes them, and the count, once the new version is
    // still there).
    if (durable)
        finish_update(settings);
    flush_log();
    return true;
}

} // namespace

run_outcome apply_run(sup_settings& settings, sw_update::file_tools& tools)
{
    arm_fault_points("apply");
    // Let go before any pop-up that waits for an answer.
    installation_lock lock(settings.client_folder, LOCK_PATIENCE, P_MAIN);
    if (lock.state() == installation_lock::busy)
        return run_outcome::installation_busy;
    remove_planted_links(settings.client_folder, P_MAIN);
    deferred_notices later;
    const bool versions_in_step = versions_good(settings, later);
    if (versions_in_step && !tools.has_sup_rights(settings.client_folder)) {
        // Only the normal run of a user who may change the installation
        // starts this run; started by anyone else, it changes nothing (and
        // no backup may be there to hold a message program).
        log_printf("%s The user doesn't have SUP rights ...\n", P_MAIN);
        settings.msg_program_path = msg_program_path_in(settings.client_folder);
        lock.release();
        popup_informational(settings, std::string(POPUP_NEED_ADMIN_RIGHTS) +
                                          settings.client_version);
        flush_log();
        return run_outcome::not_permitted;
    }
    run_outcome outcome = run_outcome::finished;
    if (versions_in_step && !copy_over(settings, lock, later, outcome))
        return outcome;
    flush_log();
    lock.release();
    show_deferred_notices(settings, later, P_MAIN);
    launch_launcher(settings, tools);
    return outcome;
}
