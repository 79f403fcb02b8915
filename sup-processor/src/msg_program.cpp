// Paths and argument lists of the message program.
#include <supprocessor/msg_program.h>

#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/user_session.h>


#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string msg_program_path_in(const std::string& folder)
{
    return folder + "/" + MSG_PROGRAM_BUNDLE + MSG_PROGRAM;
}

namespace {

// Whether relative (a path below the folder base) is reached without
// a link and written by its owner alone, the owner being root or this
// run's effective user; each folder on the way is checked the same way.
bool reached_safely(const std::string& base, const std::string& relative)
{
    std::string path = base;
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        if (end > start) {
            path += "/" + relative.substr(start, end - start);
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
                (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                (st.st_uid != 0 && st.st_uid != ::geteuid()))
                return false;
            if (end == relative.size())
                return S_ISREG(st.st_mode);
            if (!S_ISDIR(st.st_mode))
                return false;
        }
        start = end + 1;
    }
    return false;
}

// Whether the run's user may execute path, judged with the user's ids.
bool user_may_execute(const user_session& session, const std::string& path)
{
    bool may = false;
    try {
        as_caller(session,
                  [&] { may = ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0; });
    } catch (...) {
        return false;
    }
    return may;
}

} // namespace

std::string msg_program_for_user(const sup_settings& settings,
                                 const std::vector<std::string>& folders)
{
    const std::string& c = settings.client_folder;
    for (const std::string& folder : folders) {
        const std::string relative =
            (folder.empty() ? std::string() : folder + "/") + MSG_PROGRAM_BUNDLE + MSG_PROGRAM;
        if (reached_safely(c, relative) && user_may_execute(settings.session, c + "/" + relative))
            return c + "/" + relative;
        log_printf("[ msg_program           ] '%s' is no message program the user can run; "
                   "not used.\n",
                   (c + "/" + relative).c_str());
    }
    return msg_program_path_in(c);
}

std::vector<std::string> msg_message_arguments(const std::string& text)
{
    return {"-s", text};
}

std::vector<std::string> msg_question_arguments(const std::string& text)
{
    return {"-s", text, "-r", "100"};
}

std::vector<std::string> msg_choice_arguments(const std::string& list)
{
    return {"-u", list, "-r", "100"};
}

std::string msg_choice_list(const std::vector<std::string>& display_names, bool current_user)
{
    std::string list = current_user ? "#" : "";
    for (const std::string& name : display_names)
        list += name + "\n";
    return list;
}
