// The help pages as shipped: the build puts them where the help browser of
// the built program looks, each window's Help opens its own page, and every
// control the window shows is described on it.
#include <guihelp/helpbrowser.h>
#include <guishell/startup.h>

#include <gui_test_support/controller_test_support.h>

#include <guiforms/helpdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>
#include <guiforms/recipientspecificdialog.h>

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A program file at the built program's depth below the build's top folder,
// where the build copies the pages; the browser looks beside it.
QString builtProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/quorlix-gui");
}

QString pageFile(const char* name)
{
    return QFileInfo(QCoreApplication::applicationDirPath() + "/../../../docs/help/" + name)
        .canonicalFilePath();
}

// The page's text as the browser shows it.
QString pageText(const char* name)
{
    QFile file(pageFile(name));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QTextDocument document;
    document.setHtml(QString::fromLatin1(file.readAll()));
    return document.toPlainText().simplified();
}

// Every text the window shows on its controls: button, check box, label,
// group box and tab texts and combo items, without mnemonics and closing
// colons.
QStringList controlTexts(const QWidget& window)
{
    QStringList texts;
    auto add = [&texts](QString text) {
        text.remove(QLatin1Char('&'));
        if (text.endsWith(QLatin1Char(':')))
            text.chop(1);
        text = text.simplified();
        if (!text.isEmpty() && !texts.contains(text))
            texts << text;
    };
    for (const QAbstractButton* b : window.findChildren<QAbstractButton*>())
        if (!b->objectName().startsWith(QLatin1String("qt_")))
            add(b->text());
    for (const QLabel* l : window.findChildren<QLabel*>())
        add(l->text());
    for (const QGroupBox* g : window.findChildren<QGroupBox*>())
        add(g->title());
    for (const QComboBox* c : window.findChildren<QComboBox*>())
        for (int i = 0; i < c->count(); ++i)
            add(c->itemText(i));
    for (const QTabWidget* t : window.findChildren<QTabWidget*>())
        for (int i = 0; i < t->count(); ++i)
            add(t->tabText(i));
    return texts;
}

class HelpPagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = programPath;
        m_program = builtProgram().toLocal8Bit();
        programPath = m_program.constData();
    }
    void TearDown() override { programPath = m_saved; }

    const char* m_saved = nullptr;
    QByteArray m_program;
};

// One window with its help dialog and browser, wired as the application
// controller wires them: the window's Help runs the dialog.
struct HelpCase {
    const char* page;
    gui::HelpMode mode;
    std::function<QWidget*()> makeWindow;
    std::function<QAbstractButton*(QWidget*)> helpButton;
    QString caption;
};

std::vector<HelpCase> helpCases()
{
    return {
        {"simple.htm", gui::SIMPLE_HELP, [] { return new MainDialogSimple; },
         [](QWidget* w) { return static_cast<MainDialogSimple*>(w)->buttonHelp; },
         "Quorlix Options (Simple Mode)"},
        {"expert.htm", gui::ADVANCED_HELP, [] { return new MainDialogAdvanced; },
         [](QWidget* w) { return static_cast<MainDialogAdvanced*>(w)->buttonHelp; },
         "Quorlix Options (Expert Mode)"},
        {"rss.htm", gui::RSS_HELP, [] { return new RecipientSpecificDialog; },
         [](QWidget* w) { return static_cast<RecipientSpecificDialog*>(w)->buttonHelp; },
         "Individual Recipient Strategies"},
    };
}

TEST_F(HelpPagesTest, EachWindowsHelpShowsItsPage)
{
    for (const HelpCase& c : helpCases()) {
        SCOPED_TRACE(c.page);
        std::unique_ptr<QWidget> window(c.makeWindow());
        auto* help = new HelpDialog(window.get());
        gui::HelpBrowser browser(c.mode);
        browser.setup(help);
        QObject::connect(c.helpButton(window.get()), &QAbstractButton::clicked, help, &QDialog::exec);

        testing::internal::CaptureStderr();
        browser.init(m_configuration());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        window->show();

        struct Seen {
            bool modal = false;
            QString file, title, text;
            int sections = 0;
        } seen;
        controller_test::ModalCloser closer([&](QWidget* modal) {
            seen.modal = modal == help;
            seen.file = QFileInfo(help->textBrowser->source().toLocalFile()).canonicalFilePath();
            seen.title = help->textBrowser->documentTitle();
            seen.text = help->textBrowser->toPlainText();
            seen.sections = help->menuCombo->isEnabled() ? help->menuCombo->count() : 0;
            // For looking at the pages by eye: QUORLIX_FORM_SHOTS names a folder.
            const QByteArray shots = qgetenv("QUORLIX_FORM_SHOTS");
            if (!shots.isEmpty())
                help->grab().save(QDir(QString::fromLocal8Bit(shots)).filePath(QString(c.page) + ".png"));
            help->buttonClose->click();
        });
        c.helpButton(window.get())->click();

        EXPECT_EQ(closer.closed(), 1);
        EXPECT_TRUE(seen.modal);
        ASSERT_FALSE(pageFile(c.page).isEmpty()) << "the build did not copy the page";
        EXPECT_EQ(seen.file, pageFile(c.page));
        EXPECT_EQ(seen.title, c.caption);
        EXPECT_TRUE(seen.text.contains(c.caption));
        EXPECT_GE(seen.sections, 4);
        EXPECT_FALSE(help->isVisible());
    }
}

// Picking a section shows the page at that section.
TEST_F(HelpPagesTest, GoToShowsTheSection)
{
    HelpDialog help;
    gui::HelpBrowser browser(gui::ADVANCED_HELP);
    browser.setup(&help);
    browser.init(m_configuration());
    QStringList sections;
    for (int i = 0; i < help.menuCombo->count(); ++i)
        sections << help.menuCombo->itemText(i);
    EXPECT_EQ(sections, (QStringList{"Main", "Mail", "System", "Network", "Redirector", "Appearance",
                                     "Buttons", "Menus"}));
    emit help.menuCombo->textActivated("Redirector");
    EXPECT_EQ(help.textBrowser->source().fragment(), "Redirector");
}

// Each page names every control of its window, so none goes undescribed.
TEST(HelpPages, DescribeEveryControlOfTheirWindow)
{
    for (const HelpCase& c : helpCases()) {
        SCOPED_TRACE(c.page);
        std::unique_ptr<QWidget> window(c.makeWindow());
        const QString text = pageText(c.page);
        ASSERT_FALSE(text.isEmpty());
        QStringList missing;
        for (const QString& control : controlTexts(*window))
            if (!text.contains(control))
                missing << control;
        EXPECT_EQ(missing.join(" | ").toStdString(), "");
    }
}

// Started through the search path the program gets only its bare name; the
// pages are still found beside the program's own file.
TEST_F(HelpPagesTest, BareProgramNameStillFindsThePages)
{
    programPath = "quorlix-gui";
    HelpDialog help;
    gui::HelpBrowser browser(gui::RSS_HELP);
    browser.setup(&help);
    testing::internal::CaptureStderr();
    browser.init(m_configuration());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(QFileInfo(browser.helpFile()).canonicalFilePath(), pageFile("rss.htm"));
}

} // namespace
