// Every window and dialog shows all of its widgets and texts whole at the
// default font: in every tab page and with the longest texts the controllers
// put into its labels. A widget that lies partly outside its window (or
// outside the box that holds it), or that is narrower or lower than its text
// needs, is a fault the user sees as a cut button or a clipped word.
//
// With QUORLIX_FORM_SHOTS set to a folder, each checked view is also saved
// there as a PNG, for looking at the forms by eye. The build runs these
// tests again on small screens: 1280x800 at scale 1.5, and 1024x600.
#include <guiforms/filedialog.h>
#include <guiforms/finddialog.h>
#include <guiforms/helpdialog.h>
#include <guiforms/keydeletiondialog.h>
#include <guiforms/keyservereditdialog.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>
#include <guiforms/pagescrollarea.h>
#include <guiforms/protportdialog.h>
#include <guiforms/recipientspecificdialog.h>
#include <guiforms/skindialog.h>

#include "dialog_test_support.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QScreen>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <vector>

namespace {

// The text as drawn: a single "&" marks the mnemonic and is not shown.
QString shownText(QString text)
{
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return text;
}

// Inside a list, table or text view (whose items scroll); a main window's
// page scroll area does not count: what lies in it is checked against the
// pages it holds.
bool insideScrollArea(const QWidget *w, const QWidget *window)
{
    for (const QWidget *p = w->parentWidget(); p && p != window; p = p->parentWidget())
        if (qobject_cast<const QAbstractScrollArea *>(p) && !qobject_cast<const PageScrollArea *>(p))
            return true;
    return false;
}

// The size the widget's text needs: the style's minimum for labels, buttons
// and group boxes (their minimum size hint covers the whole text), the
// widest item for combo boxes, and never less than the bare text.
QSize neededSize(const QWidget *w)
{
    const QFontMetrics fm(w->font());
    QSize text;
    QSize hint;
    if (auto *label = qobject_cast<const QLabel *>(w)) {
        if (!label->wordWrap() && label->textFormat() != Qt::RichText)
            text = fm.size(0, label->text());
        else if (label->wordWrap())  // wrapped at its width, all lines shown
            text = QSize(0, label->heightForWidth(label->width()));
        hint = label->minimumSizeHint();
    } else if (auto *button = qobject_cast<const QAbstractButton *>(w)) {
        text = fm.size(Qt::TextShowMnemonic, shownText(button->text()));
        hint = button->minimumSizeHint();
    } else if (auto *box = qobject_cast<const QGroupBox *>(w)) {
        text = QSize(fm.horizontalAdvance(shownText(box->title())), 0);
        hint = box->minimumSizeHint();
    } else if (auto *combo = qobject_cast<const QComboBox *>(w)) {
        for (int i = 0; i < combo->count(); ++i)
            text = text.expandedTo(QSize(fm.horizontalAdvance(combo->itemText(i)), fm.height()));
        hint = combo->sizeHint();
    }
    return text.expandedTo(hint);
}

// Faults of one shown view of a window.
QStringList fitFaults(QWidget *window)
{
    QStringList faults;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        const QString name = w->objectName();
        if (!w->isVisible() || name.isEmpty() || name.startsWith(QLatin1String("qt_"))
            || name == QLatin1String("pageArea") || insideScrollArea(w, window))
            continue;
        // Whole inside the window (or the pages it scrolls) and inside every
        // box around it.
        for (QWidget *around = w->parentWidget(); around; around = around->parentWidget()) {
            const QRect inAround(w->mapTo(around, QPoint(0, 0)), w->size());
            if (!around->rect().contains(inAround))
                faults << QString("%1 sticks out of %2").arg(name, around->objectName());
            if (around == window || around->objectName() == QLatin1String("pageArea"))
                break;
        }
        const QSize need = neededSize(w);
        if (w->width() < need.width() || w->height() < need.height())
            faults << QString("%1 is %2x%3, its text needs %4x%5")
                          .arg(name).arg(w->width()).arg(w->height())
                          .arg(need.width()).arg(need.height());
    }
    // Tab labels are whole and no scroll arrows hide a tab.
    for (QTabBar *bar : window->findChildren<QTabBar *>()) {
        if (!bar->isVisible())
            continue;
        for (int i = 0; i < bar->count(); ++i) {
            const QRect tab = bar->tabRect(i);
            const int textWidth = bar->fontMetrics().horizontalAdvance(shownText(bar->tabText(i)));
            if (!bar->rect().contains(tab) || tab.width() < textWidth)
                faults << "tab " + bar->tabText(i) + " cut";
        }
    }
    // Column labels of the list views are whole.
    for (QTreeWidget *view : window->findChildren<QTreeWidget *>()) {
        if (!view->isVisible())
            continue;
        QHeaderView *header = view->header();
        const int margin = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
        for (int i = 0; i < header->count(); ++i) {
            const QString label = view->headerItem()->text(i);
            if (header->sectionSize(i) < header->fontMetrics().horizontalAdvance(label) + margin)
                faults << QString("column %1 of %2 cut").arg(label, view->objectName());
        }
    }
    // Every menu title of the menu bar is shown.
    for (QMenuBar *bar : window->findChildren<QMenuBar *>()) {
        for (QAction *action : bar->actions())
            if (!action->isSeparator() && !bar->rect().contains(bar->actionGeometry(action)))
                faults << "menu " + action->text() + " cut";
    }
    return faults;
}

// Shows the window, lets it settle and checks the view; saves a shot when
// asked to.
void expectFits(QWidget *window, const QString &view)
{
    SCOPED_TRACE(view.toStdString());
    window->show();
    // A text change asks for a new layout by a posted event, and the window
    // follows the new size hint by another one.
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    EXPECT_EQ(fitFaults(window), QStringList());
    EXPECT_GE(window->width(), window->minimumSizeHint().width());
    EXPECT_GE(window->height(), window->minimumSizeHint().height());
    // Whole on the screen, whatever its size and scale.
    const QRect available = window->screen()->availableGeometry();
    EXPECT_TRUE(available.contains(window->frameGeometry()))
        << "screen " << available.width() << "x" << available.height() << ", window "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height();
    const QByteArray shots = qgetenv("QUORLIX_FORM_SHOTS");
    if (!shots.isEmpty())
        window->grab().save(QDir(QString::fromLocal8Bit(shots)).filePath(view + ".png"));
}

// Shows every page of every tab widget of the window in turn.
void expectEveryPageFits(QWidget *window, const QString &view)
{
    std::vector<QTabWidget *> tabs;
    for (QTabWidget *t : window->findChildren<QTabWidget *>())
        if (t->count() > 1)
            tabs.push_back(t);
    if (tabs.empty()) {
        expectFits(window, view);
        return;
    }
    for (QTabWidget *t : tabs) {
        for (int i = 0; i < t->count(); ++i) {
            t->setCurrentIndex(i);
            expectFits(window, view + "-" + t->objectName() + "-" + QString::number(i));
        }
        t->setCurrentIndex(0);
    }
}

// The longest texts the account controls show beside a selected account:
// its address as the box title (cut to 32 characters by the controller),
// its state and whether it is the primary one.
const char *const kStateTexts[] = {
    "Certificate creation\n(waiting for confirmation)",
    "Certificate revocation\n(waiting for confirmation)",
    "Unknown state.\nDatabase old or corrupted",
};
const char kLongTitle[] = "konstantinos.papadopoulos@mail.c";

template <class Window>
void selectAccount(Window &w, const char *state)
{
    w.paramBox->setTitle(QString::fromLatin1(kLongTitle));
    w.accountLabel->setText(QString::fromLatin1(state));
    w.primaryLabel->setText(QStringLiteral("Primary Account"));
    w.addresses->addItem(QString::fromLatin1(kLongTitle));
}

// The window with no account, then with an account selected in each state;
// `fill` adds the window's own texts of a filled window.
template <class Window, class Fill>
void expectFitsWithEachAccountState(Window &w, const QString &name, Fill fill)
{
    expectEveryPageFits(&w, name);
    int n = 0;
    for (const char *state : kStateTexts) {
        selectAccount(w, state);
        fill();
        expectEveryPageFits(&w, QString("%1-account%2").arg(name).arg(n++));
    }
}

TEST(WindowFitTest, SimpleWindowFitsWithAndWithoutAccount)
{
    MainDialogSimple w;
    expectFitsWithEachAccountState(w, "simple", [] {});
}

TEST(WindowFitTest, ExpertWindowFitsOnEveryPage)
{
    MainDialogAdvanced w;
    expectFitsWithEachAccountState(w, "expert", [&w] {
        // The widest texts the controller shows beside the two sliders.
        w.cacheTimeoutLabel->setText(QStringLiteral("48 hours"));
        w.networkTimeoutLabel->setText(QStringLiteral("60 seconds"));
        w.keyServerContainer->addTopLevelItem(
            new QTreeWidgetItem(QStringList{"keys.example.com", "default"}));
        w.activeProtocols->addTopLevelItem(new QTreeWidgetItem(QStringList{"", "SPOP3", "65536"}));
    });
}

template <class... Dialogs>
void expectDialogsFit()
{
    QWidget parent;
    auto expectOne = [](QDialog &&d) { expectEveryPageFits(&d, d.metaObject()->className()); };
    (expectOne(Dialogs(&parent)), ...);
}

TEST(WindowFitTest, DialogsFitOnEveryPage)
{
    expectDialogsFit<LoginSettingsDialog, KeyServerEditDialog, SkinDialog, ProtPortDialog,
                     KeyDeletionDialog, RecipientSpecificDialog, HelpDialog, FindDialog>();
}

// The file choosers of Import and Export lie whole on the screen, with their
// "Files of type" row and their buttons inside them.
TEST(WindowFitTest, FileDialogsFitTheScreen)
{
    QWidget parent;
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "open");
        FileDialog d(&parent, "Choose a file", QDir::tempPath(), "Key Files (*.txt);;All files (*)");
        d.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        d.show();
        for (int i = 0; i < 3; ++i)
            QApplication::processEvents();
        const QRect available = d.screen()->availableGeometry();
        EXPECT_TRUE(available.contains(d.frameGeometry()))
            << "screen " << available.width() << "x" << available.height() << ", dialog "
            << d.frameGeometry().width() << "x" << d.frameGeometry().height();
        for (const char *name : {"fileTypeCombo", "buttonBox"}) {
            const QWidget *w = d.findChild<QWidget *>(name);
            ASSERT_NE(w, nullptr) << name;
            EXPECT_TRUE(d.rect().contains(QRect(w->mapTo(&d, QPoint(0, 0)), w->size()))) << name;
        }
        d.reject();
    }
}

// The help browser fills "Go to:" with the page's sections and the find
// dialog reports a failed search; both must still show whole.
TEST(WindowFitTest, FilledHelpAndFindDialogsFit)
{
    HelpDialog help;
    help.menuCombo->setEnabled(true);
    help.menuCombo->addItems({"accounts", "strategies-for-single-recipients", "appearance"});
    expectFits(&help, "help-filled");

    FindDialog find(&help);
    find.labelInfo->setText(QStringLiteral("Nothing found"));
    expectFits(&find, "find-nothing");
}

// Where the pages scroll, the control Tab moves to is scrolled into view,
// whether Tab comes from another control of the pages or from the button
// row below them.
template <class Window>
void expectTabShowsEachControl(Window &w, const QString &name)
{
    w.show();
    w.activateWindow();
    QApplication::setActiveWindow(&w);
    std::vector<QTabWidget *> tabs;
    for (QTabWidget *t : w.template findChildren<QTabWidget *>())
        if (t->count() > 1)
            tabs.push_back(t);
    const int pages = tabs.empty() ? 1 : tabs.front()->count();
    for (int page = 0; page < pages; ++page) {
        if (!tabs.empty())
            tabs.front()->setCurrentIndex(page);
        QApplication::processEvents();
        QWidget *viewport = w.pageScrollArea->viewport();
        w.buttonHelp->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 60; ++i) {
            QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QApplication::sendEvent(QApplication::focusWidget(), &tab);
            QWidget *now = QApplication::focusWidget();
            if (now == w.buttonHelp)
                break;
            if (!w.pageArea->isAncestorOf(now))
                continue;
            const QRect shown(now->mapTo(viewport, QPoint(0, 0)), now->size());
            EXPECT_TRUE(viewport->rect().contains(shown))
                << name.toStdString() << " page " << page << ": " << now->objectName().toStdString()
                << " out of view";
        }
    }
}

TEST(WindowFitTest, TabScrollsTheFocusedControlIntoView)
{
    MainDialogSimple simple;
    expectTabShowsEachControl(simple, "simple");
    MainDialogAdvanced expert;
    expectTabShowsEachControl(expert, "expert");
}

} // namespace
