// SkinManager: the list of style plug-ins ("*.so") in one skins folder and
// the choice of one of them as the application's style.
#ifndef GUISHELL_SKINMANAGER_H
#define GUISHELL_SKINMANAGER_H

#include <string>
#include <vector>

class SkinManager {
public:
    // The folder "../data/plugins" (relative to the working folder), scanned.
    SkinManager();
    // That folder, scanned.
    explicit SkinManager(const std::string& directory);

    // Lists the folder's entries named "*.so" (files and folders), sorted by
    // name ignoring case; a missing folder gives an empty list.
    void rescan();
    // Makes the style of a listed name the application style; an unlisted
    // name does nothing.
    void setSkin(const std::string& name);
    // An existing folder is kept and scanned: true. A missing one shows the
    // critical box "Directory <folder> does not exist. Please choose another
    // one." and keeps folder and list: false.
    bool setDirectory(const std::string& directory);

    const std::vector<std::string>& skinNames() const { return m_skinNames; }
    const std::string& directory() const { return m_directory; }

private:
    std::vector<std::string> m_skinNames;
    std::string m_directory;
};

#endif // GUISHELL_SKINMANAGER_H
