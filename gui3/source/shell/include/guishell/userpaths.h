// Process-wide objects of the configuration program that exist before main
// runs: the user folder, the settings file path and the program's logger.
#ifndef GUISHELL_USERPATHS_H
#define GUISHELL_USERPATHS_H

#include <orvlog/streamlogger.h>

#include <string>

// "~/.quorlix/" with the home folder in place of "~", closing "/" kept.
extern const std::string userConfigDirectory;
// userConfigDirectory followed by "quorlix-gui.conf".
extern const std::string guiConfigPath;
// Made with no file name and every level off: its entries write nothing.
extern orvlog::default_levellogger guiLogger;

// The two texts as they come out of the current HOME; the objects above are
// these values taken once at start-up. Throw mavrosi::invalid_argument when
// the home folder makes no valid path.
std::string makeUserConfigDirectory();
std::string makeGuiConfigPath(const std::string& userDirectory);

#endif // GUISHELL_USERPATHS_H
