// "--help", "--version" and refused options of two dashes.
#include <guishell/programoptions.h>

#include <guishell/startup.h>

#include <quorlix/build_config.h>

#include <cstring>

namespace gui {

namespace {

// Shared by the help text and the refusal of an unknown option.
const char kUsage[] =
    "Usage: quorlix-gui [-h HOST] [-p PORT] [-k KEY]\n"
    "       quorlix-gui --help | --version\n";

const char kOptions[] =
    "    -h <param> Host to connect to.\n"
    "    -p <param> Port to connect to.\n"
    "    -k <param> Key to use for encryption.\n"
    "    --help     Show this text.\n"
    "    --version  Show the version.\n";

}  // namespace

std::string helpText()
{
    return std::string(kUsage) +
           "\n"
           "The configuration program of Quorlix Mail: accounts, security strategies\n"
           "and settings of the mail engine quorlix-mail. It connects to the engine at\n"
           "the host and port given here or, without them, at those of its settings\n"
           "file (~/.quorlix/quorlix-gui.conf).\n"
           "\n" +
           kOptions;
}

// Returns the exit status when an option was answered here; nullopt means the program goes on.
std::optional<int> answerProgramOptions(int argc, char** argv, std::ostream& out, std::ostream& err)
{
    const char* refused = nullptr;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        // "--help" wins wherever it stands, even after an unknown option or "--version": "--foo
        // --help" prints the help and gives 0.
        if (std::strcmp(argv[i], "--help") == 0) {
            out << helpText();
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0)
            version = true;
        else if (std::strncmp(argv[i], "--", 2) == 0 && !refused)
            refused = argv[i];
    }
    // An unknown option beats "--version": "--version --foo" prints the usage to err and gives
    // EXIT_STATUS_COMMAND_LINE.
    if (refused) {
        err << "[GUI]: Unknown option: " << refused << "\n" << kUsage << kOptions;
        return EXIT_STATUS_COMMAND_LINE;
    }
    if (version) {
        out << "quorlix-gui " << quorlix::build::version_text << "\n";
        return 0;
    }
    return std::nullopt;
}

}  // namespace gui
