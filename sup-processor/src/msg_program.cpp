// Paths and argument lists of the message program.
#include <supprocessor/msg_program.h>

#include <supprocessor/sup_settings.h>

#include <swupdate/file_tools.h>

std::string msg_program_path_in(const std::string& folder)
{
    return folder + "/" + MSG_PROGRAM_BUNDLE + MSG_PROGRAM;
}

std::string msg_program_path_preferring(const std::string& preferred, const std::string& fallback)
{
    sw_update::file_tools tools;
    const std::string path = msg_program_path_in(preferred);
    if (tools.exists(path))
        return path;
    return msg_program_path_in(fallback);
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
