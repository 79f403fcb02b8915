// Language files and the include-capable line stream on untrusted text. The
// input is split at zero bytes into up to three files, main.lng, a.lng and
// b.lng, side by side, so includes between them are followed (and loops
// among them cut). Loading fails only with std::runtime_error; every entry
// loaded translates without failing, with and without arguments.
#include "fuzz_support.h"

#include <libloc/incstream.h>
#include <libloc/libloc.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace {

std::string g_folder;
const char* const NAMES[] = {"main.lng", "a.lng", "b.lng"};

std::string format(const Localizer& localizer, const char* key, ...)
{
    va_list args;
    va_start(args, key);
    std::string out = localizer.format(key, args);
    va_end(args);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_folder = fuzz::scratchFolder("quorlix-fuzz-language");
    // "~/" in an include stays inside the folder; the loader's diagnostics
    // would drown the fuzzer's own output.
    setenv("HOME", g_folder.c_str(), 1);
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t start = 0;
    for (int file = 0; file < 3; ++file) {
        std::size_t end = start;
        while (end < size && (data[end] != 0 || file == 2))
            ++end;
        std::ofstream out(g_folder + "/" + NAMES[file], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data) + start, std::streamsize(end - start));
        start = end < size ? end + 1 : end;
    }
    const std::string main = g_folder + "/main.lng";

    // The line stream on its own.
    try {
        orvteli::LanguageFileStream stream(main.c_str());
        std::string line;
        int lines = 0;
        while (!stream.atEnd() && ++lines < 100000) {
            stream.getline(line, '\n');
            FUZZ_CHECK(line.size() < 2048, "a line longer than the line buffer");
        }
    } catch (const std::runtime_error&) {
    }

    Localizer localizer;
    try {
        localizer.load_file(main.c_str());
    } catch (const std::runtime_error&) {
    }
    int translated = 0;
    for (const auto& section : localizer.sections()) {
        for (const auto& entry : section.second) {
            // Keys are the program's own constants: names that would add
            // conversions to a key are not asked for.
            const std::string names = section.first + entry.first;
            if (names.find_first_of(" \t\r\n\v\f%:") != std::string::npos)
                continue;
            if (++translated > 32)
                return 0;
            const std::string key = "#" + section.first + ":" + entry.first;
            (void)format(localizer, key.c_str());
            (void)format(localizer, (key + " %s %d").c_str(), "text", 42);
        }
    }
    return 0;
}
