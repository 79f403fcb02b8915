// The configuration program's settings file read from untrusted bytes: any
// file loads without failing, and the record it gives saves to a file that
// loads to the same record and saves to the same bytes.
#include "fuzz_support.h"

#include <guishell/guiconfig.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string g_folder;

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool sameRecord(const GuiConfig& a, const GuiConfig& b)
{
    return a.m_mode == b.m_mode && a.m_orvtraHost == b.m_orvtraHost && a.m_orvtraPort == b.m_orvtraPort &&
           a.m_pluginsDirectory == b.m_pluginsDirectory && a.m_languageFile == b.m_languageFile &&
           a.m_showRevoked == b.m_showRevoked && a.m_lastImportPath == b.m_lastImportPath &&
           a.m_lastExportPath == b.m_lastExportPath;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_folder = fuzz::scratchFolder("quorlix-fuzz-settings");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string damaged = g_folder + "/in.conf";
    const std::string saved = g_folder + "/out.conf";
    writeFile(damaged, data, size);
    GuiConfig record;
    record.load(damaged);

    // The text reader on its own stays inside the bytes.
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    std::string text;
    if (readString(stream, text))
        FUZZ_CHECK(text.size() + 4 <= size, "a text longer than its field");

    record.save(saved);
    const std::string first = readFile(saved);
    GuiConfig again;
    again.load(saved);
    FUZZ_CHECK(sameRecord(record, again), "a saved record loads differently");
    again.save(saved);
    FUZZ_CHECK(readFile(saved) == first, "a loaded record saves differently");
    return 0;
}
