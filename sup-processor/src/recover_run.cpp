// The recovery run ("--recover"): finishes an update or a restore that a
// journal in the client folder shows was cut short, and nothing else. The
// launcher starts it for whoever logs in first and waits for it, so it
// must hold up nobody: without a journal it ends at once, without the lock
// and without root; with one it holds the lock only for the restore and
// tells the user afterwards.
#include <supprocessor/rollback.h>

#include <supprocessor/install_checks.h>
#include <supprocessor/installation_lock.h>
#include <supprocessor/msg_program.h>
#include <supprocessor/own_tree.h>
#include <supprocessor/popups.h>
#include <supprocessor/run_states.h>
#include <supprocessor/saved_processor.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>
#include <supprocessor/update_attempts.h>
#include <supprocessor/user_session.h>

#include <swupdate/file_tools.h>

#include <unistd.h>

#include <string>

namespace {

// The programs of the product stopped before the restore; the launcher
// that started the run waits for it and is left alone.
const char* const PROGRAMS_TO_STOP[] = {GUI_PROGRAM, CTL_PROGRAM, MAIL_PROGRAM, MSG_PROGRAM};

run_outcome nothing_to_recover()
{
    log_printf("%s no interrupted update or restore to finish.\n", PREFIX_MAIN);
    flush_log();
    return run_outcome::finished;
}

// The journal names the backup to restore; the processor saved with it
// takes the run over (and reads the journal again under the lock).
void hand_over(const sup_settings& settings)
{
    switch_journal journal;
    try {
        if (read_journal(settings.client_folder, journal))
            hand_over_to_saved_processor(settings, journal.restore_version, PREFIX_MAIN);
    } catch (...) {
        log_caught_exception(PREFIX_MAIN);
    }
}

// What the run tells the user once it has let the lock go.
struct recovery_end {
    run_outcome outcome = run_outcome::finished;
    std::string popup;
};

recovery_end installation_broken()
{
    log_printf("%s Exit with code: %d\n", PREFIX_MAIN, -1);
    return {run_outcome::installation_broken, POPUP_RESTORE_CORRUPTED};
}

// The update the journal was to put in place did not come in place: its
// attempt (counted by the normal run before it changed anything) is
// recorded as one that was cut short, so that an update cut short at every
// start is set aside in the end. A record the installation does not let be
// written (read-only) is logged.
void count_unfinished_attempt(const sup_settings& settings)
{
    const char* p = PREFIX_MAIN;
    update_attempts attempts = recorded_attempts(settings.client_folder);
    if (attempts.version.empty()) {
        log_printf("%s no attempt of an update is recorded.\n", p);
        return;
    }
    if (attempts.count == 0)
        attempts.count = 1;
    attempts.reason = REASON_CUT_SHORT;
    try {
        record_attempts(settings.client_folder, attempts);
    } catch (...) {
        log_caught_exception(p);
        log_printf("%s the attempt cannot be counted here.\n", p);
    }
}

// Under the lock, when the journal cannot be dealt with (no rights, or a
// read-only installation): a tree that the restore's own check finds whole
// at the version the update started from starts as it is, the attempt
// counted where the installation lets it be, and the user is told that the
// update could not be finished (why, when the rights are the user's own to
// lack). Any other tree may be a mix of two versions: it does not start,
// and the user is told why, or that it is broken.
recovery_end unfinished(sup_settings& settings)
{
    const char* p = PREFIX_MAIN;
    const bool own_rights = ::geteuid() != 0;
    if (!interrupted_tree_whole(settings)) {
        if (own_rights)
            return {run_outcome::not_permitted, POPUP_NEED_ADMIN_RIGHTS + settings.client_version};
        return installation_broken();
    }
    log_printf("%s version %s is in place and whole; it starts as it is.\n", p,
               settings.client_version.c_str());
    count_unfinished_attempt(settings);
    return {run_outcome::old_version_whole,
            (own_rights ? POPUP_NEED_ADMIN_RIGHTS : POPUP_UPDATE_FAILED) + settings.client_version};
}

// Under the lock: puts the backup the journal names back in place.
recovery_end restore_from_journal(sup_settings& settings, std::string& restore_version)
{
    const std::string& c = settings.client_folder;
    switch_journal journal;
    try {
        read_journal(c, journal);
    } catch (...) {
        log_caught_exception(PREFIX_MAIN);
        return installation_broken();
    }
    restore_version = journal.restore_version;
    if (!recover_installation(settings))
        return installation_broken();
    if (!get_version(c + "/" + CLIENT_VERSION_FILE, settings.client_version,
                     PREFIX_GET_CLIENT_VERSION))
        settings.client_version = UNKNOWN_VERSION;
    return {run_outcome::finished, POPUP_RESTORE_SUCCEEDED + settings.client_version};
}

} // namespace

run_outcome finish_interrupted_run(sup_settings& settings, sw_update::file_tools& tools)
{
    const char* p = PREFIX_MAIN;
    const std::string& c = settings.client_folder;
    // Stopped with the caller's real id, which reaches the caller's
    // programs alone, before root is taken for all ids.
    for (const char* name : PROGRAMS_TO_STOP)
        tools.kill_process(name, c);
    take_root_for_all_ids(settings.session);

    // Between taking the lock and letting it go this run, whoever started
    // it, does only this, and none of it can wait on anything its caller
    // controls:
    // - its pace: the caller's scheduling, CPUs, I/O priority and the like
    //   were put back at its start (open_session), and it has left the
    //   caller's terminal, control groups, session and autogroup
    //   (take_root_for_all_ids): the caller can neither freeze, throttle
    //   nor starve it;
    // - its caller's files: every descriptor the caller left open was
    //   closed at its start, and its supplementary groups are gone;
    // - its reports: kept in memory from the moment the lock is taken and
    //   written to the log in the caller's folder once it is let go (a log
    //   whose inode the caller keeps busy holds up this run alone, after
    //   the lock); nothing is written to a stream the caller handed over
    //   (see start_log);
    // - the journal read, links planted in the installation removed, the
    //   version file read, the rights on the installation folder asked of
    //   the system, and where it may not change the installation, the tree
    //   compared with the backup (interrupted_tree_whole: every entry of the
    //   installation looked at): files root owns, on the installation's own
    //   disk;
    // - the restore (recover_installation): the backup checked, the staging
    //   left in C/tmp removed, the tree switched back and checked, the
    //   journal removed; it starts no program and shows no pop-up;
    // - signals: with root for all its ids the caller can no longer signal
    //   or trace it, and the caller's programs were stopped before the lock
    //   was taken.
    // The pop-up and the message program's look-up come after the lock is
    // let go.
    installation_lock lock(c, LOCK_PATIENCE, p);
    if (lock.state() == installation_lock::busy)
        return run_outcome::installation_busy;
    // Another run may have finished it while this one waited.
    if (!journal_exists(c))
        return nothing_to_recover();
    remove_planted_links(c, p);
    if (!get_version(c + "/" + CLIENT_VERSION_FILE, settings.client_version,
                     PREFIX_GET_CLIENT_VERSION)) {
        log_printf("%s Error retriving current client version.\n", p);
        settings.client_version = UNKNOWN_VERSION;
    }
    recovery_end end;
    std::string restore_version;
    if (!tools.has_sup_rights(c)) {
        // Nothing was restored: the installation stays as the cut left it.
        // Told as the failure it is, never as a success.
        log_printf("%s The user doesn't have SUP rights ...\n", p);
        log_printf("%s the interrupted update or restore could not be finished.\n", p);
        end = unfinished(settings);
    } else {
        end = restore_from_journal(settings, restore_version);
    }
    // Whoever started the run may leave its pop-up open for as long as
    // they like: the installation is free before it is shown.
    lock.release();
    std::vector<std::string> folders = {std::string()};
    if (!restore_version.empty())
        folders.push_back(std::string(BACKUP_FOLDER) + "/client/" + restore_version);
    settings.msg_program_path = msg_program_for_user(settings, folders);
    popup_informational(settings, end.popup);
    flush_log();
    return end.outcome;
}

run_outcome recover_run(sup_settings& settings, sw_update::file_tools& tools)
{
    // Nothing was interrupted, or another run finished it: this run waits
    // for nobody (and a raised one has given up root already).
    if (!journal_exists(settings.client_folder))
        return nothing_to_recover();
    hand_over(settings);
    return finish_interrupted_run(settings, tools);
}
