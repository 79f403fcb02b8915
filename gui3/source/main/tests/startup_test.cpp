// The program quorlix-gui as a whole, run in child processes: its command
// line, its exit statuses, its handshake with the engine double on loopback
// (offscreen platform, a HOME of its own) and its help pages.
#include <guishell/guiconfig.h>
#include <guishell/programoptions.h>
#include <guishell/startup.h>

#include <quorlix/build_config.h>

#include <gui_test_support/channel_test_support.h>

#include <engine_double/engine_double.h>

#include <cipherpp/rng.h>
#include <guichannel/transformer_interface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fstream>
#include <random>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using channel_test::deadPort;
using channel_test::makeChannelKey;

const char WRONG_NUMBER[] = "[GUI]: Wrong number of Arguments supplied.Exiting...\n";
const char USAGE[] =
    "Usage: \n"
    "    -h <param> Host to connect to.\n"
    "    -p <param> Port to connect to.\n"
    "    -k <param> Key to use for encryption.\n";
const char INIT_OK[] = "[GUI]: transformerinterface init OK.";

// The program's own lines of standard error, without the toolkit's notes.
std::string ownLines(const std::string& err) {
    std::istringstream in(err);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.rfind("[GUI]", 0) == 0 || line == "Cannot connect to transformer" ||
            line.rfind("Cannot resolve", 0) == 0)
            kept += line + "\n";
    return kept;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program as the build made it.
std::string programFile() { return QUORLIX_GUI_PROGRAM; }

// A settings file in the program's own format that names the engine's
// host and port, so that a run without "-h" and "-p" goes where the test
// says and not to whatever "localhost" means on this machine.
void writeSettings(const std::string& file, const std::string& host, int port) {
    std::string bytes;
    const auto integer = [&bytes](std::int32_t value) {
        const auto u = static_cast<std::uint32_t>(value);
        for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((u >> shift) & 0xFF);
    };
    const auto text = [&](const std::string& value) {
        integer(static_cast<std::int32_t>(value.size()));
        bytes += value;
    };
    integer(1);  // simple mode
    text(host);
    integer(port);
    text("plugins");
    text("default");
    integer(0);
    text("");
    text("");
    std::ofstream(file, std::ios::binary) << bytes;
}

// The arguments a process shows to others, as /proc/<pid>/cmdline gives them.
std::vector<std::string> commandLineOf(pid_t pid) {
    const std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::string word;
    for (char c : raw) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

// Waits until the process catches signo (its handler is installed, as
// /proc shows); false when limit passed first or the process ended.
bool waitForHandler(pid_t pid, int signo, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    for (;;) {
        const std::string text = readFile(status);
        const std::size_t at = text.find("\nSigCgt:");
        if (at != std::string::npos &&
            (std::stoull(text.substr(at + 9), nullptr, 16) >> (signo - 1) & 1u) != 0)
            return true;
        if (text.empty() || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

struct Outcome {
    bool exited = false;  // ended by exit, not by a signal or the time limit
    int status = -1;
    std::string out;
    std::string err;
};

// One run of the program with its own HOME (holding ~/.quorlix/).
class ProgramRun {
public:
    explicit ProgramRun(std::vector<std::string> args) : m_args(std::move(args)) {
        char pattern[] = "/tmp/quorlix-gui-test-XXXXXX";
        m_home = ::mkdtemp(pattern);
        ::mkdir((m_home + "/.quorlix").c_str(), 0700);
    }
    ~ProgramRun() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;  // clean-up only: what cannot go stays in /tmp
        std::filesystem::remove_all(m_home, ignored);
    }

    const std::string& home() const { return m_home; }
    // The toolkit's platform for the run (offscreen unless set).
    void setPlatform(std::string platform) { m_platform = std::move(platform); }
    std::string settingsFile() const { return m_home + "/.quorlix/quorlix-gui.conf"; }

    void start() {
        const std::string program = programFile();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (std::string& a : m_args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env{"HOME=" + m_home, "QT_QPA_PLATFORM=" + m_platform,
                                     "XDG_RUNTIME_DIR=" + m_home,
                                     "PATH=/usr/bin:/bin"};
        if (const char* asan = std::getenv("ASAN_OPTIONS")) env.push_back(std::string("ASAN_OPTIONS=") + asan);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string outFile = m_home + "/out", errFile = m_home + "/err";
        m_pid = ::fork();
        if (m_pid == 0) {
            const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // Nothing else of the test's: an engine double's listening
            // socket kept open here would take connections after the test
            // stopped the engine.
            ::closefrom(3);
            if (::chdir(m_home.c_str()) != 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }

    void signal(int signo) { ::kill(m_pid, signo); }
    pid_t pid() const { return m_pid; }
    // Standard output so far; waits up to limit for text to appear in it.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (readFile(m_home + "/out").find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // The same for standard error.
    bool waitForError(const std::string& text, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (readFile(m_home + "/err").find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    bool running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

    Outcome wait(std::chrono::milliseconds limit) {
        Outcome o;
        const auto end = std::chrono::steady_clock::now() + limit;
        int raw = 0;
        while (::waitpid(m_pid, &raw, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) return finish(o);
            std::this_thread::sleep_for(20ms);
        }
        m_pid = -1;
        o.exited = WIFEXITED(raw);
        o.status = o.exited ? WEXITSTATUS(raw) : -1;
        return finish(o);
    }

    Outcome run(std::chrono::milliseconds limit = 60s) {
        start();
        return wait(limit);
    }

private:
    Outcome finish(Outcome& o) {
        o.out = readFile(m_home + "/out");
        o.err = readFile(m_home + "/err");
        return o;
    }

    std::vector<std::string> m_args;
    std::string m_platform = "offscreen";
    std::string m_home;
    pid_t m_pid = -1;
};

class ProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureGlobalRng(globalRng); }
    void SetUp() override {
        if (::access(programFile().c_str(), X_OK) != 0)
            FAIL() << "build the program quorlix-gui first: " << programFile();
    }
};

struct BadLine {
    const char* what;
    std::vector<std::string> args;
    std::string err;
    std::string out;
};

TEST_F(ProgramTest, BadCommandLinesEndWith255) {
    const BadLine cases[] = {
        {"one word", {"-h"}, WRONG_NUMBER, USAGE},
        {"three words", {"-h", "localhost", "-p"}, WRONG_NUMBER, USAGE},
        {"five words", {"-h", "a", "-p", "1", "-k"}, WRONG_NUMBER, USAGE},
        {"eight words", {"-h", "a", "-p", "1", "-k", "x", "-h", "b"}, WRONG_NUMBER, USAGE},
        // Exactly two pairs: the first unknown one ends it, without usage.
        {"two pairs, first unknown", {"-kx", "secret", "-h", "a"},
         "[GUI]: Unknown parameter: -kx secret\n", ""},
        {"two pairs, second unknown", {"-h", "a", "-x", "1"},
         "[GUI]: Unknown parameter: -x 1\n", ""},
    };
    for (const BadLine& c : cases) {
        SCOPED_TRACE(c.what);
        ProgramRun run(c.args);
        const Outcome o = run.run();
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(ownLines(o.err), c.err);
        EXPECT_EQ(o.out, c.out);
    }
}

// The options of two dashes are answered before the program makes anything:
// the run has a toolkit platform that does not exist (an application object
// would abort on it), and it leaves no settings file behind.
TEST_F(ProgramTest, OptionsOfTwoDashesAreAnsweredBeforeAnythingElse) {
    const std::string usage = "Usage: quorlix-gui [-h HOST] [-p PORT] [-k KEY]\n";
    const std::string version = std::string("quorlix-gui ") + quorlix::build::version_text + "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string errStart;
    };
    const Case cases[] = {
        {{"--help"}, 0, gui::helpText(), ""},
        {{"-h", "localhost", "--help"}, 0, gui::helpText(), ""},
        {{"--version"}, 0, version, ""},
        {{"--verbose"}, 255, "", "[GUI]: Unknown option: --verbose\n" + usage},
        {{"--version", "--"}, 255, "", "[GUI]: Unknown option: --\n" + usage},
        {{"-k", "x", "--help=all"}, 255, "", "[GUI]: Unknown option: --help=all\n" + usage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ProgramRun run(c.args);
        run.setPlatform("no-such-platform");
        const Outcome o = run.run();
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err.substr(0, c.errStart.size()), c.errStart);
        if (c.errStart.empty()) {
            EXPECT_EQ(o.err, "");
        }
        EXPECT_NE(::access(run.settingsFile().c_str(), F_OK), 0);
    }
    EXPECT_NE(gui::helpText().find("    --version  Show the version.\n"), std::string::npos);
}

// Start-up failures after the command line are written and then told in a
// box that stays until the user has seen it (the box itself is answered
// through the display in the real-input tests): the run is still there
// once its line is out, and is ended by the test.
Outcome endAfterTheBox(ProgramRun& run, const std::string& line) {
    EXPECT_TRUE(run.waitForError(line, 30s)) << line;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(run.running()) << "the box is gone without an answer";
    run.signal(SIGKILL);
    return run.wait(10s);
}

// One or three pairs with an unknown one only complain: start-up goes on
// (and here finds no engine). The engine's address is one the test
// controls: numeric, given by "-h" or by the settings file.
TEST_F(ProgramTest, UnknownPairAmongOneOrThreeGoesOn) {
    const std::string port = std::to_string(deadPort());
    const std::vector<std::vector<std::string>> lines{
        {"-kx", "1"},
        {"-kx", "1", "-h", "127.0.0.1", "-p", port},
    };
    for (const auto& args : lines) {
        ProgramRun run(args);
        writeSettings(run.settingsFile(), "127.0.0.1", std::stoi(port));
        run.start();
        const Outcome o = endAfterTheBox(run, "Cannot connect to transformer\n");
        EXPECT_EQ(ownLines(o.err),
                  "[GUI]: Unknown parameter: -kx 1\nCannot connect to transformer\n");
        EXPECT_NE(o.out.find(USAGE), std::string::npos) << o.out;
    }
}

// A port outside 1 to 65535 is no port: the program says so (in its box)
// and tries no connection, where the socket layer would have cut the
// number to 16 bits and knocked at port 65535 of whatever listens there.
// The settings' "none" (-1, a start without "-p" or settings file) is one
// such port.
TEST_F(ProgramTest, APortOutsideTheRangeIsNeverTriedCutTo16Bits) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(65535);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        ::close(listener);
        GTEST_SKIP() << "port 65535 on 127.0.0.1 is taken on this machine";
    }
    const std::vector<std::vector<std::string>> lines{
        {},
        {"-h", "127.0.0.1", "-p", "131071"},
        {"-h", "127.0.0.1", "-p", "-1"},
    };
    for (const auto& args : lines) {
        SCOPED_TRACE(args.empty() ? std::string("no arguments") : args.back());
        ProgramRun run(args);
        run.start();
        const Outcome o = endAfterTheBox(run, "Cannot connect to transformer\n");
        EXPECT_EQ(ownLines(o.err), "Cannot connect to transformer\n");
        const int taken = ::accept(listener, nullptr, nullptr);
        EXPECT_LT(taken, 0) << "the program connected to port 65535";
        if (taken >= 0) ::close(taken);
    }
    ::close(listener);
}

// A host name that names no address is reported as such. The empty label
// makes the name malformed, so no name service is asked and the answer is
// the same on every machine.
TEST_F(ProgramTest, UnresolvableHostIsReportedAsSuch) {
    ProgramRun run({"-h", "engine..invalid", "-p", "1"});
    run.start();
    const Outcome o = endAfterTheBox(run, "Cannot resolve transformer host 'engine..invalid'\n");
    EXPECT_EQ(ownLines(o.err), "Cannot resolve transformer host 'engine..invalid'\n");
    EXPECT_NE(::access(run.settingsFile().c_str(), F_OK), 0) << "no cleanup after a failed start";
}

// The refusal goes to standard output and into a box the user must see:
// the program waits for it (the box itself is answered in the start-up's
// own test) and changes nothing meanwhile.
TEST_F(ProgramTest, RefusedHandshakeIsPrintedAndShownUntilSeen) {
    const std::pair<int, std::string> cases[] = {
        {258, "[GUI]: There seems to be a gui already connected to transformer, exiting...\n"},
        {262, "[GUI]: Quorlix Mail is currently not permitting GUI requests, exiting...\n"},
        {300, "[GUI]: FATAL: Handshake with transformer failed, recvd cmd 300.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string key = makeChannelKey();
        engine_double::EngineDouble engine(key, gui::CHANNEL_KEY_ID);
        engine.setHelloReply(c.first);
        ProgramRun run({"-h", "127.0.0.1", "-p", std::to_string(engine.port()), "-k", key});
        run.start();
        ASSERT_TRUE(run.waitForOutput(c.second, 60s));
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(run.running()) << "the box is gone without an answer";
        run.signal(SIGKILL);
        const Outcome o = run.wait(60s);
        EXPECT_EQ(o.out, c.second);
        EXPECT_EQ(o.err.find(key), std::string::npos);
        EXPECT_NE(::access(run.settingsFile().c_str(), F_OK), 0);
        EXPECT_TRUE(engine.errors().empty());
    }
}

// A good run ended by SIGTERM: status 0, the settings file written, the
// goodbye sent, the key never printed. A toolkit option in front is taken
// out before the arguments are counted.
TEST_F(ProgramTest, SigtermEndsAGoodRunWith0) {
    const std::string key = makeChannelKey();
    engine_double::EngineDouble engine(key, gui::CHANNEL_KEY_ID);
    engine.setConfig("quorlix", "");
    ProgramRun run({"-style", "Fusion", "-h", "127.0.0.1", "-p", std::to_string(engine.port()),
                    "-k", key});
    run.start();
    ASSERT_TRUE(engine.waitForRequests(2, 60s));  // hello, engine configuration
    // Others read the command line from /proc: the key is gone from it,
    // the option stays.
    const std::vector<std::string> shown = commandLineOf(run.pid());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "-k"), shown.end());
    for (const std::string& word : shown) EXPECT_EQ(word.find(key.substr(0, 8)), std::string::npos);
    // The handlers come after the first window: start-up has ended then.
    ASSERT_TRUE(waitForHandler(run.pid(), SIGTERM, 60s));
    run.signal(SIGTERM);
    const Outcome o = run.wait(60s);

    EXPECT_TRUE(o.exited) << o.out << o.err;
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find(INIT_OK), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find(key), std::string::npos);
    EXPECT_EQ(o.err.find(key), std::string::npos);
    EXPECT_EQ(::access(run.settingsFile().c_str(), F_OK), 0) << "cleanup saves the settings";

    const auto requests = engine.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().command, CMD_HELLO);
    EXPECT_EQ(requests.back().command, CMD_GOODBYE);
    EXPECT_TRUE(engine.errors().empty());
}

// The engine stops in the middle of a session: the program does not end by
// itself (the window asks whether to wait for the engine or quit), and
// SIGTERM then still ends it with 0 and its settings saved.
TEST_F(ProgramTest, EngineGoneMidSessionLeavesTheProgramRunning) {
    const std::string key = makeChannelKey();
    auto engine = std::make_unique<engine_double::EngineDouble>(key, gui::CHANNEL_KEY_ID);
    engine->setConfig("quorlix", "");
    ProgramRun run({"-h", "127.0.0.1", "-p", std::to_string(engine->port()), "-k", key});
    run.start();
    ASSERT_TRUE(engine->waitForRequests(5, 60s));  // up to the poller's first round
    ASSERT_TRUE(waitForHandler(run.pid(), SIGTERM, 60s));
    engine.reset();
    // The poller has found the engine gone; the program waits for it. What
    // follows is no wait for an event: an unwanted end of the program would
    // show within this span.
    ASSERT_TRUE(run.waitForError("Error connecting to quorlix-mail\n", 60s))
        << "the engine's loss was not noticed";
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(run.running());
    run.signal(SIGTERM);
    const Outcome o = run.wait(60s);

    EXPECT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(::access(run.settingsFile().c_str(), F_OK), 0) << "cleanup saves the settings";
    EXPECT_EQ(o.err.find("QThread"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Error connecting to quorlix-mail\n"), std::string::npos) << o.err;
}

// SIGTERM while the poller waits for an engine that does not answer its
// account list: the program stops the poller's exchange, ends with 0 and
// says goodbye, instead of destroying the running thread.
TEST_F(ProgramTest, SigtermWhileThePollerWaitsOnASlowEngine) {
    const std::string key = makeChannelKey();
    engine_double::EngineDouble engine(key, gui::CHANNEL_KEY_ID);
    engine.setConfig("quorlix", "");
    ProgramRun run({"-h", "127.0.0.1", "-p", std::to_string(engine.port()), "-k", key});
    run.start();
    // Hello, engine configuration, the window's account list; then the
    // engine falls silent on account lists.
    ASSERT_TRUE(engine.waitForRequests(3, 60s));
    ASSERT_TRUE(engine.waitForIdle(60s));
    engine.failRepliesTo(CMD_ACCOUNT_STATUS, engine_double::Fault::Silent);
    ASSERT_TRUE(engine.waitForRequests(5, 60s));  // the poller's poll and list
    ASSERT_EQ(engine.requests().back().command, CMD_ACCOUNT_STATUS);
    ASSERT_TRUE(waitForHandler(run.pid(), SIGTERM, 60s));
    run.signal(SIGTERM);
    const Outcome o = run.wait(60s);

    EXPECT_TRUE(o.exited) << o.err;
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err.find("QThread"), std::string::npos) << o.err;
    EXPECT_EQ(ownLines(o.err), "");
    EXPECT_EQ(engine.requests().back().command, CMD_GOODBYE);
    EXPECT_EQ(::access(run.settingsFile().c_str(), F_OK), 0) << "cleanup saves the settings";
    EXPECT_TRUE(engine.errors().empty()) << ::testing::PrintToString(engine.errors());
}

// An engine that never hands over its configuration: start-up says why
// after its five tries, with a goodbye so that the engine takes the next
// window (the status 1 after the box is answered: ProgramInputTest).
TEST_F(ProgramTest, NoConfigurationAtStartUpSaysWhy) {
    const std::string key = makeChannelKey();
    engine_double::EngineDouble engine(key, gui::CHANNEL_KEY_ID);
    engine.failRepliesTo(CMD_GET_CONFIG, engine_double::Fault::CloseMidHeader);
    ProgramRun run({"-h", "127.0.0.1", "-p", std::to_string(engine.port()), "-k", key});
    run.start();
    const Outcome o = endAfterTheBox(
        run, "[GUI]: Cannot read the configuration from Quorlix Mail, exiting...\n");

    EXPECT_EQ(ownLines(o.err), "[GUI]: Cannot read the configuration from Quorlix Mail, exiting...\n");
    std::vector<int> commands;
    for (const auto& r : engine.requests()) commands.push_back(r.command);
    EXPECT_EQ(commands, (std::vector<int>{CMD_HELLO, CMD_GET_CONFIG, CMD_GET_CONFIG, CMD_GET_CONFIG,
                                          CMD_GET_CONFIG, CMD_GET_CONFIG, CMD_GOODBYE}));
    EXPECT_NE(::access(run.settingsFile().c_str(), F_OK), 0);
}

// The built program started in each saved mode, with a home folder of its
// own, against the engine double: it loads the pages of that mode's help
// browsers at start (as it does at a switch to that mode) and says nothing
// about a missing help file.
TEST(HelpPagesProgram, StartsInEitherModeWithoutMissingPages)
{
    ensureGlobalRng(globalRng);
    const std::string program = programFile();
    ASSERT_EQ(::access(program.c_str(), X_OK), 0) << "build quorlix-gui first";
    for (const std::int32_t mode : {1, 0}) {
        SCOPED_TRACE(mode);
        char pattern[] = "/tmp/quorlix-help-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const std::string home = pattern;
        ::mkdir((home + "/.quorlix").c_str(), 0700);
        GuiConfig::instance()->m_mode = mode;
        GuiConfig::instance()->save(home + "/.quorlix/quorlix-gui.conf");
        GuiConfig::destroyInstance();

        const std::string key = makeChannelKey();
        engine_double::EngineDouble engine(key, gui::CHANNEL_KEY_ID);
        engine.setConfig("quorlix", "");
        // Everything the child needs is made before it is forked: after the
        // fork of a process with threads only plain system calls are safe.
        const std::string port = std::to_string(engine.port());
        const std::string errFile = home + "/err", homeVar = "HOME=" + home,
                          runtime = "XDG_RUNTIME_DIR=" + home;
        char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-h"),
                              const_cast<char*>("127.0.0.1"), const_cast<char*>("-p"),
                              const_cast<char*>(port.c_str()), const_cast<char*>("-k"),
                              const_cast<char*>(key.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>(homeVar.c_str()), const_cast<char*>(runtime.c_str()),
                              const_cast<char*>("QT_QPA_PLATFORM=offscreen"), nullptr};
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int out = ::open("/dev/null", O_WRONLY);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (::chdir(home.c_str()) != 0) ::_exit(127);
            ::execve(argv[0], argv, envp);
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // Hello and the configuration come before the help pages are read;
        // the window shows once they are.
        EXPECT_TRUE(engine.waitForRequests(2, 60s));
        EXPECT_TRUE(waitForHandler(pid, SIGTERM, 60s));
        ::kill(pid, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        const std::string err = readFile(home + "/err");
        std::error_code ignored;  // clean-up only: what cannot go stays in /tmp
        std::filesystem::remove_all(home, ignored);

        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
        EXPECT_EQ(err.find("Cannot open helpfile"), std::string::npos) << err;
    }
}

}  // namespace
