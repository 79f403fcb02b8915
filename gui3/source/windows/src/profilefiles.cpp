// Profile export and import of the main windows.
#include <guiwindows/profilefiles.h>

#include <guishell/filenames.h>

#include <configfilemanager/config_file_manager.h>

#include <QMetaObject>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

namespace gui {

namespace {
// Both the save and the open dialog are given this same name.
const char* const kDialogName = "save file dialog";
}  // namespace

// Translates text in the window's translation context m_texts, with no disambiguation.
QString ProfileFiles::tr(const char* text) const
{
    return m_texts->tr(text, nullptr);
}

// The name the user picks for saving; save and saveAs take an empty result to mean nothing was
// chosen.
QString ProfileFiles::askSaveName(const Prompts& prompts, QWidget* parent) const
{
    return prompts.saveFile(parent, QString::fromLatin1(kDialogName),
                            tr("Choose a filename to save under"), QString(),
                            tr("Profiles *.prfl"), nullptr);
}

void ProfileFiles::refuseFileName(const Prompts& prompts, QWidget* parent,
                                  const QString& path) const
{
    prompts.message(Prompts::Icon::Critical, parent, tr("Error"),
                    tr("The file name \"%1\" cannot be passed on unchanged; nothing was done. "
                       "Please choose a file with another name.")
                        .arg(path),
                    QStringList(), 0, -1);
}

// Exports the profile to m_file, asking for a name only the first time, so later saves go to the
// same file without asking. If the export throws, its message is shown and m_file is kept.
void ProfileFiles::save(const Prompts& prompts, QWidget* parent)
{
    if (m_file.isEmpty())
        m_file = askSaveName(prompts, parent);
    if (m_file.isEmpty())
        return;
    // An empty result means the name cannot be passed on as bytes unchanged.
    const std::optional<std::string> path = fileNameBytes(m_file);
    if (!path) {
        refuseFileName(prompts, parent, m_file);
        // The refused name is forgotten, so the next save asks for a name again.
        m_file.clear();
        return;
    }
    try {
        m_manager.exportProfile(*path);
    } catch (const std::exception& e) {
        prompts.message(Prompts::Icon::Critical, parent, tr("Error"),
                        tr("The profile was not saved: %1").arg(QString::fromStdString(e.what())),
                        QStringList(), 0, -1);
    }
}

void ProfileFiles::saveAs(const Prompts& prompts, QWidget* parent)
{
    // If the dialog is cancelled, the previous m_file stays in use.
    const QString file = askSaveName(prompts, parent);
    if (file.isEmpty())
        return;
    m_file = file;
    save(prompts, parent);
}

void ProfileFiles::open(const Prompts& prompts, QWidget* parent,
                        const std::function<void(const m_configuration&)>& reinit)
{
    const QString file = prompts.openFile(parent, QString::fromLatin1(kDialogName),
                                          tr("Choose a filename to open"), QString(),
                                          tr("Profiles *.prfl"));
    if (file.isEmpty())
        return;
    const std::optional<std::string> path = fileNameBytes(file);
    if (!path) {
        refuseFileName(prompts, parent, file);
        return;
    }
    ConfigFileManager* cfm = &m_manager;
    // Starts at 0, so a thrown import also ends in the error box below.
    int imported = 0;
    try {
        imported = cfm->importProfile(*path);
    } catch (const std::exception& e) {
        // An unreadable file is an error reading the profile.
        std::cerr << e.what() << std::endl;
    }
    // Only a return of exactly 1 counts as success: reinit then gets a copy of the imported
    // configuration. Any other value shows one error box.
    if (imported == 1)
        reinit(cfm->copyConfiguration());
    else
        prompts.message(Prompts::Icon::Critical, parent, tr("Error"),
                        tr("There were errors reading this profile!"), QStringList(), 0, -1);
}

}  // namespace gui
