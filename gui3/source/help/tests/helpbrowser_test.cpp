// The help browser: page paths, anchors, jumping, the find dialog and the
// page layout of printing.
#include <guihelp/helpbrowser.h>
#include <guishell/startup.h>

#include "helpprinting.h"

#include <guiforms/finddialog.h>
#include <guiforms/helpdialog.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using gui::HelpBrowser;

// The help path is the program's folder, then ../../../docs/help/ and the mode's page; a bare or
// empty program name contributes no folder, and "./" is kept as given.
TEST(HelpBrowser, HelpFilePathFromProgramPath)
{
    const struct {
        const char* program;
        gui::HelpMode mode;
        const char* path;
    } cases[] = {
        { "/Applications/X.app/Contents/MacOS/quorlix-gui", gui::SIMPLE_HELP,
          "/Applications/X.app/Contents/MacOS/../../../docs/help/simple.htm" },
        { "./quorlix-gui", gui::ADVANCED_HELP, "./../../../docs/help/expert.htm" },
        { "quorlix-gui", gui::RSS_HELP, "../../../docs/help/rss.htm" },
        { "", gui::SIMPLE_HELP, "../../../docs/help/simple.htm" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelpBrowser::helpFilePath(c.program, c.mode).toStdString(), c.path) << c.program;
}

// anchorNames returns names in document order with duplicates kept; only quoted names count, so
// the unquoted intro yields nothing.
TEST(HelpBrowser, AnchorScan)
{
    const struct {
        const char* html;
        QStringList names;
    } cases[] = {
        { "<a name=\"intro\">x</a><a name=\"setup\"></a><a name=\"intro\">", { "intro", "setup", "intro" } },
        { "<p>no anchors</p>", {} },
        { "<a name=\"ok\"> <a name=\"open", { "ok" } },  // no closing quote ends the scan
        { "<a name=intro>", {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelpBrowser::anchorNames(c.html), c.names) << c.html;
}

namespace {

// A program folder three levels below a folder holding docs/help with the
// test pages, as the installation lays them out.
class InstalledHelp : public ::testing::Test {
protected:
    // The pages are copied into a fresh temporary tree, and the global programPath is pointed at a
    // program file three levels below it, so the browser resolves docs/help there.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        QDir root(m_root.path());
        ASSERT_TRUE(root.mkpath("X.app/Contents/MacOS"));
        ASSERT_TRUE(root.mkpath("docs/help"));
        for (const char* name : { "simple.htm", "expert.htm", "rss.htm" })
            ASSERT_TRUE(QFile::copy(QString(QUORLIX_TEST_DATA "/help/") + name, root.filePath("docs/help/") + name));
        m_program = root.filePath("X.app/Contents/MacOS/quorlix-gui").toStdString();
        // programPath is shared global state, so it is saved here and put back in TearDown for the
        // tests that follow.
        m_savedProgramPath = programPath;
        // m_program owns the string that programPath points into, so the pointer stays valid for
        // the whole test.
        programPath = m_program.c_str();
    }
    void TearDown() override { programPath = m_savedProgramPath; }

    QStringList comboItems() const
    {
        QStringList items;
        for (int i = 0; i < m_dialog.menuCombo->count(); ++i)
            items << m_dialog.menuCombo->itemText(i);
        return items;
    }

    QTemporaryDir m_root;
    std::string m_program;
    const char* m_savedProgramPath = nullptr;
    HelpDialog m_dialog;
};

} // namespace

TEST_F(InstalledHelp, InitLoadsPageAndAnchors)
{
    HelpBrowser browser(gui::SIMPLE_HELP);
    browser.setup(&m_dialog);
    EXPECT_EQ(m_dialog.textBrowser->frameStyle(), QFrame::Panel | QFrame::Sunken);
    EXPECT_FALSE(m_dialog.windowIcon().isNull());
    browser.init(m_configuration());

    EXPECT_TRUE(m_dialog.menuCombo->isEnabled());
    // The duplicate intro from the page becomes a second combo item; the combo shows anchors
    // exactly as scanned.
    EXPECT_EQ(comboItems(), (QStringList{ "intro", "setup", "intro" }));
    EXPECT_TRUE(m_dialog.textBrowser->toPlainText().contains("Encryption is tried first."));

    // Emitting textActivated stands in for the user picking an item; the browser then shows the
    // page file with that anchor as the fragment.
    emit m_dialog.menuCombo->textActivated("setup");
    EXPECT_EQ(m_dialog.textBrowser->source().fragment(), "setup");
    EXPECT_EQ(m_dialog.textBrowser->source().toLocalFile(), browser.helpFile());

    // The second init appends the same three anchors again, giving 6.
    browser.init(m_configuration());  // the combo is not cleared first
    EXPECT_EQ(m_dialog.menuCombo->count(), 6);
}

TEST_F(InstalledHelp, PageWithoutAnchorsLeavesComboDisabled)
{
    HelpBrowser browser(gui::ADVANCED_HELP);
    browser.setup(&m_dialog);
    browser.init(m_configuration());
    EXPECT_FALSE(m_dialog.menuCombo->isEnabled());
    EXPECT_EQ(m_dialog.menuCombo->count(), 0);
    EXPECT_TRUE(m_dialog.textBrowser->toPlainText().contains("no sections"));
}

TEST_F(InstalledHelp, MissingPageLeavesBrowserEmpty)
{
    // Removing the page before init makes the open fail; the error goes to stderr with the path,
    // and the browser and combo stay empty.
    ASSERT_TRUE(QFile::remove(m_root.filePath("docs/help/rss.htm")));
    HelpBrowser browser(gui::RSS_HELP);
    browser.setup(&m_dialog);
    testing::internal::CaptureStderr();
    browser.init(m_configuration());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Cannot open helpfile (" + browser.helpFile().toStdString() + "): No such file or directory\n");
    EXPECT_TRUE(m_dialog.textBrowser->toPlainText().isEmpty());
    EXPECT_EQ(m_dialog.menuCombo->count(), 0);
}

TEST_F(InstalledHelp, FindDialogSearchesAndCloses)
{
    HelpBrowser browser(gui::SIMPLE_HELP);
    browser.setup(&m_dialog);
    browser.init(m_configuration());

    struct Seen {
        bool findEnabledAtStart = true;
        bool findEnabledAfterTyping = false;
        bool findEnabledAfterEmptying = false;
        QString first, caseMiss, wholeMiss, backwards, nothing;
    } seen;
    // findSlot blocks until the find dialog closes, so the interactions are queued to run once its
    // event loop has started, and the lambda must click Close to let findSlot return.
    QTimer::singleShot(0, [&]() {
        FindDialog* find = browser.findDialog();
        ASSERT_NE(find, nullptr);
        EXPECT_EQ(find->parent(), &m_dialog);
        // Find starts disabled, is enabled by typing and stays enabled once the line is cleared
        // again.
        seen.findEnabledAtStart = find->buttonFind->isEnabled();
        find->lineeditSearch_string->setText("x");
        seen.findEnabledAfterTyping = find->buttonFind->isEnabled();
        find->lineeditSearch_string->clear();
        seen.findEnabledAfterEmptying = find->buttonFind->isEnabled();

        find->lineeditSearch_string->setText("encrypt");
        find->buttonFind->click();
        seen.first = find->labelInfo->text();
        find->checkboxCase_sensitive->setChecked(true);
        find->lineeditSearch_string->setText("ENCRYPT");
        find->buttonFind->click();
        seen.caseMiss = find->labelInfo->text();
        find->checkboxCase_sensitive->setChecked(false);
        find->checkboxWhole_word->setChecked(true);
        find->lineeditSearch_string->setText("Encrypt");
        // Emitting returnPressed checks that Return in the line searches just as the Find button
        // does.
        emit find->lineeditSearch_string->returnPressed();
        seen.wholeMiss = find->labelInfo->text();
        find->checkboxWhole_word->setChecked(false);
        // With all matches so far above the cursor, searching backwards for simple still finds
        // one, so the label stays empty.
        find->checkboxSearch_backwards->setChecked(true);
        find->lineeditSearch_string->setText("simple");
        find->buttonFind->click();
        seen.backwards = find->labelInfo->text();
        find->lineeditSearch_string->setText("zebra");
        find->buttonFind->click();
        seen.nothing = find->labelInfo->text();
        find->buttonClose->click();
    });
    browser.findSlot();
    // Once the dialog is closed, the browser no longer hands it out.
    EXPECT_EQ(browser.findDialog(), nullptr);

    EXPECT_FALSE(seen.findEnabledAtStart);
    EXPECT_TRUE(seen.findEnabledAfterTyping);
    EXPECT_TRUE(seen.findEnabledAfterEmptying);
    EXPECT_EQ(seen.first, "");
    EXPECT_EQ(seen.caseMiss, "Nothing found");
    EXPECT_EQ(seen.wholeMiss, "Nothing found");  // only "Encryption" and "Encrypted" follow
    EXPECT_EQ(seen.backwards, "");
    EXPECT_EQ(seen.nothing, "Nothing found");
}

namespace {

// A key pressed and released on a widget as the window system hands it on:
// what the widget leaves unused goes on to its parents (the dialog).
void pressKey(QWidget* widget, Qt::Key key, const QString& text = QString())
{
    // sendEvent delivers synchronously, so each key is fully handled before the next; what the
    // line edit ignores passes to its parents.
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(widget, &release);
}

void typeText(QWidget* widget, const QString& text)
{
    // Qt::Key values for letters and space equal the uppercase character codes, so t becomes
    // Qt::Key_T with text "t".
    for (const QChar c : text)
        pressKey(widget, static_cast<Qt::Key>(c.toUpper().unicode()), QString(c));
}

} // namespace

// Return in the search line searches once: the text that occurs once is
// found and selected, with no "Nothing found" from a second search behind
// it, and the dialog stays open for the next search.
TEST_F(InstalledHelp, ReturnInFindDialogSearchesOnce)
{
    HelpBrowser browser(gui::SIMPLE_HELP);
    browser.setup(&m_dialog);
    browser.init(m_configuration());

    struct {
        QString label, selected, labelAgain;
        bool open = false;
    } seen;
    QTimer::singleShot(0, [&]() {
        FindDialog* find = browser.findDialog();
        ASSERT_NE(find, nullptr);
        QLineEdit* line = find->lineeditSearch_string;
        // Focus goes to the line first so the events sent to it are treated as typing.
        line->setFocus();
        typeText(line, "tried first");
        pressKey(line, Qt::Key_Return, "\r");
        seen.label = find->labelInfo->text();
        seen.selected = m_dialog.textBrowser->textCursor().selectedText();
        seen.open = find->isVisible();
        // QUORLIX_FORM_SHOTS optionally names a folder for a picture of the dialog, for looking at
        // it by eye.
        const QString shots = qEnvironmentVariable("QUORLIX_FORM_SHOTS");
        if (!shots.isEmpty())
            find->grab().save(shots + "/help-find-after-return.png");
        pressKey(line, Qt::Key_Return, "\r");  // no second match: now it says so
        seen.labelAgain = find->labelInfo->text();
        // Escape closes the find dialog, which lets findSlot return.
        pressKey(line, Qt::Key_Escape);
    });
    browser.findSlot();
    EXPECT_EQ(browser.findDialog(), nullptr);

    EXPECT_EQ(seen.label, "");
    EXPECT_EQ(seen.selected, "tried first");
    EXPECT_TRUE(seen.open);
    EXPECT_EQ(seen.labelAgain, "Nothing found");
}

TEST_F(InstalledHelp, ShowRunsDialogUntilClosed)
{
    HelpBrowser browser(gui::SIMPLE_HELP);
    browser.setup(&m_dialog);
    bool wasVisible = false;
    // show runs the dialog modally, so the check and the Close click are queued to run inside its
    // loop.
    QTimer::singleShot(0, [&]() {
        wasVisible = m_dialog.isVisible();
        m_dialog.buttonClose->click();
    });
    browser.show();
    EXPECT_TRUE(wasVisible);
    EXPECT_FALSE(m_dialog.isVisible());
    // After Close the browser reports itself inactive.
    EXPECT_EQ(browser.isActive(), 0);
    browser.ok();  // apply does nothing
}

TEST(HelpPrinting, ThreePagesNumbered)
{
    // 100 dpi: margin 78 pixels; view 344 x 344 on a 500 x 500 page.
    QImage page(500, 500, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter painter(&page);
    QTextDocument document;
    // With no document margin the height is just the content; the asserts keep it above two views
    // (688) and at most three (1032), so exactly three pages follow.
    document.setDocumentMargin(0);
    document.setHtml("<div style=\"height: 900px\"><table height=900><tr><td>tall</td></tr></table></div>");
    document.setTextWidth(344);
    const double height = document.size().height();
    ASSERT_GT(height, 688);
    ASSERT_LE(height, 1032);
    int newPages = 0;
    // newPage only counts, so all three pages are painted over the same image and their numbers
    // land in the same corner.
    const int pages = gui::paintHelpPages(painter, document, page.size(), 100, [&]() { ++newPages; });
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(newPages, 2);

    // The number sits right-aligned below the view, inside the bottom margin.
    bool inked = false;
    // The view's bottom and right edges are at 421 (78 + 344 - 1); the scan covers the bottom
    // margin just left of the right edge, where each number ends.
    for (int y = 423; y < 500 && !inked; ++y)
        for (int x = 330; x < 422 && !inked; ++x)
            inked = page.pixel(x, y) != QColor(Qt::white).rgb();
    EXPECT_TRUE(inked);
}
