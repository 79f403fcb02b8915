// The profile slots both main windows have: export the engine configuration
// to a file the user chooses (remembered for the next save), and import one.
#ifndef GUIWINDOWS_PROFILEFILES_H
#define GUIWINDOWS_PROFILEFILES_H

#include <guishell/prompts.h>

#include <configfilemanager/configuration.h>

#include <QString>

#include <functional>

class ConfigFileManager;
struct QMetaObject;
class QWidget;

namespace gui {

class ProfileFiles {
public:
    // Exports and imports manager's configuration, which outlives this;
    // texts: the translation context of the window's texts (its class).
    ProfileFiles(ConfigFileManager& manager, const QMetaObject* texts)
        : m_manager(manager), m_texts(texts) {}

    // Exports to the remembered file, asking for one first when there is
    // none. A failure is shown in a box over parent.
    void save(const Prompts& prompts, QWidget* parent);
    // Asks for a file, remembers it and exports to it.
    void saveAs(const Prompts& prompts, QWidget* parent);
    // Asks for a file and imports it; reinit then shows the configuration
    // read. A file with errors is said in a box.
    void open(const Prompts& prompts, QWidget* parent,
              const std::function<void(const m_configuration&)>& reinit);

private:
    QString askSaveName(const Prompts& prompts, QWidget* parent) const;
    void refuseFileName(const Prompts& prompts, QWidget* parent, const QString& path) const;
    QString tr(const char* text) const;

    ConfigFileManager& m_manager;
    const QMetaObject* m_texts;
    QString m_file;
};

}  // namespace gui

#endif  // GUIWINDOWS_PROFILEFILES_H
