// The skins folder: style plug-ins named "*.so", one of which may become the
// application's style.
#include <guishell/skinmanager.h>

#include <guiutil/messages.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QStyle>
#include <QStyleFactory>

#include <algorithm>

namespace {
// Wraps translate with the fixed context "SkinManager", so the message texts of setDirectory are
// looked up under that context.
QString tr(const char* text)
{
    return QCoreApplication::translate("SkinManager", text);
}
} // namespace

// The relative default folder is resolved against the process's current working directory when
// rescan builds the QDir.
SkinManager::SkinManager() : SkinManager("../data/plugins") {}

SkinManager::SkinManager(const std::string& directory) : m_directory(directory)
{
    rescan();
}

// The list is emptied first, so a folder that has vanished leaves no names at all; otherwise the
// "*.so" entries are listed in name order, ignoring case.
void SkinManager::rescan()
{
    m_skinNames.clear();
    const QDir dir(QString::fromLocal8Bit(m_directory.c_str()));
    if (!dir.exists())
        return;
    const QStringList names =
        dir.entryList(QStringList() << QStringLiteral("*.so"), QDir::AllEntries | QDir::NoDotAndDotDot,
                      QDir::Name | QDir::IgnoreCase);
    for (const QString& name : names)
        m_skinNames.push_back(name.toLatin1().toStdString());
}

void SkinManager::setSkin(const std::string& name)
{
    // Only names from the last rescan are accepted; any other name is ignored silently.
    if (std::find(m_skinNames.begin(), m_skinNames.end(), name) == m_skinNames.end())
        return;
    // A name the factory knows no style for leaves the style as it is.
    if (QStyle* style = QStyleFactory::create(QString::fromLatin1(name.c_str())))
        QApplication::setStyle(style);
}

// On a missing folder the user sees a critical box, and the old folder and its list stay. Only an
// existing folder replaces them and is rescanned.
bool SkinManager::setDirectory(const std::string& directory)
{
    const QString folder = QString::fromLocal8Bit(directory.c_str());
    if (!QDir(folder).exists()) {
        guiutil::showCritical(tr("Error"), tr("Directory ") + folder + tr(" does not exist. Please choose another one."));
        return false;
    }
    m_directory = directory;
    rescan();
    return true;
}
