// Every window and dialog used by keyboard alone: on each page, Tab reaches
// every enabled control exactly once and comes back round through the
// buttons (a table lets Tab go on rather than keep it among its cells);
// each Alt shortcut of a view is unique; every input field has a name a
// screen reader can say (its label's buddy, or an accessible name).
#include <guiforms/finddialog.h>
#include <guiforms/helpdialog.h>
#include <guiforms/keydeletiondialog.h>
#include <guiforms/keyservereditdialog.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>
#include <guiforms/protportdialog.h>
#include <guiforms/recipientspecificdialog.h>
#include <guiforms/skindialog.h>

#include "dialog_test_support.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenuBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

bool showing(const QWidget *w) { return w->isVisible() && w->isEnabled(); }

// The controls Tab must reach in the view shown now, found among the
// window's widgets rather than along the focus chain under test.
QList<QWidget *> tabStops(QWidget *window)
{
    QList<QWidget *> stops;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (showing(w) && (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy() &&
            w->window() == window)
            stops << w;
    }
    return stops;
}

QString names(const QList<QWidget *> &widgets)
{
    QStringList out;
    for (const QWidget *w : widgets)
        out << w->objectName();
    return out.join(", ");
}

// Tab from the first stop round the ring; the stops in the order reached,
// until Tab comes back to the first one (or has gone round too often).
QList<QWidget *> tabRing(QWidget *window)
{
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    QApplication::processEvents();
    const QList<QWidget *> stops = tabStops(window);
    if (stops.isEmpty())
        return {};
    stops.first()->setFocus(Qt::TabFocusReason);
    QList<QWidget *> ring{stops.first()};
    for (int i = 0; i < 3 * stops.size() + 5; ++i) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(QApplication::focusWidget(), &tab);
        QWidget *now = QApplication::focusWidget();
        if (now == stops.first())
            break;
        ring << now;
    }
    return ring;
}

// Every view of a window: each page of each tab widget in turn.
void forEachView(QWidget *window, const std::function<void(const QString &)> &check)
{
    std::vector<QTabWidget *> tabs;
    for (QTabWidget *t : window->findChildren<QTabWidget *>())
        if (t->count() > 1 && t->window() == window)
            tabs.push_back(t);
    window->show();
    if (tabs.empty()) {
        check(window->objectName());
        return;
    }
    for (QTabWidget *t : tabs) {
        for (int i = 0; i < t->count(); ++i) {
            t->setCurrentIndex(i);
            QApplication::processEvents();
            check(window->objectName() + "/" + t->tabText(i));
        }
        t->setCurrentIndex(0);
    }
}

void expectTabReachesEverything(QWidget *window)
{
    forEachView(window, [window](const QString &view) {
        SCOPED_TRACE(view.toStdString());
        const QList<QWidget *> stops = tabStops(window);
        const QList<QWidget *> ring = tabRing(window);
        QList<QWidget *> missed;
        for (QWidget *w : stops)
            if (!ring.contains(w))
                missed << w;
        EXPECT_TRUE(missed.isEmpty()) << "never reached: " << names(missed).toStdString()
                                      << "\nring: " << names(ring).toStdString();
        EXPECT_EQ(QSet<QWidget *>(ring.begin(), ring.end()).size(), ring.size())
            << "reached twice in one round: " << names(ring).toStdString();
    });
}

// The Alt keys of the view: buttons, labels with a buddy, tabs and menus.
QMap<QString, QStringList> altKeys(QWidget *window)
{
    QMap<QString, QStringList> keys;
    auto add = [&keys](const QKeySequence &key, const QString &owner) {
        if (!key.isEmpty())
            keys[key.toString()] << owner;
    };
    for (QAbstractButton *b : window->findChildren<QAbstractButton *>()) {
        if (!b->isVisible() || b->window() != window)
            continue;
        add(b->shortcut().isEmpty() ? QKeySequence::mnemonic(b->text()) : b->shortcut(), b->objectName());
    }
    for (QLabel *l : window->findChildren<QLabel *>())
        if (l->isVisible() && l->buddy() && l->window() == window)
            add(QKeySequence::mnemonic(l->text()), l->objectName());
    for (QGroupBox *g : window->findChildren<QGroupBox *>())
        if (g->isVisible() && g->isCheckable() && g->window() == window)
            add(QKeySequence::mnemonic(g->title()), g->objectName());
    for (QTabBar *bar : window->findChildren<QTabBar *>())
        if (bar->isVisible() && bar->window() == window)
            for (int i = 0; i < bar->count(); ++i)
                add(QKeySequence::mnemonic(bar->tabText(i)), "tab " + bar->tabText(i));
    for (QMenuBar *bar : window->findChildren<QMenuBar *>())
        for (QAction *a : bar->actions())
            add(QKeySequence::mnemonic(a->text()), "menu " + a->text());
    return keys;
}

void expectUniqueAltKeys(QWidget *window)
{
    forEachView(window, [window](const QString &view) {
        SCOPED_TRACE(view.toStdString());
        const QMap<QString, QStringList> keys = altKeys(window);
        for (auto it = keys.begin(); it != keys.end(); ++it)
            EXPECT_EQ(it.value().size(), 1) << it.key().toStdString() << " is "
                                            << it.value().join(" and ").toStdString();
    });
}

// Input fields: named by a label's buddy or by an accessible name.
void expectNamedInputs(QWidget *window)
{
    QSet<QWidget *> buddies;
    for (QLabel *l : window->findChildren<QLabel *>())
        if (l->buddy())
            buddies << l->buddy();
    for (QWidget *w : window->findChildren<QWidget *>()) {
        const bool input = qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w) ||
                           qobject_cast<QAbstractSpinBox *>(w) || qobject_cast<QAbstractSlider *>(w) ||
                           qobject_cast<QTextEdit *>(w);
        if (!input || w->objectName().isEmpty() || w->objectName().startsWith("qt_"))
            continue;
        // The inner parts of another field (a combo box's own line edit).
        if (qobject_cast<QComboBox *>(w->parentWidget()) || qobject_cast<QAbstractSpinBox *>(w->parentWidget()))
            continue;
        EXPECT_TRUE(buddies.contains(w) || !w->accessibleName().isEmpty())
            << w->objectName().toStdString() << " has no name";
    }
}

struct Window {
    const char *name;
    std::function<std::unique_ptr<QWidget>()> make;
};

std::vector<Window> windows()
{
    return {
        {"simple", [] { return std::make_unique<MainDialogSimple>(); }},
        {"expert", [] { return std::make_unique<MainDialogAdvanced>(); }},
        {"login", [] { return std::make_unique<LoginSettingsDialog>(); }},
        {"key server", [] { return std::make_unique<KeyServerEditDialog>(); }},
        {"skins", [] { return std::make_unique<SkinDialog>(); }},
        {"protocol", [] { return std::make_unique<ProtPortDialog>(); }},
        {"key deletion", [] { return std::make_unique<KeyDeletionDialog>(); }},
        {"recipients",
         [] {
             auto d = std::make_unique<RecipientSpecificDialog>();
             // A row in each table, as the controller fills them.
             for (QTableWidget *table : {d->mailTableEncryption, d->mailTableSigning}) {
                 table->setRowCount(1);
                 table->setItem(0, 0, new QTableWidgetItem("a@example.org"));
                 table->setCellWidget(0, 1, new QComboBox);
             }
             return d;
         }},
        {"help", [] { return std::make_unique<HelpDialog>(); }},
        {"find", [] { return std::make_unique<FindDialog>(); }},
    };
}

TEST(Keyboard, TabReachesEveryControlOfEveryViewOnce)
{
    for (const Window &w : windows()) {
        SCOPED_TRACE(w.name);
        expectTabReachesEverything(w.make().get());
    }
}

TEST(Keyboard, AltKeysAreUniqueInEveryView)
{
    for (const Window &w : windows()) {
        SCOPED_TRACE(w.name);
        expectUniqueAltKeys(w.make().get());
    }
}

TEST(Keyboard, EveryInputFieldHasAName)
{
    for (const Window &w : windows()) {
        SCOPED_TRACE(w.name);
        expectNamedInputs(w.make().get());
    }
}

} // namespace
