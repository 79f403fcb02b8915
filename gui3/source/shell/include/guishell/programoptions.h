// The options of two dashes, answered before the program makes anything
// (no application object, no window, no settings): "--help" and
// "--version" print their text on standard output and end with 0; any other
// word that starts with two dashes is refused with the usage on standard
// error and the bad-command-line status. The engine's own "-h", "-p" and
// "-k" are left to start-up ("-h" is the host, so help is "--help" only).
#ifndef GUISHELL_PROGRAMOPTIONS_H
#define GUISHELL_PROGRAMOPTIONS_H

#include <optional>
#include <ostream>
#include <string>

namespace gui {

// What "--help" prints.
std::string helpText();

// The status to end the program with, or nothing when it goes on.
std::optional<int> answerProgramOptions(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace gui

#endif  // GUISHELL_PROGRAMOPTIONS_H
