// The user-deletion run: stop the product, ask the user, optionally have the
// mail engine send the emergency revocation requests, remove the user folder.
#include <supprocessor/user_deletion.h>

#include <supprocessor/mail_program.h>
#include <supprocessor/msg_program.h>
#include <supprocessor/popups.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>

#include <platformprocess/folder.h>
#include <swupdate/exception.h>
#include <swupdate/unique_fd.h>
#include <swupdate/file_tools.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace user_del_run {

namespace {

constexpr char REQUEST_FILE_SUFFIX[] = "ers";
constexpr char ENGINE_CONFIGURATION_FILE[] = "quorlix.conf";

// Programs stopped before the run, in this order.
const char* const PROGRAMS_TO_STOP[] = {GUI_PROGRAM, CTL_PROGRAM, LAUNCHER_PROGRAM,
                                        MAIL_PROGRAM, MSG_PROGRAM};

std::string in_user_folder(const sup_settings& settings, const std::string& name)
{
    return settings.user_folder + "/" + name;
}

// Sends one request, asking for a retry as long as it fails and the user
// says Yes. Returns whether it was sent.
bool send_request(sup_settings& settings, sw_update::file_tools& tools,
                  const std::string& request_file, const std::string& shown_name)
{
    const char* p = PREFIX_USER_DEL_CALL_QUORLIX_MAIL;
    const std::string engine = mail_program_path(settings.client_folder);
    const std::vector<std::string> arguments =
        mail_revocation_arguments(in_user_folder(settings, ENGINE_CONFIGURATION_FILE),
                                  in_user_folder(settings, request_file));
    for (;;) {
        log_printf("%s calling quorlix mail for : '%s' ...\n", p, request_file.c_str());
        popup_plswait(settings, POPUP_DEACTIVATING + shown_name + POPUP_DEACTIVATING_END);
        const int status = tools.launch_blocking_process(engine, arguments);
        popup_plswait_kill(settings);
        log_printf("%s quorlix mail returned : %d\n", p, status);
        flush_log();
        if (status == MAIL_REQUEST_SENT)
            return true;
        if (!popup_yesno(settings, POPUP_SEND_ERROR + shown_name + POPUP_SEND_ERROR_END))
            return false;
    }
}

// The request files of the user folder, in the order the folder lists them.
// The folder is opened without following a link in its place, and each
// entry is judged by what it is itself: a link is never a request file, and
// an entry that cannot be judged is skipped without ending the listing.
void list_request_files(const sup_settings& settings, std::vector<std::string>& request_files,
                        std::vector<std::string>& display_names)
{
    const sw_update::unique_fd folder(::open(settings.user_folder.c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        SW_UPDATE_THROW(sw_update::error_opendir_failed, errno);
    const platformprocess::folder_listing listing = platformprocess::list_folder(folder.get());
    if (!listing.opened)
        SW_UPDATE_THROW(sw_update::error_opendir_failed, listing.error);
    for (const std::string& name : listing.names) {
        if (!is_request_file_name(name))
            continue;
        struct stat st;
        if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        request_files.push_back(name);
        display_names.push_back(display_name(name));
    }
}

// Whether path itself is a regular file: a link is never one, whatever it
// points to, so no file elsewhere is handed on as the user's own.
bool is_own_regular_file(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether path itself (not what it points to) is a symbolic link.
bool is_symbolic_link(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

bool is_request_file_name(const std::string& name)
{
    const std::string::size_type dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, REQUEST_FILE_SUFFIX) == 0;
}

std::string display_name(const std::string& request_file_name)
{
    const std::size_t suffix_length = 4; // ".ers"
    if (request_file_name.size() < suffix_length)
        return std::string();
    return request_file_name.substr(0, request_file_name.size() - suffix_length);
}

void kill_all(const sup_settings& settings, sw_update::file_tools_interface& tools)
{
    const char* p = PREFIX_USER_DEL_KILL_ALL;
    log_printf("%s killing all quorlix application in progress ... \n", p);
    try {
        // Only the programs of the user whose data goes: a run root starts
        // for one user leaves everybody else's running.
        for (const char* name : PROGRAMS_TO_STOP)
            tools.kill_process_of(name, run_user(settings));
        log_printf("%s killing done.\n", p);
    } catch (...) {
        log_printf("%s eXception killing\n", p);
        log_exception_message(p);
    }
    flush_log();
}

void kill_all(const sup_settings& settings)
{
    sw_update::file_tools tools;
    kill_all(settings, tools);
}

void detect_ers_files(const sup_settings& settings, std::vector<std::string>& request_files,
                      std::vector<std::string>& display_names)
{
    const char* p = PREFIX_USER_DEL_DETECT_ERS_FILES;
    log_printf("%s detection of .ers files in progres ...\n", p);
    try {
        list_request_files(settings, request_files, display_names);
        log_printf("%s nr .ers files detected: %d\n", p, static_cast<int>(request_files.size()));
        for (const std::string& name : request_files)
            log_printf("%s   - detected: %s\n", p, name.c_str());
        log_done(p);
    } catch (...) {
        log_printf("%s eXception aquire .ers files\n", p);
        log_exception_message(p);
    }
    flush_log();
}

int ask_user(const sup_settings& settings, const std::vector<std::string>& display_names)
{
    const char* p = PREFIX_USER_DEL_ASK_USER;
    log_printf("%s  call quorlix-msg in -u batch mode in progres...\n", p);
    try {
        sw_update::file_tools tools;
        const std::string list =
            msg_choice_list(display_names, settings.user_delete_currentuser != 0);
        const int status = tools.launch_blocking_process(settings.msg_program_path,
                                                         msg_choice_arguments(list));
        log_printf("%s done. (result : %d )\n", p, status);
        flush_log();
        return status - MSG_CHOICE_BASE;
    } catch (...) {
        log_printf("%s eXception.(result : %d ) \n", p, -1);
        log_exception_message(p);
        flush_log();
        return -1;
    }
}

bool old_enough(const sup_settings& settings, const std::vector<std::string>& request_files,
                std::int64_t now)
{
    try {
        sw_update::file_tools tools;
        for (const std::string& name : request_files) {
            if (now - REQUEST_MIN_AGE_SECONDS < tools.modification_time(in_user_folder(settings, name)))
                return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool old_enough(const sup_settings& settings, const std::vector<std::string>& request_files)
{
    return old_enough(settings, request_files, static_cast<std::int64_t>(std::time(nullptr)));
}

int call_quorlix_mail(sup_settings& settings, const std::vector<std::string>& request_files,
                      const std::vector<std::string>& display_names)
{
    const char* p = PREFIX_USER_DEL_CALL_QUORLIX_MAIL;
    log_printf("%s calling quorlix mail in progress ...\n", p);
    try {
        sw_update::file_tools tools;
        const std::string configuration = in_user_folder(settings, ENGINE_CONFIGURATION_FILE);
        if (!is_own_regular_file(configuration)) {
            log_printf("%s error: conf file not detected. \n", p);
            log_printf("%s just exist without calling quorlix-mail\n", p);
            flush_log();
            return -1;
        }
        bool failed = false;
        for (std::size_t i = 0; i < request_files.size(); ++i) {
            const std::string shown = i < display_names.size() ? display_names[i] : std::string();
            if (!send_request(settings, tools, request_files[i], shown))
                failed = true;
        }
        log_done(p);
        flush_log();
        if (!failed) {
            log_printf("%s all .ers were correctly processed.\n", p);
            flush_log();
            return 0;
        }
        log_printf("%s one/more .ers process failed.\n", p);
        flush_log();
        return -1;
    } catch (...) {
        popup_plswait_kill(settings);
        log_printf("%s eXception caught\n", p);
        log_exception_message(p);
        flush_log();
        return -1;
    }
}

bool user_folder_refused(const std::string& folder)
{
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0)
        return false;
    return S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) && st.st_uid != ::geteuid());
}

void delete_dot_quorlix(const sup_settings& settings)
{
    const char* p = PREFIX_USER_DEL_DELETE_DOT_QUORLIX;
    log_printf("%s delete quorlix home folder  in progres ...\n", p);
    flush_log();
    try {
        sw_update::file_tools tools;
        // A user folder that is a link is removed as a link: what it points
        // to is not this user's folder and must survive.
        if (is_symbolic_link(settings.user_folder)) {
            if (::unlink(settings.user_folder.c_str()) != 0)
                SW_UPDATE_THROW(sw_update::error_unlink_failed, errno);
        } else if (user_folder_refused(settings.user_folder)) {
            log_printf("%s the user folder is not the user's own; left as it is.\n", p);
            flush_log();
            return;
        } else {
            tools.remove_tree(settings.user_folder, 0);
        }
        log_printf("%s delete quorlix home folder  done.\n", p);
    } catch (...) {
        log_printf("%s eXception caught\n", p);
        log_exception_message(p);
    }
    flush_log();
}

namespace {

// The answer "revoke and delete": the mail program sends the emergency
// revocations of old enough requests, and only once it did is the user
// folder deleted; when it did not, the user decides whether to ask again.
run_outcome revoke_and_delete(sup_settings& settings, const std::vector<std::string>& request_files,
                              const std::vector<std::string>& display_names)
{
    const char* p = PREFIX_USER_DEL_RUN;
    log_printf("%s user answered 1. call quorlix mail with the .ers files\n", p);
    flush_log();
    if (!old_enough(settings, request_files)) {
        log_printf("%s the files are too young :) , try later\n", p);
        popup_informational(settings, POPUP_REQUEST_TOO_YOUNG);
        return run_outcome::requests_too_young;
    }
    const int result = call_quorlix_mail(settings, request_files, display_names);
    log_printf("%s quorlix mail result: %d\n", p, result);
    if (result == 0) {
        log_printf("%s emergency revocation emails were sent.  delete the user folder.\n", p);
        flush_log();
        delete_dot_quorlix(settings);
        log_printf("%s delete the user folder : done.\n", p);
        flush_log();
        return run_outcome::finished;
    }
    log_printf("%s emergency rev. emails were not sent.\n", p);
    flush_log();
    return popup_yesno(settings, POPUP_DEACTIVATION_FAILED) ? run_outcome::finished
                                                            : run_outcome::run_again;
}

} // namespace

run_outcome run(sup_settings& settings)
{
    const char* p = PREFIX_USER_DEL_RUN;
    log_printf("%s user delete process  in progres ...\n", p);
    try {
        {
            sw_update::file_tools tools;
            const std::string& folder = settings.user_folder;
            if (!tools.exists(folder) || !tools.is_directory(folder)) {
                log_printf("%s user folder : '%s' is _invalid_. Just exist.\n", p, folder.c_str());
                flush_log();
                return run_outcome::user_folder_invalid;
            }
        }
        log_printf("%s user folder : '%s' is valid.\n", p, settings.user_folder.c_str());
        const bool refused = user_folder_refused(settings.user_folder);
        if (refused)
            log_printf("%s user folder : '%s' is a link or not the user's own: nothing is read "
                       "from it or written into it.\n",
                       p, settings.user_folder.c_str());
        flush_log();

        std::vector<std::string> request_files;
        std::vector<std::string> display_names;
        if (!refused)
            detect_ers_files(settings, request_files, display_names);

        const int choice = ask_user(settings, display_names);
        log_printf("%s user choice: %d\n", p, choice);

        switch (choice) {
        case MSG_CHOICE_DELETE_NOTHING:
            log_printf("%s user answered 0. don'delete anything. just exit.\n", p);
            flush_log();
            return run_outcome::finished;
        case MSG_CHOICE_REVOKE_AND_DELETE:
            return revoke_and_delete(settings, request_files, display_names);
        case MSG_CHOICE_DELETE_ONLY:
            log_printf("%s user answered 2. delete the user folder.\n", p);
            flush_log();
            delete_dot_quorlix(settings);
            log_printf("%s user answered 2. done.\n", p);
            flush_log();
            return run_outcome::finished;
        default:
            // No answer (the question could not be asked, or its program
            // ended with no choice): nothing is deleted, and the run says
            // that it did not do what it was started for.
            log_printf("%s failure (%d) . don'delete anything. just exit.\n", p, choice);
            flush_log();
            return run_outcome::unanswered;
        }
    } catch (...) {
        log_printf("%s eXception in user delete process\n", p);
        log_exception_message(p);
        flush_log();
        return run_outcome::finished;
    }
}

} // namespace user_del_run
