// The help browser: one help page in a HelpDialog, its anchors in the
// "Go to:" combo, printing with page numbers, and the find dialog.
#include <guihelp/helpbrowser.h>

#include "helpprinting.h"

#include <guishell/controllericon.h>
#include <guishell/startup.h>
#include <guiforms/finddialog.h>
#include <guiforms/helpdialog.h>
#include <orvteli/assert.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace gui {

namespace {

const char* helpFileName(HelpMode mode)
{
    switch (mode) {
    case SIMPLE_HELP:
        return "simple.htm";
    case ADVANCED_HELP:
        return "expert.htm";
    case RSS_HELP:
        return "rss.htm";
    }
    // A mode outside the three is a fault of the caller, not of the user.
    ORVTELI_ASSERT(mode == SIMPLE_HELP || mode == ADVANCED_HELP || mode == RSS_HELP);
    return nullptr;
}

// The browser loads relative paths through its search paths, absolute ones
// as local files.
QUrl helpUrl(const QString& path)
{
    if (path.startsWith(QLatin1Char('/')))
        return QUrl::fromLocalFile(path);
    return QUrl(path);
}

bool readWholeFile(const QString& path, std::string& contents)
{
    const QByteArray name = path.toLocal8Bit();
    std::FILE* file = std::fopen(name.constData(), "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "Cannot open helpfile (%s): %s\n", name.constData(), std::strerror(errno));
        return false;
    }
    contents.clear();
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        contents.append(buffer, got);
    std::fclose(file);
    return true;
}

// The path the program was started by. A start through the search path
// gives a bare name, which says nothing about where the program lies; then
// the program's own file, as the system knows it, tells the folder.
QString ownProgramPath()
{
    const QString started = QString::fromLocal8Bit(programPath ? programPath : "");
    if (started.contains(QLatin1Char('/')) || QCoreApplication::instance() == nullptr)
        return started;
    return QCoreApplication::applicationFilePath();
}

} // namespace

HelpBrowser::HelpBrowser(HelpMode mode) : m_mode(mode) {}

HelpBrowser::~HelpBrowser() = default;

QString HelpBrowser::helpFilePath(const QString& programPath, HelpMode mode)
{
    QString path = programPath;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    path.truncate(slash + 1);
    path += QStringLiteral("../../../docs/help/");
    path += QString::fromLatin1(helpFileName(mode));
    return path;
}

QStringList HelpBrowser::anchorNames(const std::string& html)
{
    static const std::string start = "<a name=\"";
    QStringList names;
    std::string::size_type position = 0;
    for (;;) {
        const std::string::size_type found = html.find(start, position);
        if (found == std::string::npos)
            break;
        const std::string::size_type nameBegin = found + start.size();
        const std::string::size_type nameEnd = html.find('"', nameBegin);
        if (nameEnd == std::string::npos)
            break;
        names << QString::fromLatin1(html.data() + nameBegin, static_cast<int>(nameEnd - nameBegin));
        position = nameBegin;
    }
    return names;
}

void HelpBrowser::init(m_configuration /*config*/)
{
    if (m_dialog == nullptr)
        return;
    QTextBrowser* browser = m_dialog->textBrowser;
    m_helpFile = helpFilePath(ownProgramPath(), m_mode);
    if (m_helpFile.startsWith(QLatin1Char('.')))
        browser->setSearchPaths(QStringList() << QStringLiteral("."));

    std::string contents;
    if (!readWholeFile(m_helpFile, contents))
        return;
    const QStringList names = anchorNames(contents);
    for (const QString& name : names) {
        m_dialog->menuCombo->setEnabled(true);
        m_dialog->menuCombo->addItem(name);
    }
    browser->setSource(helpUrl(m_helpFile));
    m_textBrowser = browser;
}

void HelpBrowser::apply() {}

void HelpBrowser::cancel() {}

void HelpBrowser::ok() {}

void HelpBrowser::setup(QWidget* form)
{
    m_dialog = qobject_cast<HelpDialog*>(form);
    if (m_dialog == nullptr)
        return;
    m_dialog->setWindowIcon(QIcon(controllerIcon()));
    m_dialog->textBrowser->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    connect(m_dialog->buttonClose, &QPushButton::clicked, this, &HelpBrowser::cancelSlot);
    connect(m_dialog->buttonPrint, &QPushButton::clicked, this, &HelpBrowser::printSlot);
    connect(m_dialog->buttonFind, &QPushButton::clicked, this, &HelpBrowser::findSlot);
    connect(m_dialog->menuCombo, &QComboBox::textActivated, this, &HelpBrowser::menuChanged);
}

void HelpBrowser::show()
{
    if (m_dialog != nullptr)
        m_dialog->exec();
}

void HelpBrowser::cancelSlot()
{
    if (m_dialog != nullptr)
        m_dialog->close();
}

void HelpBrowser::printSlot()
{
    if (m_dialog == nullptr)
        return;
    QPrinter printer(QPrinter::HighResolution);
    printer.setFullPage(true);
    QPrintDialog setup(&printer, m_dialog);
    if (setup.exec() != QDialog::Accepted)
        return;
    QPainter painter(&printer);
    if (!painter.isActive())
        return;
    QTextDocument document;
    prepareHelpDocument(document, *m_dialog->textBrowser);
    paintHelpPages(painter, document, QSize(printer.width(), printer.height()), printer.logicalDpiY(),
                   [&printer]() { printer.newPage(); });
}

void HelpBrowser::findSlot()
{
    if (m_dialog == nullptr)
        return;
    m_findDialog = new FindDialog(m_dialog, nullptr, false, Qt::WindowFlags());
    // Return in the search line searches through its returnPressed(); a
    // default button would take the same key and search a second time.
    m_findDialog->buttonFind->setAutoDefault(false);
    m_findDialog->buttonClose->setAutoDefault(false);
    connect(m_findDialog->buttonClose, &QPushButton::clicked, this, &HelpBrowser::finddialog_cancelSlot);
    connect(m_findDialog->buttonFind, &QPushButton::clicked, this, &HelpBrowser::finddialog_findSlot);
    connect(m_findDialog->lineeditSearch_string, &QLineEdit::returnPressed, this, &HelpBrowser::finddialog_findSlot);
    connect(m_findDialog->lineeditSearch_string, &QLineEdit::textChanged, this, &HelpBrowser::enable_findSlot);
    m_findDialog->exec();
    delete m_findDialog;
    m_findDialog = nullptr;
}

void HelpBrowser::finddialog_cancelSlot()
{
    if (m_findDialog != nullptr)
        m_findDialog->close();
}

void HelpBrowser::finddialog_findSlot()
{
    if (m_findDialog == nullptr || m_dialog == nullptr)
        return;
    QTextDocument::FindFlags flags;
    if (m_findDialog->checkboxCase_sensitive->isChecked())
        flags |= QTextDocument::FindCaseSensitively;
    if (m_findDialog->checkboxWhole_word->isChecked())
        flags |= QTextDocument::FindWholeWords;
    if (m_findDialog->checkboxSearch_backwards->isChecked())
        flags |= QTextDocument::FindBackward;
    const bool found = m_dialog->textBrowser->find(m_findDialog->lineeditSearch_string->text(), flags);
    m_findDialog->labelInfo->setText(found ? QString() : tr("Nothing found"));
}

void HelpBrowser::enable_findSlot(const QString& /*text*/)
{
    if (m_findDialog != nullptr)
        m_findDialog->buttonFind->setEnabled(true);
}

void HelpBrowser::menuChanged(const QString& anchor)
{
    if (m_dialog == nullptr)
        return;
    QUrl url = helpUrl(m_helpFile);
    url.setFragment(anchor);
    m_dialog->textBrowser->setSource(url);
}

} // namespace gui

#include "guihelp/moc_helpbrowser.cpp"
