// The user folder, the settings file path and the program's logger. They
// are made before main runs, in this order, and go in reverse at the end.
#include <guishell/userpaths.h>

#include <mavrosi/validators.h>

std::string makeUserConfigDirectory()
{
    return mavrosi::validateDirectory("~/.quorlix/");
}

std::string makeGuiConfigPath(const std::string& userDirectory)
{
    return userDirectory + "quorlix-gui.conf";
}

const std::string userConfigDirectory = makeUserConfigDirectory();
const std::string guiConfigPath = makeGuiConfigPath(userConfigDirectory);
orvlog::default_levellogger guiLogger("");
