// A stand-in for the mail engine as a program: "--file-verify" (signature
// check), "-c"/"-S" (emergency revocation) and the plain service run answer
// from a script, and every call's arguments are recorded, in the files of
// <program_double/program_double.h>.
//
// Every call takes the next token of the script (<program>.answers, else the
// environment variable QUORLIX_MAIL_DOUBLE_ANSWERS; counted in
// <program>.count).
// A "--file-verify" call whose package file is missing ends with status 2
// whatever the script says: the engine cannot verify what is not there.
// QUORLIX_MAIL_DOUBLE_AWAIT_PROGRAM and QUORLIX_MAIL_DOUBLE_AWAIT_TEXT, when
// set, make every call wait before it answers until the last call recorded
// by that program double has an argument starting with that text (10
// seconds at most): as with the real engine, which takes its time, a
// please-wait pop-up started before the call has then shown itself.
// QUORLIX_MAIL_DOUBLE_GATE, when set, makes every call wait before it
// answers until that file exists (two minutes at most): a test holds a run
// in the middle of its work for as long as it needs.
#include <program_double/program_double.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

constexpr int STATUS_NO_FILE = 2;

bool last_call_starts_with(const std::string& program, const std::string& text)
{
    const std::vector<program_double::call> calls = program_double::read_calls(program);
    if (calls.empty())
        return false;
    for (const std::string& argument : calls.back())
        if (argument.compare(0, text.size(), text) == 0)
            return true;
    return false;
}

void await_recorded_call()
{
    const char* program = std::getenv("QUORLIX_MAIL_DOUBLE_AWAIT_PROGRAM");
    const char* text = std::getenv("QUORLIX_MAIL_DOUBLE_AWAIT_TEXT");
    if (program == nullptr || text == nullptr)
        return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!last_call_starts_with(program, text) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void await_gate()
{
    const char* gate = std::getenv("QUORLIX_MAIL_DOUBLE_GATE");
    if (gate == nullptr)
        return;
    struct stat st;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (::stat(gate, &st) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

} // namespace

int main(int argc, char** argv)
{
    const std::string program = argv[0];
    const std::vector<std::string> arguments(argv + 1, argv + argc);

    const std::string token = program_double::record_call(program, arguments, true, "count",
                                                          "QUORLIX_MAIL_DOUBLE_ANSWERS");
    if (token.empty())
        return 2;

    if (arguments.size() == 2 && arguments[0] == "--file-verify") {
        struct stat st;
        if (::stat(arguments[1].c_str(), &st) != 0)
            return STATUS_NO_FILE;
    }
    await_recorded_call();
    await_gate();
    program_double::act_on(token);
}
