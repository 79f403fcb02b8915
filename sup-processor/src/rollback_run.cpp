// The rollback run: finds the newest intact backup pair, asks the user, stops
// the product, copies the backed-up trees over the installation and starts
// the launcher again.
#include <supprocessor/rollback.h>

#include <supprocessor/apply_run.h>
#include <supprocessor/fault_points.h>
#include <supprocessor/install_checks.h>
#include <supprocessor/installation_lock.h>
#include <supprocessor/msg_program.h>
#include <supprocessor/own_tree.h>
#include <supprocessor/package_names.h>
#include <supprocessor/popups.h>
#include <supprocessor/run_states.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>
#include <supprocessor/unlisted_entries.h>
#include <supprocessor/user_programs.h>

#include <swupdate/byte_vector.h>
#include <swupdate/exception.h>
#include <swupdate/file_tools.h>
#include <swupdate/processor.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Programs stopped before the restore, in this order.
const char* const PROGRAMS_TO_STOP[] = {GUI_PROGRAM, CTL_PROGRAM, LAUNCHER_PROGRAM,
                                        MAIL_PROGRAM, MSG_PROGRAM};

std::string backup_folder(const sup_settings& settings)
{
    return settings.client_folder + "/" + BACKUP_FOLDER;
}
std::string backup_client_folder(const sup_settings& settings)
{
    return backup_folder(settings) + "/client";
}
std::string backup_system_folder(const sup_settings& settings)
{
    return backup_folder(settings) + "/system";
}

void log_backup_lists(const std::vector<std::string>& client,
                      const std::vector<std::string>& system)
{
    const char* p = PREFIX_DETECT_VALID_ROLLBACKS;
    log_printf("%s  nr client backups found: %d\n", p, static_cast<int>(client.size()));
    log_printf("%s  nr system backups found: %d\n", p, static_cast<int>(system.size()));
    for (const std::string& name : client)
        log_printf("%s  backup client found: %s\n", p, name.c_str());
    for (const std::string& name : system)
        log_printf("%s  backup system found: %s\n", p, name.c_str());
}

// The backup folder and its client and system folders are there; a backup
// folder without both of them is removed.
bool backup_folders_there(const std::string& b, const std::string& bc, const std::string& bs)
{
    const char* p = PREFIX_DETECT_VALID_ROLLBACKS;
    sw_update::file_tools tools;
    if (!tools.exists(b)) {
        log_printf("%s backup_folder ('%s') does _not_ exist.\n", p, b.c_str());
        log_printf("%s _no_ valid rollbacks detected.\n", p);
        return false;
    }
    if (!tools.exists(bc)) {
        log_printf("%s backup_client_folder ('%s') does _not_ exist.\n", p, bc.c_str());
        log_printf("%s _no_ valid rollbacks detected.\n", p);
        rmtree_only(b, p);
        return false;
    }
    if (!tools.exists(bs)) {
        log_printf("%s backup_system_folder ('%s') does _not_ exist.\n", p, bs.c_str());
        log_printf("%s _no_ valid rollbacks detected.\n", p);
        rmtree_only(b, p);
        return false;
    }
    return true;
}

// The newest version with both a client and a system backup; when there
// is none, or the newest of each differ, the backup folder is removed.
std::optional<std::string> newest_backup(const std::string& b, const std::string& bc,
                                         const std::string& bs)
{
    const char* p = PREFIX_DETECT_VALID_ROLLBACKS;
    sw_update::file_tools tools;
    std::vector<std::string> client = tools.list_directory(bc);
    std::vector<std::string> system = tools.list_directory(bs);
    sort_package_names(client);
    sort_package_names(system);
    log_backup_lists(client, system);

    filter_backup_versions(client, std::string());
    filter_backup_versions(system, std::string());
    log_backup_lists(client, system);

    if (client.empty() || system.empty()) {
        log_printf("%s no backup folders or broken backups\n", p);
        log_printf("%s cleanup. \n", p);
        rmtree_only(b, p);
        log_printf("%s _no_ valid rollbacks detected.\n", p);
        return std::nullopt;
    }

    const std::string client_candidate = client.back();
    const std::string system_candidate = system.back();
    log_printf("%s client backup selected: %s\n", p, client_candidate.c_str());
    log_printf("%s system backup selected: %s\n", p, system_candidate.c_str());
    if (client_candidate != system_candidate) {
        log_printf("%s client backup/system backup missmatch.\n", p);
        log_printf("%s cleanup. \n", p);
        rmtree_only(b, std::string());
        log_printf("%s _no_ valid rollbacks detected.\n", p);
        return std::nullopt;
    }
    return client_candidate;
}

// The client backup cb and the system backup sb hold what their version
// files list; a pair that does not is removed.
bool backup_pair_intact(const std::string& cb, const std::string& sb)
{
    const char* p = PREFIX_DETECT_VALID_ROLLBACKS;
    if (!check_component(cb, cb + "/" + CLIENT_VERSION_FILE, PREFIX_CHECK_BK_CLIENT_COMPONENT)) {
        log_printf("%s check backed up quorlix client installation FAILED. \n", p);
        rmtree(cb, std::string());
        rmtree(sb, std::string());
        log_printf("%s _no_ valid rollbacks detected.\n", p);
        return false;
    }
    log_printf("%s check quorlix backed up client installation PASSED. \n", p);

    if (!check_component(sb, cb + "/" + SYSTEM_VERSION_FILE, PREFIX_CHECK_BK_SYSTEM_COMPONENT)) {
        log_printf("%s check backed up quorlix system installation FAILED. \n", p);
        rmtree(cb, std::string());
        rmtree(sb, std::string());
        log_printf("%s _no_ valid rollbacks detected.\n", p);
        return false;
    }
    log_printf("%s check quorlix backed up system installation PASSED. \n", p);
    return true;
}

// The body of detect_valid_rollbacks; exceptions are the caller's.
std::optional<std::string> detect_valid_rollbacks_steps(const sup_settings& settings)
{
    const char* p = PREFIX_DETECT_VALID_ROLLBACKS;
    const std::string b = backup_folder(settings);
    const std::string bc = backup_client_folder(settings);
    const std::string bs = backup_system_folder(settings);

    log_printf("%s detect valid rollbacks progress ...\n", p);
    log_printf("%s backup_folder        : '%s'\n", p, b.c_str());
    log_printf("%s backup_client_folder : '%s'\n", p, bc.c_str());
    log_printf("%s backup_system_folder : '%s'\n", p, bs.c_str());
    if (!backup_folders_there(b, bc, bs))
        return std::nullopt;
    const std::optional<std::string> newest = newest_backup(b, bc, bs);
    if (!newest)
        return std::nullopt;

    const std::string v = *newest;
    const std::string cb = bc + "/" + v;
    const std::string sb = bs + "/" + v;
    log_printf("%s client backup fullpath : '%s'\n", p, cb.c_str());
    log_printf("%s system backup fullpath : '%s'\n", p, sb.c_str());
    if (!backup_pair_intact(cb, sb))
        return std::nullopt;

    log_printf("%s backups _AVAILABLE_ ...\n", p);
    log_printf("%s client backup fullpath : '%s'\n", p, cb.c_str());
    log_printf("%s system backup fullpath : '%s'\n", p, sb.c_str());
    log_printf("%s rollback selected version: %s\n", p, v.c_str());
    return v;
}

// The journal of a restore that is done goes. One that cannot (made
// immutable, its folder closed to removals) is marked as finished, so that
// no later run takes the old version for an unfinished update and refuses
// to start it; the next start finds nothing to do. False when it can be
// neither removed nor marked: every later run would take it for an
// unfinished one, so the restore is not told as done.
bool journal_settled(const std::string& client_folder, const char* prefix)
{
    try {
        remove_journal(client_folder);
        return true;
    } catch (...) {
        log_caught_exception(prefix);
    }
    try {
        mark_journal_finished(client_folder);
        log_printf("%s the journal cannot be removed; it is marked as finished.\n", prefix);
        return true;
    } catch (...) {
        log_caught_exception(prefix);
    }
    log_printf("%s the journal can be neither removed nor marked as finished; the next start "
               "restores again.\n",
               prefix);
    return false;
}

// The backup pair of version v as a version to put in place.
installed_version backup_version_of(const sup_settings& settings, const std::string& v)
{
    const std::string cb = backup_client_folder(settings) + "/" + v;
    const std::string sb = backup_system_folder(settings) + "/" + v;
    return {cb, sb, read_whole_file(cb + "/" + CLIENT_VERSION_FILE),
            read_whole_file(cb + "/" + SYSTEM_VERSION_FILE)};
}

// The installed version files; empty when one does not read, which leaves
// nothing known to remove.
installed_version installed_lists(const sup_settings& settings)
{
    installed_version out;
    const std::string& c = settings.client_folder;
    for (auto item : {std::make_pair(CLIENT_VERSION_FILE, &out.client_list),
                      std::make_pair(SYSTEM_VERSION_FILE, &out.system_list)}) {
        try {
            *item.second = read_whole_file(c + "/" + item.first);
        } catch (const sw_update::exception&) {
            item.second->clear();
        }
    }
    return out;
}

// The restored installation's content, and the type, owner, group and mode
// of every entry, against the backup it came from.
bool restored_installation_passes(const sup_settings& settings, const installed_version& backup)
{
    if (!installation_passes_checks(settings, PREFIX_DO_CLIENT_SYSTEM_ROLLBACK,
                                    PREFIX_ROLLBACK_CHECK_CLIENT_COMPONENT,
                                    PREFIX_ROLLBACK_CHECK_SYSTEM_COMPONENT))
        return false;
    const std::string differs =
        attribute_difference(settings.client_folder, settings.system_folder, backup);
    if (differs.empty())
        return true;
    log_printf("%s error: owner, group or mode of '%s' differ from the backup\n",
               PREFIX_DO_CLIENT_SYSTEM_ROLLBACK, differs.c_str());
    return false;
}

// What a run left in C/tmp is of no use once the installation goes back to
// a backup, and on a full disk its room is what the restore needs.
void remove_staging(const sup_settings& settings)
{
    try {
        sw_update::file_tools tools;
        const std::string tmp = settings.client_folder + "/" + TMP_FOLDER;
        if (tools.exists(tmp))
            tools.remove_tree(tmp, 0);
    } catch (...) {
        log_caught_exception(PREFIX_DO_CLIENT_SYSTEM_ROLLBACK);
    }
}

// Whether the backup pair of version v still matches its version files.
bool backup_intact(const sup_settings& settings, const std::string& v)
{
    const std::string cb = backup_client_folder(settings) + "/" + v;
    const std::string sb = backup_system_folder(settings) + "/" + v;
    return check_component(cb, cb + "/" + CLIENT_VERSION_FILE, PREFIX_CHECK_BK_CLIENT_COMPONENT) &&
           check_component(sb, cb + "/" + SYSTEM_VERSION_FILE, PREFIX_CHECK_BK_SYSTEM_COMPONENT);
}

bool do_client_system_rollback_steps(const sup_settings& settings, const std::string& version)
{
    const char* p = PREFIX_DO_CLIENT_SYSTEM_ROLLBACK;
    const std::string& c = settings.client_folder;
    const std::string b = backup_folder(settings);
    const std::string cb = backup_client_folder(settings) + "/" + version;
    const std::string sb = backup_system_folder(settings) + "/" + version;

    log_printf("%s rollback in progress ...\n", p);
    log_printf("%s backup_folder          : '%s'\n", p, b.c_str());
    log_printf("%s backup_client_folder   : '%s'\n", p, backup_client_folder(settings).c_str());
    log_printf("%s backup_system_folder   : '%s'\n", p, backup_system_folder(settings).c_str());
    log_printf("%s client backup fullpath : '%s'\n", p, cb.c_str());
    log_printf("%s system backup fullpath : '%s'\n", p, sb.c_str());

    const installed_version to = backup_version_of(settings, version);
    const installed_version from = installed_lists(settings);
    const char* v = version.c_str();
    log_printf("%s try to rollback system to version: %s\n", p, v);
    log_printf("%s try to rollback client to version: %s\n", p, v);
    // From here until the journal is gone, the launcher finishes an
    // interrupted restore before it starts anything else.
    write_journal(c, {version, from.client_list, from.system_list});
    switch_installation(c, settings.system_folder, to, from, kept_folder(c, version));
    log_printf("%s system was rollbacked to version: %s SUCCESSFULY\n", p, v);
    log_printf("%s client was rollbacked to version: %s SUCCESSFULY\n", p, v);

    if (!restored_installation_passes(settings, to))
        return false;
    remove_journal(c);
    // The restored version is consumed: a later rollback goes further back.
    // Only now, with the installation checked, is its backup given up.
    rmtree(cb, std::string());
    rmtree(sb, std::string());
    if (!forget_kept(c, version))
        log_printf("%s what was kept with backup %s could not be removed.\n", p, v);
    return true;
}

// After a restore that did not succeed: whether the installation still
// passes its checks (the client version is read again on the way).
bool installation_still_sound(sup_settings& settings)
{
    const char* p = PREFIX_MAIN;
    const std::string& c = settings.client_folder;
    log_printf("%s(rollback) rollback failed.\n", p);
    log_printf("%s(rollback) check the current installation ...\n", p);
    if (!get_version(c + "/" + CLIENT_VERSION_FILE, settings.client_version,
                     PREFIX_GET_CLIENT_VERSION)) {
        log_printf("%s Error retriving current client version.\n", p);
        return false;
    }
    return installation_passes_checks(settings, p, PREFIX_CHECK_CLIENT_COMPONENT,
                                      PREFIX_CHECK_SYSTEM_COMPONENT);
}

// The installation fails its checks: logged; the pop-up comes once the
// lock is gone.
std::string broken_installation()
{
    log_printf("%s Exit with code: %d\n", PREFIX_MAIN, -1);
    return POPUP_RESTORE_CORRUPTED;
}

// Shows text with the message program the user can run, the installed one
// or the one saved with version; no lock is held.
void tell_user(sup_settings& settings, const std::string& text, const std::string& version)
{
    std::vector<std::string> folders = {std::string()};
    if (!version.empty())
        folders.push_back(std::string(BACKUP_FOLDER) + "/client/" + version);
    settings.msg_program_path = msg_program_for_user(settings, folders);
    popup_informational(settings, text);
    flush_log();
}

void read_client_version(sup_settings& settings)
{
    if (!get_version(settings.client_folder + "/" + CLIENT_VERSION_FILE, settings.client_version,
                     PREFIX_GET_CLIENT_VERSION)) {
        log_printf("%s Error retriving current client version.\n", PREFIX_MAIN);
        settings.client_version = UNKNOWN_VERSION;
    }
}

// Starts the launcher again after a restore, for the run's user, with the
// run's own ids unless it keeps root.
void launch_launcher(const sup_settings& settings, sw_update::file_tools& tools)
{
    const std::string launcher = launcher_program_path(settings);
    log_printf("%s (rollback) Launch the app '%s'\n", PREFIX_MAIN, launcher.c_str());
    flush_log();
    start_for_user(settings.session, tools, launcher, sw_update::string_list{"-registry"});
    flush_log();
}

// Under the lock: whether this user may restore, and the newest intact
// backup. Sets version when there is one to offer; otherwise the run ends
// with the result, its pop-up shown once the lock is gone.
run_outcome choose_backup(sup_settings& settings, sw_update::file_tools& tools,
                          std::string& version)
{
    const char* p = PREFIX_MAIN;
    const std::string& c = settings.client_folder;
    installation_lock lock(c, LOCK_PATIENCE, p);
    if (lock.state() == installation_lock::busy)
        return run_outcome::installation_busy;
    remove_planted_links(c, p);
    read_client_version(settings);
    if (!tools.has_sup_rights(c)) {
        log_printf("%s The user doesn't have SUP rights ...\n", p);
        lock.release();
        tell_user(settings, POPUP_NEED_ADMIN_RIGHTS + settings.client_version, std::string());
        return run_outcome::finished;
    }
    if (journal_exists(c)) {
        lock.release();
        return finish_interrupted_run(settings, tools);
    }
    const std::optional<std::string> found = detect_valid_rollbacks(settings);
    lock.release();
    if (!found) {
        log_printf("%s no (valid) backups detected. Rollback procedure interupted.\n", p);
        tell_user(settings, POPUP_RESTORE_NO_BACKUP + settings.client_version, std::string());
        return run_outcome::finished;
    }
    version = *found;
    return run_outcome::finished;
}

// Under the lock again, after the user agreed: the backup offered must
// still be the one to restore. Stops the product, restores, lets the lock
// go, tells the user and starts the launcher again.
run_outcome restore_backup(sup_settings& settings, sw_update::file_tools& tools,
                           const std::string& version)
{
    const char* p = PREFIX_MAIN;
    const std::string& c = settings.client_folder;
    installation_lock lock(c, LOCK_PATIENCE, p);
    if (lock.state() == installation_lock::busy)
        return run_outcome::installation_busy;
    if (journal_exists(c)) {
        lock.release();
        return finish_interrupted_run(settings, tools);
    }
    if (detect_valid_rollbacks(settings) != version) {
        log_printf("%s the backups changed while the user was asked; nothing restored.\n", p);
        lock.release();
        tell_user(settings, POPUP_RESTORE_FAILED + settings.client_version, std::string());
        return run_outcome::finished;
    }
    for (const char* name : PROGRAMS_TO_STOP)
        tools.kill_process(name, c);

    std::string text;
    run_outcome outcome = run_outcome::finished;
    if (do_client_system_rollback(settings, version)) {
        if (get_version(c + "/" + CLIENT_VERSION_FILE, settings.client_version,
                        PREFIX_GET_CLIENT_VERSION)) {
            text = POPUP_RESTORE_SUCCEEDED + settings.client_version;
        } else {
            log_printf("%s Error retriving current client version.\n", p);
            text = broken_installation();
            outcome = run_outcome::installation_broken;
        }
    } else if (installation_still_sound(settings)) {
        text = POPUP_RESTORE_FAILED + settings.client_version;
    } else {
        text = broken_installation();
        outcome = run_outcome::installation_broken;
    }
    lock.release();
    tell_user(settings, text, version);
    if (outcome == run_outcome::finished)
        launch_launcher(settings, tools);
    return outcome;
}

// The question waits for the user's answer without the lock: one user's
// open pop-up holds up no other run.
run_outcome ask_and_restore(sup_settings& settings, sw_update::file_tools& tools,
                            const std::string& version)
{
    const char* p = PREFIX_MAIN;
    std::vector<std::string> folders = {std::string(),
                                        std::string(BACKUP_FOLDER) + "/client/" + version};
    settings.msg_program_path = msg_program_for_user(settings, folders);
    const question_answer answer =
        popup_question(settings, POPUP_RESTORE_QUESTION + version + POPUP_RESTORE_QUESTION_END);
    if (answer == ANSWER_NONE) {
        // Silence is not a No: the user was never asked.
        log_printf("%s no answer from the message program; the rollback was not started.\n", p);
        flush_log();
        return run_outcome::unanswered;
    }
    if (answer != ANSWER_YES) {
        log_printf("%s the user stoped the rollback procedure.\n", p);
        flush_log();
        return run_outcome::finished;
    }
    return restore_backup(settings, tools, version);
}

} // namespace

bool rmtree(const std::string& path, const std::string& prefix)
{
    const std::string p = prefix + PREFIX_RMTREE;
    try {
        sw_update::file_tools tools;
        log_printf("%s cleanup content+folder '%s' in progress ...  \n", p.c_str(), path.c_str());
        tools.remove_tree(path, 1);
        log_printf("%s cleanup content+folder '%s'  done.\n", p.c_str(), path.c_str());
        return true;
    } catch (...) {
        log_caught_exception(p.c_str());
    }
    log_printf("%s cleanup content+folder '%s'  _FAILED_ !!!\n", p.c_str(), path.c_str());
    return false;
}

bool rmtree_only(const std::string& path, const std::string& prefix)
{
    const std::string p = prefix + PREFIX_RMTREE_ONLY;
    try {
        sw_update::file_tools tools;
        log_printf("%s cleanup content, _not_ folder '%s' in progress ...  \n", p.c_str(),
                   path.c_str());
        tools.remove_tree_content(path, 1);
        log_printf("%s cleanup content, _not_ folder '%s'  done.\n", p.c_str(), path.c_str());
        return true;
    } catch (const sw_update::exception& e) {
        log_exception(p.c_str(), e.get_code(), e.get_sub_code());
        log_exception_message(p.c_str());
        log_printf("%s cleanup content , _not_ folder '%s'  _FAILED_ !!!\n", p.c_str(),
                   path.c_str());
    } catch (...) {
        log_unknown_exception(p.c_str());
        log_exception_message(p.c_str());
        log_printf("%s cleanup contentf, _not_ older '%s'  _FAILED_ !!!\n", p.c_str(),
                   path.c_str());
    }
    return false;
}

std::optional<std::string> detect_valid_rollbacks(const sup_settings& settings)
{
    try {
        return detect_valid_rollbacks_steps(settings);
    } catch (...) {
        log_caught_exception(PREFIX_DETECT_VALID_ROLLBACKS);
    }
    log_printf("%s no valid rollbacks detected.\n", PREFIX_DETECT_VALID_ROLLBACKS);
    return std::nullopt;
}

bool do_client_system_rollback(const sup_settings& settings, const std::string& version)
{
    const char* p = PREFIX_DO_CLIENT_SYSTEM_ROLLBACK;
    try {
        return do_client_system_rollback_steps(settings, version);
    } catch (...) {
        log_caught_exception(p);
    }
    // The backups stay: they are the way back, and while the journal is
    // there the next start of the product finishes the restore from them.
    log_printf("%s _no_ rollback done. \n", p);
    return false;
}

bool recover_installation(const sup_settings& settings)
{
    const char* p = PREFIX_DO_CLIENT_SYSTEM_ROLLBACK;
    const std::string& c = settings.client_folder;
    try {
        switch_journal journal;
        if (!read_journal(c, journal))
            return true;
        const std::string& v = journal.restore_version;
        log_printf("%s an update or restore was interrupted; restoring version %s ...\n", p,
                   v.c_str());
        if (!backup_intact(settings, v)) {
            // Nothing is removed: the backup may still serve once repaired.
            log_printf("%s backup %s is not intact; nothing restored.\n", p, v.c_str());
            return false;
        }
        remove_staging(settings);
        const installed_version to = backup_version_of(settings, v);
        installed_version from;
        from.client_list = journal.newer_client_list;
        from.system_list = journal.newer_system_list;
        switch_installation(c, settings.system_folder, to, from, kept_folder(c, v));
        if (!restored_installation_passes(settings, to))
            return false;
        // The installation is the old version, whole and checked: that is
        // the restore, also when the journal cannot go.
        if (!journal_settled(c, p))
            return false;
        log_printf("%s version %s restored.\n", p, v.c_str());
        return true;
    } catch (...) {
        log_caught_exception(p);
    }
    log_printf("%s _no_ rollback done. \n", p);
    return false;
}

bool interrupted_tree_whole(const sup_settings& settings)
{
    const char* p = PREFIX_DO_CLIENT_SYSTEM_ROLLBACK;
    const std::string& c = settings.client_folder;
    try {
        switch_journal journal;
        if (!read_journal(c, journal))
            return false;
        const char* v = journal.restore_version.c_str();
        const installed_version backup = backup_version_of(settings, journal.restore_version);
        const installed_version in_place = installed_lists(settings);
        if (in_place.client_list != backup.client_list || in_place.system_list != backup.system_list) {
            log_printf("%s the installed version files are not those of backup %s.\n", p, v);
            return false;
        }
        // Beside the old version's entries, whatever the update may have
        // put there: a file or folder of the new version, a temporary one.
        installed_version newer;
        newer.client_list = journal.newer_client_list;
        newer.system_list = journal.newer_system_list;
        const std::string unlisted =
            first_unlisted_entry(c, settings.system_folder, backup, newer);
        if (!unlisted.empty()) {
            log_printf("%s '%s' is no entry of version %s.\n", p, unlisted.c_str(), v);
            return false;
        }
        return restored_installation_passes(settings, backup);
    } catch (...) {
        log_caught_exception(p);
    }
    return false;
}

run_outcome rollback_run(sup_settings& settings, sw_update::file_tools& tools)
{
    arm_fault_points("rollback");
    if (settings.recover_only)
        return recover_run(settings, tools);
    std::string version;
    const run_outcome chosen = choose_backup(settings, tools, version);
    if (!version.empty())
        return ask_and_restore(settings, tools, version);
    return chosen;
}
