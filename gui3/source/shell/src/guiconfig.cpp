// The configuration program's settings record and its binary file.
//
// Every field is read and written byte by byte in big-endian order (the
// format of the program's first platform), and every text length is checked
// against the bytes really there before anything is kept, so a damaged file
// can neither crash the program nor make it allocate more than the file holds.
#include <guishell/guiconfig.h>

#include <guishell/userpaths.h>

#include <platformfiles/files.h>

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

namespace {

// Texts are read in steps of this size, so a length field claiming more
// than the file holds fails after reading what is there, not before.
const std::size_t READ_CHUNK = 4096;

void writeInt32(std::ostream& out, std::int32_t value)
{
    const std::uint32_t bits = static_cast<std::uint32_t>(value);
    const char bytes[4] = {static_cast<char>((bits >> 24) & 0xff),
                           static_cast<char>((bits >> 16) & 0xff),
                           static_cast<char>((bits >> 8) & 0xff),
                           static_cast<char>(bits & 0xff)};
    out.write(bytes, sizeof bytes);
}

bool readInt32(std::istream& in, std::int32_t& value)
{
    unsigned char bytes[4];
    if (!in.read(reinterpret_cast<char*>(bytes), sizeof bytes))
        return false;
    const std::uint32_t bits = (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
                               (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
    value = static_cast<std::int32_t>(bits);
    return true;
}

GuiConfig* g_instance = nullptr;
std::mutex g_instanceMutex;

} // namespace

void writeString(std::ostream& out, const std::string& text)
{
    writeInt32(out, static_cast<std::int32_t>(text.size()));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool readString(std::istream& in, std::string& text)
{
    text.clear();
    std::int32_t length = 0;
    if (!readInt32(in, length))
        return false;
    if (length < 0) {
        in.setstate(std::ios::failbit);
        return false;
    }
    std::string bytes;
    std::size_t left = static_cast<std::size_t>(length);
    while (left > 0) {
        const std::size_t step = left < READ_CHUNK ? left : READ_CHUNK;
        const std::size_t had = bytes.size();
        bytes.resize(had + step);
        if (!in.read(&bytes[had], static_cast<std::streamsize>(step)))
            return false;
        left -= step;
    }
    // The stored text ends at its first zero byte, as a C string would.
    text.assign(bytes.c_str());
    return true;
}

GuiConfig* GuiConfig::instance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    if (!g_instance)
        g_instance = new GuiConfig;
    return g_instance;
}

void GuiConfig::destroyInstance()
{
    std::lock_guard<std::mutex> guard(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
}

GuiConfig::GuiConfig()
    : m_mode(1),
      m_orvtraHost("localhost"),
      m_orvtraPort(-1),
      m_pluginsDirectory("plugins"),
      m_languageFile("default"),
      m_showRevoked(0),
      m_lastImportPath(userConfigDirectory),
      m_lastExportPath(userConfigDirectory)
{
}

namespace {
std::string g_filePath;
}  // namespace

void GuiConfig::setFilePath(const std::string& path)
{
    g_filePath = path;
}

std::string GuiConfig::filePath()
{
    return g_filePath.empty() ? guiConfigPath : g_filePath;
}

void GuiConfig::load()
{
    load(filePath());
}

void GuiConfig::load(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
    if (!in.is_open())
        return;

    // From the first field that cannot be read on, integers keep their
    // values and texts become empty.
    bool ok = true;
    auto readInt = [&](std::int32_t& value) {
        if (ok)
            ok = readInt32(in, value);
    };
    auto readText = [&](std::string& text) {
        if (ok)
            ok = readString(in, text);
        else
            text.clear();
    };

    readInt(m_mode);
    readText(m_orvtraHost);
    readInt(m_orvtraPort);
    readText(m_pluginsDirectory);
    readText(m_languageFile);
    readInt(m_showRevoked);
    readText(m_lastImportPath);
    readText(m_lastExportPath);
}

void GuiConfig::save() const
{
    save(filePath());
}

void GuiConfig::save(const std::string& path) const
{
    std::ostringstream out(std::ios::out | std::ios::binary);
    writeInt32(out, m_mode);
    writeString(out, m_orvtraHost);
    writeInt32(out, m_orvtraPort);
    writeString(out, m_pluginsDirectory);
    writeString(out, m_languageFile);
    writeInt32(out, m_showRevoked);
    writeString(out, m_lastImportPath);
    writeString(out, m_lastExportPath);
    const std::string bytes = out.str();

    // Under a fresh temporary name of its own (another run of the program
    // may save at the same moment), the user's only, like the folder it
    // lies in. A settings file that cannot be saved keeps its old content;
    // the program goes on with the settings it holds.
    (void)platformfiles::replace_path(path, bytes);
}

void GuiConfig::dump() const
{
    std::cout << "mode: " << (m_mode == 1 ? "simple" : "expert") << "\n"
              << "host: " << m_orvtraHost << "\n"
              << "port: " << m_orvtraPort << "\n"
              << "plugins directory: " << m_pluginsDirectory << "\n"
              << "language file: " << m_languageFile << "\n"
              << "show revoked: " << m_showRevoked << "\n"
              << "last import path: " << m_lastImportPath << "\n"
              << "last export path: " << m_lastExportPath << std::endl;
}
