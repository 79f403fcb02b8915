// Command line of the update processor.
#include <supprocessor/command_line.h>

#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/user_ids.h>
#include <supprocessor/user_session.h>

#include <quorlix/build_config.h>

#include <cstdlib>
#include <set>

namespace {

// Limit on argv[0] before the program name is taken from it. A longer path is cut to its first
// 1023 characters, and only then is its last separator searched for.
constexpr std::size_t NAME_LIMIT = 1023;

// Drops at most one trailing '/' or '\\' and leaves an empty folder empty. So "a//" becomes "a/",
// and "/" becomes "", which folders_given then reports as not specified.
void trim_one_separator(std::string& folder)
{
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\'))
        folder.pop_back();
}

// Works on its own copy, so suits_raised_run can compare a folder without one trailing separator
// while the settings keep the folder as given.
std::string trimmed(std::string folder)
{
    trim_one_separator(folder);
    return folder;
}

// True only for a non-empty text made of ASCII digits alone. "12" passes, while "1.2", "-1" and ""
// fail.
bool is_version_text(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Logs the raw arguments after argv[0], then the folders and the run state with the settings that
// matter for that state. A run state outside the four cases logs no run_state line.
void list_parameters(int argc, char** argv, const sup_settings& settings)
{
    const char* const p = PREFIX_PROCESS_PARAMETERS;
    log_in_progress(p);
    log_printf("%s all parameters: ", p);
    // The arguments share one log line, each followed by a space. The newline below closes that
    // line.
    for (int i = 1; i < argc; ++i)
        log_printf("%s ", argv[i]);
    log_printf("\n");
    log_printf("%s user_folder:   '%s'\n", p, settings.user_folder.c_str());
    log_printf("%s client_folder: '%s'\n", p, settings.client_folder.c_str());
    log_printf("%s system_folder: '%s'\n", p, settings.system_folder.c_str());
    switch (settings.run_state) {
    case NORMAL_RUN:
        log_printf("%s run_state:   NORMAL_RUN\n", p);
        // Only the normal run reports this flag, although set_switch sets it whatever the run
        // state is.
        if (settings.retry_next_start)
            log_printf("%s an update that failed before waits for the next start\n", p);
        break;
    case APPLY_RUN:
        log_printf("%s run_state:   APPLY_RUN\n", p);
        // The versions are logged as read, before check_parameters has checked them.
        log_printf("%s processed_client_version: '%s'\n", p,
                   settings.processed_client_version.c_str());
        log_printf("%s processed_system_version: '%s'\n", p,
                   settings.processed_system_version.c_str());
        break;
    case ROLLBACK_RUN:
        log_printf("%s run_state:   ROLLBACK_RUN\n", p);
        // --recover and --rollback both lead here. Only recover_only tells them apart.
        if (settings.recover_only)
            log_printf("%s recover only: an interrupted update or restore is finished\n", p);
        break;
    case USER_DEL_RUN:
        log_printf("%s run_state:   USER_DEL_RUN\n", p);
        break;
    }
    log_done(p);
}

// The checks shared by every run state, in their order; logs the first
// failure. The processed versions are checked between the folders and the
// ids, and only for the apply run.
bool folders_given(const sup_settings& settings)
{
    const char* const p = PREFIX_CHECK_PARAMETERS;
    // The folders are checked in the order user, system, client, so a run missing several of them
    // reports only the user folder.
    if (settings.user_folder.empty()) {
        log_printf("%s Error: user folder was not specified\n", p);
        return false;
    }
    if (settings.system_folder.empty()) {
        log_printf("%s Error: system folder was not specified\n", p);
        return false;
    }
    if (settings.client_folder.empty()) {
        log_printf("%s Error: client folder was not specified\n", p);
        return false;
    }
    return true;
}

bool ids_given(const sup_settings& settings)
{
    // A single message covers either id missing. ID_NOT_GIVEN counts as not given, whatever
    // read_parameters stored.
    if (settings.uid == ID_NOT_GIVEN || settings.gid == ID_NOT_GIVEN) {
        log_printf("%s Error: uid/gid was not specified\n", PREFIX_CHECK_PARAMETERS);
        return false;
    }
    return true;
}

// The versions name folders of the staging: only version texts may do that.
bool processed_versions_good(const sup_settings& settings)
{
    const char* const p = PREFIX_CHECK_PARAMETERS;
    const std::string& pcv = settings.processed_client_version;
    const std::string& psv = settings.processed_system_version;
    // Both versions must be digit texts and equal. For example, "42" and "42" pass, but "42" and
    // "43" fail, and so do "4a" and "4a".
    if (!is_version_text(pcv) || !is_version_text(psv) || pcv != psv) {
        log_printf("%s Error: bad processed versions ... \n", p);
        log_printf("%s Error:    processed_client_version = '%s'\n", p, pcv.c_str());
        log_printf("%s Error:    processed_system_version = '%s'\n", p, psv.c_str());
        return false;
    }
    return true;
}

// Options that read_parameters demands once the whole command line has been read. The first one
// absent, in this order, is the one reported. --apply and the switches are not among them.
const char* const REQUIRED_OPTIONS[] = {"--client-folder", "--user-folder", "--system-folder",
                                        "--uid", "--gid"};

} // namespace

// Stores argv[0] without its folders, for the usage, help and version texts. For example,
// "/usr/lib/q/sup" gives "sup", and "sup" stays "sup". No argv[0] gives an empty name.
void store_program_name(int argc, char** argv, sup_settings& settings)
{
    if (argc < 1 || argv[0] == nullptr) {
        settings.program_name.clear();
        return;
    }
    std::string path(argv[0]);
    if (path.size() > NAME_LIMIT)
        path.resize(NAME_LIMIT);
    // Either separator counts. A path ending in a separator gives an empty name.
    const std::size_t separator = path.find_last_of("/\\");
    settings.program_name =
        separator == std::string::npos ? path : path.substr(separator + 1);
}

namespace {

// Sets what an option without a value stands for; false when `option` is
// not one of them.
bool set_switch(const std::string& option, sup_settings& settings)
{
    // Run-state options overwrite each other, so the last one on the command line decides the run
    // state.
    if (option == "--xterm") {
        settings.xterm = 1;
    } else if (option == "--rollback") {
        settings.run_state = ROLLBACK_RUN;
        // recover_only is set both ways, so with "--recover --rollback" the later --rollback
        // clears the flag again.
        settings.recover_only = 0;
    } else if (option == "--recover") {
        settings.run_state = ROLLBACK_RUN;
        settings.recover_only = 1;
    } else if (option == "--retry-next-start") {
        settings.retry_next_start = 1;
    } else if (option == "--no-user-check") {
        settings.no_user_check = 1;
    } else if (option == "--user-delete") {
        settings.run_state = USER_DEL_RUN;
    } else if (option == "--user-delete-currentuser") {
        // Sets only the flag. The run state comes from --user-delete.
        settings.user_delete_currentuser = 1;
    } else if (option != "--watchdog") {
        return false;
    }
    return true;
}

// Where the value of an option that takes one goes, and for an id the
// number it stands for too; false when `option` takes no value.
bool value_place(const std::string& option, sup_settings& settings, std::string*& text,
                 std::int32_t*& number)
{
    // Only --uid and --gid set a number place. For a folder the caller sees null and stores the
    // text alone.
    number = nullptr;
    if (option == "--client-folder") {
        text = &settings.client_folder;
    } else if (option == "--user-folder") {
        text = &settings.user_folder;
    } else if (option == "--system-folder") {
        text = &settings.system_folder;
    } else if (option == "--uid") {
        text = &settings.uid_text;
        number = &settings.uid;
    } else if (option == "--gid") {
        text = &settings.gid_text;
        number = &settings.gid;
    } else {
        return false;
    }
    return true;
}

} // namespace

// Reads argv in order and stops at the first refusal, setting `problem`. --help or --version
// returns at once, even when required options are missing, though an earlier bad option is refused
// first. A repeated option overwrites its earlier value.
command_request read_parameters(int argc, char** argv, sup_settings& settings,
                                std::string& problem)
{
    std::set<std::string> given;
    for (int i = 1; i < argc; ++i) {
        const std::string option(argv[i]);
        if (option == "--help")
            return command_request::help;
        if (option == "--version")
            return command_request::version;
        if (option == "--apply") {
            // The apply state is set even when the versions are missing and the call is refused.
            settings.run_state = APPLY_RUN;
            // The two versions must both exist. With argc 4, --apply at i 1 takes argv[2] and
            // argv[3], but at i 2 it is refused because 4 >= 4.
            if (i + 2 >= argc) {
                problem = "--apply needs the processed client and system versions";
                return command_request::refused;
            }
            // The versions are not checked here. check_parameters does that through
            // processed_versions_good.
            settings.processed_client_version = argv[++i];
            settings.processed_system_version = argv[++i];
            continue;
        }
        if (set_switch(option, settings))
            continue;
        std::string* one_value = nullptr;
        std::int32_t* number = nullptr;
        if (!value_place(option, settings, one_value, number)) {
            problem = "unknown option '" + option + "'";
            return command_request::refused;
        }
        // The value must follow in the next argument. A trailing "--uid" is refused.
        if (i + 1 >= argc) {
            problem = "option " + option + " needs a value";
            return command_request::refused;
        }
        // A value is taken as it stands, even one that looks like an option.
        *one_value = argv[++i];
        // Only options that take a value are recorded, and the set keeps one entry per option
        // however often it is given.
        given.insert(option);
        if (number != nullptr) {
            // An id is a number or nothing: "x" must never read as root.
            const std::optional<std::int32_t> id = parse_id(*one_value);
            if (!id) {
                problem = option + " '" + *one_value + "' is not a number";
                return command_request::refused;
            }
            *number = *id;
        }
    }
    // Runs only after every argument has been read, so an unknown option or a bad id is reported
    // before a missing required option.
    for (const char* required : REQUIRED_OPTIONS) {
        if (given.count(required) == 0) {
            problem = std::string(required) + " is required";
            return command_request::refused;
        }
    }
    return command_request::run;
}

// For a run with raised rights. The client and system folders, less one trailing separator, must
// equal the build's installation folder exactly. For an installation F, "F/" passes and "F//"
// fails.
bool suits_raised_run(const sup_settings& settings, std::string& problem)
{
    const std::string installation = quorlix::build::install_folder;
    for (const std::string* folder : {&settings.client_folder, &settings.system_folder}) {
        if (trimmed(*folder) != installation) {
            problem = "started with raised rights, it works only on " + installation + ", not on '" +
                      *folder + "'";
            return false;
        }
    }
    // Only the first character is tested, so "/x/../y" passes.
    if (settings.user_folder.empty() || settings.user_folder.front() != '/') {
        problem = "started with raised rights, the user folder must be an absolute path";
        return false;
    }
    const user_session& caller = settings.session;
    // A caller with uid 0 may name any ids. Anyone else must pass both their own uid and their own
    // gid.
    if (caller.uid != 0 && (static_cast<uid_t>(settings.uid) != caller.uid ||
                            static_cast<gid_t>(settings.gid) != caller.gid)) {
        problem = "started with raised rights, --uid and --gid must be the caller's own (" +
                  std::to_string(caller.uid) + ", " + std::to_string(caller.gid) + ")";
        return false;
    }
    return true;
}

// The log file is opened in the user folder only when in_user_folder is set. For a session that
// keeps root, leave_callers_streams is told whether that open worked, and its failure stops the
// run before any parameter is logged.
bool start_log(int argc, char** argv, const sup_settings& settings, bool in_user_folder)
{
    const bool opened = in_user_folder && open_log(settings.user_folder + "/" + LOG_FILE_NAME);
    if (settings.session.keeps_root && !leave_callers_streams(opened))
        return false;
    list_parameters(argc, argv, settings);
    return true;
}

// Unlike start_log, this calls leave_callers_streams with false before any log is opened. The open
// is handed to hold_reports as a callable that works as the caller.
bool start_log_after_lock(int argc, char** argv, const sup_settings& settings, bool in_user_folder)
{
    if (settings.session.keeps_root && !leave_callers_streams(false))
        return false;
    const std::string path = settings.user_folder + "/" + LOG_FILE_NAME;
    const user_session& session = settings.session;
    // The callable keeps its own copy of the path but refers to the session in `settings`.
    hold_reports([path, &session, in_user_folder] {
        bool opened = false;
        try {
            // The log is opened inside as_caller. If in_user_folder is false, open_log is never
            // called and the callable returns false.
            as_caller(session, [&] { opened = in_user_folder && open_log(path); });
        } catch (...) {
            // The reports go where the streams point: nowhere for a run
            // that keeps root (see above).
        }
        return opened;
    });
    list_parameters(argc, argv, settings);
    return true;
}

bool check_parameters(sup_settings& settings)
{
    // The folders are trimmed in place before they are checked, so every later use of the settings
    // sees them trimmed.
    trim_one_separator(settings.user_folder);
    trim_one_separator(settings.client_folder);
    trim_one_separator(settings.system_folder);

    const char* const p = PREFIX_CHECK_PARAMETERS;
    log_in_progress(p);

    // The apply run checks folders, then versions, then ids. Every other run state checks folders
    // and ids only.
    if (settings.run_state == APPLY_RUN) {
        log_printf("%s run state: APPLY_RUN\n", p);
        // The first failed check returns at once after its own error line, so the folders below
        // are not logged.
        if (!folders_given(settings) || !processed_versions_good(settings) ||
            !ids_given(settings))
            return false;
        log_printf("%s processed_client_version = '%s'\n", p,
                   settings.processed_client_version.c_str());
        log_printf("%s processed_system_version = '%s'\n", p,
                   settings.processed_system_version.c_str());
    } else {
        if (settings.run_state == ROLLBACK_RUN)
            log_printf("%s run state: ROLLBACK_RUN\n", p);
        else
            log_printf("%s run state: NORMAL_RUN\n", p);
        if (!folders_given(settings) || !ids_given(settings))
            return false;
    }

    // The folders are logged after trimming, while list_parameters logged them as given.
    log_printf("%s user_folder:   '%s'\n", p, settings.user_folder.c_str());
    log_printf("%s client_folder: '%s'\n", p, settings.client_folder.c_str());
    log_printf("%s system_folder: '%s'\n", p, settings.system_folder.c_str());
    log_done(p);
    return true;
}

// Writes the usage lines to `to`, with program_name filling both of its placeholders.
void print_usage(std::FILE* to, const std::string& program_name)
{
    std::fprintf(to,
                 "usage: %s --client-folder FOLDER --user-folder FOLDER --system-folder FOLDER\n"
                 "           --uid UID --gid GID\n"
                 "           [--retry-next-start | --apply CLIENT-VERSION SYSTEM-VERSION |\n"
                 "            --rollback | --recover | --user-delete [--user-delete-currentuser]]\n"
                 "           [--xterm] [--no-user-check] [--watchdog]\n"
                 "       %s --help | --version\n",
                 program_name.c_str(), program_name.c_str());
}

// Writes the usage and then the option list to `to`. The installation folder fills the client and
// system placeholders, and the admin group fills the third.
void print_help(std::FILE* to, const std::string& program_name)
{
    print_usage(to, program_name);
    std::fprintf(to,
                 "\n"
                 "Applies signed software updates to the Quorlix Mail installation, restores\n"
                 "it from a backup, or removes a user's Quorlix data. The launcher and the\n"
                 "uninstaller start it; it writes its log to quorlix-sup.log in the user folder.\n"
                 "\n"
                 "  --client-folder FOLDER   the installation's client folder (%s)\n"
                 "  --system-folder FOLDER   the installation's system folder (%s)\n"
                 "  --user-folder FOLDER     the user's Quorlix folder (~/.quorlix)\n"
                 "  --uid UID, --gid GID     the user's ids: the launcher runs as them\n"
                 "  (no run option)          check the installation and apply the packages\n"
                 "                           found in its updates folder\n"
                 "  --retry-next-start       this start of the product has had its attempt: an\n"
                 "                           update that failed before waits for the next\n"
                 "                           start (the launcher gives it)\n"
                 "  --apply CV SV            copy the staged versions CV and SV over the\n"
                 "                           installation (started by the update itself)\n"
                 "  --rollback               restore the newest intact backup, or finish an\n"
                 "                           interrupted update\n"
                 "  --recover                only finish an interrupted update or restore (any\n"
                 "                           user may; it brings back the installed version)\n"
                 "  --user-delete            remove the user's Quorlix data, after offering to\n"
                 "                           revoke the user's accounts\n"
                 "  --user-delete-currentuser  the removal is for the user who runs it\n"
                 "  --xterm, --no-user-check, --watchdog  accepted; they change nothing\n"
                 "  --help                   this text\n"
                 "  --version                the product version\n"
                 "\n"
                 "Installed set-user-id root, it applies updates only for root and members of\n"
                 "the group '%s'; anyone else is told they lack the rights. Any user may have\n"
                 "an interrupted update or restore finished (--recover).\n",
                 quorlix::build::install_folder, quorlix::build::install_folder,
                 quorlix::build::admin_group);
}

// Writes one line holding the program name and the build's version text.
void print_version(std::FILE* to, const std::string& program_name)
{
    std::fprintf(to, "%s %s\n", program_name.c_str(), quorlix::build::version_text);
}
