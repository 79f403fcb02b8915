// GuiConfig: the configuration program's own settings (window mode, engine
// host and port, show-revoked flag, last import and export paths), kept
// between runs in the small binary file "quorlix-gui.conf" in the user
// folder. It is separate from the engine's configuration.
//
// The file lives at guiConfigPath (guishell/userpaths.h) unless another
// file was set (tests keep theirs in a folder of their own).
//
// File format, no header and nothing between or after the fields: mode,
// host, port, plugins folder, language file, show-revoked, import path,
// export path. Integers are 4 bytes, signed, most significant byte first;
// a text is a 4-byte length N (same encoding) followed by exactly N bytes.
//
// Reading never fails loudly: a missing or unreadable file leaves the record
// as it is; a file that ends early, or a length field that is negative or
// longer than the bytes left, ends the reading there (integers after that
// point keep their values, texts after it become empty).
#ifndef GUISHELL_GUICONFIG_H
#define GUISHELL_GUICONFIG_H

#include <cstdint>
#include <iosfwd>
#include <string>

class GuiConfig
{
public:
    // The process-wide record, created with the defaults on first use.
    static GuiConfig* instance();
    // Deletes the process-wide record (the program's cleanup); the next
    // instance() makes a fresh one with the defaults.
    static void destroyInstance();

    // The settings file of load() and save(): guiConfigPath, or path once
    // set (an empty path brings guiConfigPath back).
    static void setFilePath(const std::string& path);
    static std::string filePath();

    // A record holding the defaults.
    GuiConfig();

    // Reads the settings file (or path) into the record; see the file
    // comment for what a missing or damaged file does. Reports nothing.
    void load();
    void load(const std::string& path);

    // Writes the record to the settings file (or path): to a new file of
    // the user's only (0600) beside it, synced, renamed over it, and the
    // folder synced, so that neither a failed write nor a power cut leaves
    // a cut-off file. Reports nothing.
    void save() const;
    void save(const std::string& path) const;

    // Prints every member, labelled, one per line on standard output.
    void dump() const;

    std::int32_t m_mode;             // 1 simple, 0 expert
    std::string m_orvtraHost;
    std::int32_t m_orvtraPort;
    std::string m_pluginsDirectory;  // stored only
    std::string m_languageFile;      // stored only
    std::int32_t m_showRevoked;      // 0 or 1
    std::string m_lastImportPath;
    std::string m_lastExportPath;
};

// One text field: the 4-byte big-endian length and the bytes.
void writeString(std::ostream& out, const std::string& text);
// Reads one text field from in. On success text becomes the bytes up to the
// first zero byte among them and the result is true. When the length cannot
// be read, is negative, or is longer than what in still holds, text becomes
// empty, in is left failed and the result is false.
bool readString(std::istream& in, std::string& text);

#endif
