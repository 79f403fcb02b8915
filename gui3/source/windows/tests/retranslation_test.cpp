// A language change while the windows are open (a translator installed, and
// removed again), in-process against the engine double: every combo box
// keeps its item, every text the windows show stays (or only changes its
// language and comes back), and nothing counts as an edit: no question, no
// Apply enabled, nothing sent.
#include "control_fixture.h"

#include <guiaccounts/accountcontroladvanced.h>
#include <guiwindows/maincontroladvanced.h>
#include <guiwindows/maincontrolsimple.h>

#include <guiforms/helpdialog.h>
#include <guiforms/keydeletiondialog.h>
#include <guiforms/keyservereditdialog.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>
#include <guiforms/protportdialog.h>
#include <guiforms/recipientspecificdialog.h>
#include <guiforms/skindialog.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTranslator>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using control_test::ControlTest;
using controller_test::ModalCloser;

// Marks every text it is asked for with "T:", but key names (a shortcut
// stays a key), so that a text set again on a language change is seen to
// change and one left alone is seen to stay.
class MarkingTranslator : public QTranslator {
public:
    QString translate(const char*, const char* sourceText, const char* = nullptr,
                      int = -1) const override
    {
        const QString source = QString::fromUtf8(sourceText);
        if (source.isEmpty() || source.startsWith("Alt+") || source == "F1")
            return QString();
        return "T:" + source;
    }
    bool isEmpty() const override { return false; }
};

// What a user sees of a window, widget by widget (named ones): the item
// chosen in each combo box and list, the texts, titles and check marks.
using Look = std::map<std::string, std::string>;

std::string text(const QString& s)
{
    return s.toStdString();
}

// The text as it reads without the marks: how it looks in the language it
// was in before, once the translator is gone.
std::string unmarked(std::string s)
{
    for (std::size_t at; (at = s.find("T:")) != std::string::npos;)
        s.erase(at, 2);
    return s;
}

void addLook(Look& look, const QWidget* window)
{
    const std::string prefix = text(window->objectName()) + "/";
    look[prefix + "title"] = text(window->windowTitle());
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        const std::string name = prefix + text(w->objectName());
        if (w->objectName().isEmpty() || w->objectName().startsWith("qt_"))
            continue;
        if (auto* combo = qobject_cast<const QComboBox*>(w)) {
            look[name + ".index"] = std::to_string(combo->currentIndex());
            look[name] = text(combo->currentText());
            std::string items;
            for (int i = 0; i < combo->count(); ++i)
                items += text(combo->itemText(i)) + ";";
            look[name + ".items"] = items;
        } else if (auto* label = qobject_cast<const QLabel*>(w)) {
            look[name] = text(label->text());
        } else if (auto* box = qobject_cast<const QGroupBox*>(w)) {
            look[name] = text(box->title()) + (box->isChecked() ? "+" : "");
        } else if (auto* edit = qobject_cast<const QLineEdit*>(w)) {
            look[name] = text(edit->text());
        } else if (auto* button = qobject_cast<const QAbstractButton*>(w)) {
            look[name] = text(button->text()) + (button->isChecked() ? "+" : "") +
                         (button->isEnabled() ? "" : " (off)");
        } else if (auto* list = qobject_cast<const QListWidget*>(w)) {
            std::string items = std::to_string(list->currentRow()) + ":";
            for (int i = 0; i < list->count(); ++i)
                items += text(list->item(i)->text()) + (list->item(i)->isSelected() ? "+" : "") + ";";
            look[name] = items;
        } else if (auto* tree = qobject_cast<const QTreeWidget*>(w)) {
            std::string rows;
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                const QTreeWidgetItem* row = tree->topLevelItem(i);
                for (int c = 0; c < tree->columnCount(); ++c)
                    rows += text(row->text(c)) + (row->checkState(c) == Qt::Checked ? "+" : "") + "|";
                rows += ";";
            }
            look[name] = rows;
        } else if (auto* table = qobject_cast<const QTableWidget*>(w)) {
            std::string cells;
            for (int r = 0; r < table->rowCount(); ++r)
                for (int c = 0; c < table->columnCount(); ++c)
                    if (const QTableWidgetItem* cell = table->item(r, c))
                        cells += text(cell->text()) + ";";
            look[name] = cells;
        }
    }
}

Look lookOf(const std::vector<QWidget*>& windows)
{
    Look look;
    for (const QWidget* window : windows)
        addLook(look, window);
    return look;
}

// The windows' looks before, while and after the language changed: a
// translator installed and removed again.
struct LanguageChange {
    Look before;
    Look during;
    Look after;
};

LanguageChange changeLanguage(const std::vector<QWidget*>& windows, MainDialogAdvanced* expert)
{
    LanguageChange change;
    change.before = lookOf(windows);
    MarkingTranslator translator;
    EXPECT_TRUE(QCoreApplication::installTranslator(&translator));
    QApplication::processEvents();
    EXPECT_EQ(expert->generalTab->tabText(0), "T:Main") << "no language change reached the window";
    change.during = lookOf(windows);
    QCoreApplication::removeTranslator(&translator);
    QApplication::processEvents();
    change.after = lookOf(windows);
    return change;
}

// While translated, every widget reads as before in the new language: the
// same items, the same one chosen, and the controllers' texts kept; after,
// exactly as before.
void expectKept(const LanguageChange& change)
{
    for (const auto& [widget, shown] : change.before) {
        SCOPED_TRACE(widget);
        ASSERT_EQ(change.during.count(widget), 1u);
        EXPECT_EQ(unmarked(change.during.at(widget)), shown);
    }
    EXPECT_EQ(change.after, change.before);
}

// The engine's accounts a.x and b.x encrypt with "try"; a language change
// with both main windows built, the expert one shown with a.x selected and
// every dialog open beside it, and the simple one hidden with b.x
// selected, changes no choice and no value, and the labels the controllers
// filled keep their texts; nothing is to be saved afterwards, so the switch
// back to the simple window asks nothing and sends nothing.
TEST_F(ControlTest, LanguageChangeKeepsEveryChoiceAndLabelAndMakesNoEdit)
{
    startControl(1);
    MainDialogSimple* simple = m_control->simpleDialog();
    simple->addresses->setCurrentItem(simple->addresses->findItems("b.x", Qt::MatchExactly).front());
    ASSERT_EQ(simple->encryptionStrategy->currentText(), "Try to encrypt");
    simple->switchToExpertModeAction->trigger();
    MainDialogAdvanced* expert = m_control->advancedDialog();
    ASSERT_NE(expert, nullptr);
    ASSERT_TRUE(expert->isVisible());
    expert->addresses->setCurrentItem(expert->addresses->findItems("a.x", Qt::MatchExactly).front());
    ASSERT_EQ(expert->encryptionStrategy->currentText(), "Try to encrypt");
    ASSERT_FALSE(expert->paramBox->title().isEmpty());
    ASSERT_FALSE(expert->accountLabel->text().isEmpty());

    // Every dialog open, with something chosen in it.
    auto* protocol = expert->findChild<ProtPortDialog*>();
    auto* deactivation = expert->findChild<KeyDeletionDialog*>();
    ASSERT_NE(protocol, nullptr);
    ASSERT_NE(deactivation, nullptr);
    protocol->prot->setCurrentIndex(3);
    protocol->port->setText("2525");
    deactivation->setAccount("a.x");
    std::vector<QWidget*> windows = {simple, expert};
    for (QWidget* dialog : std::vector<QWidget*>{
             protocol, deactivation, expert->findChild<KeyServerEditDialog*>(),
             expert->findChild<LoginSettingsDialog*>(), expert->findChild<SkinDialog*>(),
             m_control->advancedRecipientDialog(), m_control->advancedHelpDialog()}) {
        ASSERT_NE(dialog, nullptr);
        dialog->show();
        windows.push_back(dialog);
    }
    QApplication::processEvents();
    const Look before = lookOf(windows);
    const auto puts = [this] { return requestsOf(CMD_PUT_CONFIG, "quorlix") +
                                      requestsOf(CMD_PUT_CONFIG, "a.x") +
                                      requestsOf(CMD_PUT_CONFIG, "b.x"); };
    const int putsBefore = puts();

    std::vector<QString> boxes;
    ModalCloser closer([&boxes](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.push_back(box->text());
            box->reject();
        }
    });
    const LanguageChange change = changeLanguage(windows, expert);
    EXPECT_EQ(change.before, before);
    expectKept(change);

    auto* simpleControl = static_cast<gui::MainControlSimple*>(m_control->control(CONTROL_SIMPLE));
    auto* expertControl =
        static_cast<gui::MainControlAdvanced*>(m_control->control(CONTROL_ADVANCED));
    EXPECT_FALSE(simpleControl->hasChanges());
    EXPECT_FALSE(expertControl->hasChanges());
    EXPECT_EQ(expertControl->accountControl()->hasChanges(), 0);
    EXPECT_FALSE(expert->buttonApply->isEnabled());
    EXPECT_FALSE(simple->buttonApply->isEnabled());

    for (QWidget* dialog : windows)
        if (dialog != simple && dialog != expert)
            dialog->hide();
    expert->switchToSimpleModeAction->trigger();
    EXPECT_TRUE(simple->isVisible());
    EXPECT_TRUE(boxes.empty()) << boxes.front().toStdString();
    EXPECT_EQ(puts(), putsBefore);
}

// The engine's values that the expert window has no item for ("never" for
// the fingerprint list check, a chain depth of 3) are shown in items the
// window adds for them; a language change keeps those items and their
// choice, with every other combo box's, and nothing counts as an edit: a
// later Apply of another change writes the two values as the engine has
// them.
TEST_F(ControlTest, LanguageChangeKeepsTheItemsAddedForTheEnginesValues)
{
    m_engine->setConfig("quorlix", "# quorlix\nTR_FPL_UPDATE_MODE=never\nTR_CHAIN_CHECKS=yes\n"
                                   "TR_CHAIN_DEPTH=3\nTR_DECRYPTION_REPORT_APPEND=no\n" +
                                       control_test::kEnd);
    startControl(1);
    m_control->simpleDialog()->switchToExpertModeAction->trigger();
    MainDialogAdvanced* expert = m_control->advancedDialog();
    ASSERT_NE(expert, nullptr);
    ASSERT_TRUE(expert->isVisible());
    ASSERT_EQ(expert->FPListChecking->currentText(), "Never");
    ASSERT_EQ(expert->FPListChecking->count(), 4);
    ASSERT_EQ(expert->chaindepth_Combo->currentText(), "Other value (3)");
    ASSERT_EQ(expert->chaindepth_Combo->count(), 3);

    std::vector<QString> boxes;
    ModalCloser closer([&boxes](QWidget* modal) {
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.push_back(box->text());
            box->reject();
        }
    });
    expectKept(changeLanguage({expert}, expert));
    auto* expertControl =
        static_cast<gui::MainControlAdvanced*>(m_control->control(CONTROL_ADVANCED));
    EXPECT_FALSE(expertControl->hasChanges());
    EXPECT_FALSE(expert->buttonApply->isEnabled());

    const int putsBefore = requestsOf(CMD_PUT_CONFIG, "quorlix");
    expert->detailedReport->click();
    expert->buttonApply->click();
    ASSERT_EQ(requestsOf(CMD_PUT_CONFIG, "quorlix"), putsBefore + 1);
    const std::string sent = m_engine->config("quorlix").value_or("");
    EXPECT_NE(sent.find("TR_DECRYPTION_REPORT_APPEND=yes\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("TR_FPL_UPDATE_MODE=never\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("TR_CHAIN_DEPTH=3\n"), std::string::npos) << sent;
    EXPECT_TRUE(boxes.empty()) << boxes.front().toStdString();
}

}  // namespace
