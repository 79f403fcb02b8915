// The recipient strategy controller driven through its dialog: filling,
// adding with the address checks, editing, sorting, removing, writing and
// taking back added rows.
#include <guiwindows/recipientstrategycontrol.h>

#include <gui_test_support/controller_test_support.h>

#include <configfilemanager/config_file_manager.h>
#include <guiforms/recipientspecificdialog.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using controller_test::MemoryChannel;
using controller_test::Message;
using controller_test::ModalCloser;
using gui::RecipientStrategyControl;

namespace {

// One table row or stored entry: the address text and a number. The number is the combo index for
// rows read from a table, and the stored strategy value for entries of a configuration list.
typedef std::vector<std::pair<std::string, int>> Rows;

// Served by the memory channel as the engine's configuration text. It gives three encryption
// entries and two signing entries, with strategies as words. In the encryption table the combo
// indexes are 0 Refuse, 1 Warn, 2 Try, 3 Never, as the sorting test shows. So "try" is shown as
// index 2 and "refuse" as index 0.
const char kEngineText[] =
    "TR_RCPT_ENCR_STRATEGY=@example.com=try;a@example.org=never;b@example.org=refuse\n"
    "TR_RCPT_DOMAIN_SIGN_STRATEGY=example.net=always;c@example.com=never\n";

class RecipientStrategyControlTest : public ::testing::Test {
 protected:
  // The channel text must be in place before the manager is built and read. A failed readConfig
  // stops the test before any dialog exists.
  void SetUp() override {
    m_channel.m_texts["quorlix"] = kEngineText;
    m_manager = std::make_unique<ConfigFileManager>(m_channel);
    ASSERT_TRUE(m_manager->readConfig());
    m_dialog = std::make_unique<RecipientSpecificDialog>();
    m_control = std::make_unique<RecipientStrategyControl>(*m_manager);
    // Messages are recorded, not shown, so most tests run without modal boxes. Only the OK test
    // clears the handler to get real ones.
    m_control->setMessageHandler(
        [this](RecipientStrategyControl::MessageKind kind, const QString& caption, const QString& text) {
          m_messages.push_back({kind, caption, text});
        });
    m_control->setup(m_dialog.get());
    m_control->init(m_manager->copyConfiguration());
  }

  QTableWidget* enc() { return m_dialog->mailTableEncryption; }
  QTableWidget* sig() { return m_dialog->mailTableSigning; }

  // Rows are walked in logical order, which is not always the order on screen after a header drag.
  // A cell without a combo box gives -1.
  static Rows rows(QTableWidget* table) {
    Rows result;
    for (int row = 0; row < table->rowCount(); ++row) {
      const QComboBox* combo = qobject_cast<QComboBox*>(table->cellWidget(row, 1));
      result.emplace_back(table->item(row, 0)->text().toStdString(), combo ? combo->currentIndex() : -1);
    }
    return result;
  }
  // For signing, the stored values are inverted against the combo: stored 1 (always) is index 0,
  // and stored 0 (never) is index 1.
  static Rows listRows(const RecipientStrategyVector& list) {
    Rows result;
    for (const AddressStrategy& entry : list) result.emplace_back(entry.address, entry.strategy);
    return result;
  }

  void addEncryption(const QString& text) {
    m_dialog->addressToAdd->setText(text);
    m_dialog->buttonAddMailEncryption->click();
  }
  void addSigning(const QString& text) {
    m_dialog->addressToAddSigning->setText(text);
    m_dialog->buttonAddMailSigning->click();
  }
  // setCurrentIndex alone does not emit activated, which Qt raises only for user choices. Emitting
  // it by hand makes the controller see a user's pick.
  void chooseStrategy(QTableWidget* table, int row, int index) {
    QComboBox* combo = qobject_cast<QComboBox*>(table->cellWidget(row, 1));
    combo->setCurrentIndex(index);
    emit combo->activated(index);
  }

  MemoryChannel m_channel;
  std::unique_ptr<ConfigFileManager> m_manager;
  std::unique_ptr<RecipientSpecificDialog> m_dialog;
  std::unique_ptr<RecipientStrategyControl> m_control;
  std::vector<Message> m_messages;
  // Collects the engine losses reported while the test runs.
  controller_test::LossWatch m_lossWatch;
};

// Kept as int so they compare directly with AddCase::kind and the recorded message kind.
const int INFO = RecipientStrategyControl::INFORMATION_MESSAGE;
const int WARN = RecipientStrategyControl::WARNING_MESSAGE;

TEST_F(RecipientStrategyControlTest, InitFillsBothTablesFromTheConfiguration) {
  EXPECT_EQ(rows(enc()), (Rows{{"@example.com", 2}, {"a@example.org", 3}, {"b@example.org", 0}}));
  // Signing: 1 is "Always Sign" (index 0), 0 "Never Sign" (index 1).
  EXPECT_EQ(rows(sig()), (Rows{{"example.net", 0}, {"c@example.com", 1}}));
  EXPECT_FALSE(m_dialog->buttonApply->isEnabled());
  EXPECT_FALSE(m_dialog->windowIcon().isNull());
  EXPECT_TRUE(m_messages.empty());

  // Lower-cased duplicates add no row; values without a choice show the first one.
  m_dialog->buttonApply->setEnabled(true);
  // Two entries differ only by letter case, and the first one wins. The unknown encryption value 9
  // falls back to index 0. In signing, stored 0 shows as index 1, while both 1 and the unknown 5
  // show as index 0.
  m_configuration config = m_manager->copyConfiguration();
  config.m_key_rcpt_specific_strategy = {{"@Example.com", 2}, {"x@example.org", 9}, {"@EXAMPLE.COM", 1}};
  config.m_rcpt_sign_vector = {{"s@example.org", 0}, {"t@example.org", 5}, {"u@example.org", 1}};
  m_control->init(config);
  EXPECT_EQ(rows(enc()), (Rows{{"@example.com", 2}, {"x@example.org", 0}}));
  EXPECT_EQ(rows(sig()), (Rows{{"s@example.org", 1}, {"t@example.org", 0}, {"u@example.org", 0}}));
  EXPECT_TRUE(m_dialog->buttonApply->isEnabled());  // init leaves Apply alone
}

// One typed address and what must follow from it. fieldAfter is the input field afterwards:
// emptied on success or on a case-only duplicate, and kept exactly as typed, spaces included, on
// refusal.
struct AddCase {
  const char* typed;
  Rows rowsAfter;         // rows beyond the three filled ones
  const char* fieldAfter;
  int kind;               // -1: no message
  const char* caption;
  const char* text;
};

TEST_F(RecipientStrategyControlTest, AddingToTheEncryptionTableChecksTheAddress) {
  const AddCase cases[] = {
      {"", {}, "", INFO, "Quorlix Mail Configuration", "Cannot add empty entry to list"},
      {"   ", {}, "   ", WARN, "Quorlix Mail Configuration",
       "Cannot add address: '' is not a valid partial address."},
      {" x@ ", {}, " x@ ", WARN, "Quorlix Mail Configuration",
       "Cannot add address: 'x@' is not a valid partial address."},
      // Would reach the configuration as "?@example.org": refused, not cut.
      {"\xd0\xbf@example.org", {}, "\xd0\xbf@example.org", WARN, "Quorlix Mail Configuration",
       "Cannot add address: '\xd0\xbf@example.org' holds characters that cannot be written."},
      // The grammar's canonical form would join the words: refused, kept.
      {"not valid", {}, "not valid", WARN, "Quorlix Mail Configuration",
       "Cannot add address: 'not valid' is not a valid partial address."},
      // What the list cannot store is refused at once, and kept for correction.
      {" a=b@example.org ", {}, " a=b@example.org ", WARN, "Quorlix Mail Configuration",
       "Cannot add address: 'a=b@example.org' is not a valid partial address."},
      {"a:b@example.org", {}, "a:b@example.org", WARN, "Quorlix Mail Configuration",
       "Cannot add address: 'a:b@example.org' is not a valid partial address."},
      {"mail.example.net:25", {}, "mail.example.net:25", WARN, "Quorlix Mail Configuration",
       "Cannot add address: 'mail.example.net:25' is not a valid partial address."},
      {"a;b@example.org", {}, "a;b@example.org", WARN, "Quorlix Mail Configuration",
       "Cannot add address: 'a;b@example.org' is not a valid partial address."},
      {"a,b@example.org", {}, "a,b@example.org", WARN, "Quorlix Mail Configuration",
       "Cannot add address: 'a,b@example.org' is not a valid partial address."},
      {"  New@Example.ORG ", {{"new@example.org", 0}}, "", -1, "", ""},
      {"@example.NET", {{"@example.net", 0}}, "", -1, "", ""},
      {"mail.example.net", {{"mail.example.net", 0}}, "", -1, "", ""},
      // Already there in another letter case: nothing added, nothing said.
      {"A@EXAMPLE.ORG", {}, "", -1, "", ""},
  };
  // Each case starts from a fresh init so that rows added by earlier cases are gone. Apply is
  // switched off and the messages are cleared so that this case's own effects can be seen.
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.typed);
    m_control->init(m_manager->copyConfiguration());
    m_dialog->buttonApply->setEnabled(false);
    m_messages.clear();

    addEncryption(QString::fromUtf8(c.typed));

    // The three rows of kEngineText, in order, followed by whatever this case should have
    // appended.
    Rows expected = {{"@example.com", 2}, {"a@example.org", 3}, {"b@example.org", 0}};
    expected.insert(expected.end(), c.rowsAfter.begin(), c.rowsAfter.end());
    EXPECT_EQ(rows(enc()), expected);
    EXPECT_EQ(m_dialog->addressToAdd->text().toStdString(), c.fieldAfter);
    EXPECT_TRUE(m_dialog->buttonApply->isEnabled());  // every click counts as a change
    if (c.kind < 0) {
      EXPECT_TRUE(m_messages.empty());
    } else {
      ASSERT_EQ(m_messages.size(), 1u);
      EXPECT_EQ(m_messages[0].kind, c.kind);
      EXPECT_EQ(m_messages[0].caption.toStdString(), c.caption);
      EXPECT_EQ(m_messages[0].text.toStdString(), c.text);
    }
  }
}

// The signing table uses the same address checks as encryption, but reports a refusal as
// information, not as a warning. A new row is added lower-cased with index 0, "Always Sign".
TEST_F(RecipientStrategyControlTest, AddingToTheSigningTable) {
  // Typed exactly as a row holds it: nothing happens at all.
  addSigning("example.net");
  EXPECT_EQ(sig()->rowCount(), 2);
  // An exact match leaves the field untouched. The case-only match below clears it instead.
  EXPECT_EQ(m_dialog->addressToAddSigning->text(), "example.net");
  // Same address in capitals: the field is cleared, no row added.
  addSigning("EXAMPLE.NET");
  EXPECT_EQ(sig()->rowCount(), 2);
  EXPECT_EQ(m_dialog->addressToAddSigning->text(), "");
  EXPECT_TRUE(m_messages.empty());

  addSigning("bad;one");
  ASSERT_EQ(m_messages.size(), 1u);
  EXPECT_EQ(m_messages[0].kind, INFO);  // an information box, not a warning
  EXPECT_EQ(m_messages[0].caption, "Quorlix Mail Configuration");
  EXPECT_EQ(m_messages[0].text, "Cannot add address: 'bad;one' is not a valid partial address.");

  addSigning("s=t@example.com");
  ASSERT_EQ(m_messages.size(), 2u);
  EXPECT_EQ(m_messages[1].text, "Cannot add address: 's=t@example.com' is not a valid partial address.");
  EXPECT_EQ(m_dialog->addressToAddSigning->text(), "s=t@example.com");
  EXPECT_EQ(sig()->rowCount(), 2);

  addSigning("D@Example.com");
  EXPECT_EQ(rows(sig()).back(), (std::pair<std::string, int>("d@example.com", 0)));
}

TEST_F(RecipientStrategyControlTest, EncryptionAddOnTheSigningPageAddsToSigning) {
  m_dialog->tabs->setCurrentWidget(m_dialog->Signing);
  EXPECT_TRUE(m_dialog->buttonAddMailSigning->isDefault());
  EXPECT_FALSE(m_dialog->buttonAddMailEncryption->isDefault());
  m_dialog->addressToAddSigning->setText("s@example.com");
  m_dialog->addressToAdd->setText("e@example.com");
  m_dialog->buttonAddMailEncryption->click();  // what Alt+D does there
  EXPECT_EQ(rows(sig()).back().first, "s@example.com");
  EXPECT_EQ(enc()->rowCount(), 3);

  m_dialog->tabs->setCurrentWidget(m_dialog->Encryption);
  EXPECT_TRUE(m_dialog->buttonAddMailEncryption->isDefault());
  EXPECT_FALSE(m_dialog->buttonAddMailSigning->isDefault());
}

TEST_F(RecipientStrategyControlTest, EditedAddressIsCheckedAndAnInvalidOneIsNeverWritten) {
  // Setting the item's text acts like a finished edit. A valid edit is kept with its letter case,
  // unlike an added address, which is lower-cased.
  enc()->item(1, 0)->setText("Z@Example.org");  // as a finished cell edit
  EXPECT_TRUE(m_messages.empty());
  EXPECT_EQ(enc()->item(1, 0)->text(), "Z@Example.org");
  EXPECT_TRUE(m_dialog->buttonApply->isEnabled());

  // Taken as typed or not at all: "not valid" is no "notvalid".
  enc()->item(2, 0)->setText("not valid");
  ASSERT_EQ(m_messages.size(), 1u);
  EXPECT_EQ(m_messages[0].text,
            "The address you entered is invalid: 'not valid' is not a valid partial address.");
  // Apply refuses while any cell is invalid. Rows are counted from one in the message, so index 2
  // is "row 3".
  m_dialog->buttonApply->click();
  ASSERT_EQ(m_messages.size(), 2u);
  EXPECT_TRUE(m_messages[1].text.contains("row 3 of the Encryption list")) << m_messages[1].text.toStdString();
  EXPECT_EQ(enc()->item(2, 0)->text(), "not valid");
  EXPECT_TRUE(m_channel.m_puts.empty());
  // Restoring the encryption cell leaves the signing cell as the only invalid one for the checks
  // below.
  enc()->item(2, 0)->setText("b@example.org");
  m_messages.clear();

  sig()->item(1, 0)->setText("a@x,b@y");
  ASSERT_EQ(m_messages.size(), 1u);
  EXPECT_EQ(m_messages[0].kind, WARN);
  EXPECT_EQ(m_messages[0].caption, "Quorlix Mail Configuration");
  EXPECT_EQ(m_messages[0].text,
            "The address you entered is invalid: 'a@x,b@y' is not a valid partial address.");
  EXPECT_EQ(sig()->item(1, 0)->text(), "a@x,b@y");  // kept for the user to correct

  // Apply names the cell, shows it, and writes neither table.
  m_dialog->tabs->setCurrentWidget(m_dialog->Encryption);
  // The snapshot and the put count let the checks below prove that a refused Apply changes neither
  // the stored lists nor the channel.
  const m_configuration before = m_manager->copyConfiguration();
  const std::size_t putsBefore = m_channel.m_puts.size();
  m_messages.clear();
  m_dialog->buttonApply->click();
  ASSERT_EQ(m_messages.size(), 1u);
  EXPECT_EQ(m_messages[0].kind, WARN);
  EXPECT_EQ(m_messages[0].text,
            "Nothing was written: the address in row 2 of the Signing list is invalid: 'a@x,b@y' "
            "is not a valid partial address.\nCorrect or remove it, then apply again.");
  // The refusal switches to the page of the bad cell and selects it: row index 1, shown as "row
  // 2".
  EXPECT_EQ(m_dialog->tabs->currentWidget(), m_dialog->Signing);
  EXPECT_EQ(sig()->currentRow(), 1);
  EXPECT_EQ(m_channel.m_puts.size(), putsBefore);
  EXPECT_EQ(m_manager->copyConfiguration().m_key_rcpt_specific_strategy, before.m_key_rcpt_specific_strategy);
  EXPECT_EQ(m_manager->copyConfiguration().m_rcpt_sign_vector, before.m_rcpt_sign_vector);
  EXPECT_TRUE(m_dialog->buttonApply->isEnabled());

  // So is a cell edited to hold a character the list cannot (",;=:"):
  // told at once, and Apply names it before anything is written.
  m_messages.clear();
  sig()->item(1, 0)->setText("s=t@example.com");
  ASSERT_EQ(m_messages.size(), 1u);
  EXPECT_EQ(m_messages[0].text,
            "The address you entered is invalid: 's=t@example.com' is not a valid partial address.");
  m_messages.clear();
  m_dialog->buttonApply->click();
  ASSERT_EQ(m_messages.size(), 1u);
  EXPECT_TRUE(m_messages[0].text.startsWith("Nothing was written: the address in row 2 of the Signing list"))
      << m_messages[0].text.toStdString();
  EXPECT_EQ(m_channel.m_puts.size(), putsBefore);

  // Letters the configuration text cannot carry are refused the same way.
  sig()->item(1, 0)->setText(QString::fromUtf8("\u043f@example.org"));
  m_messages.clear();
  m_dialog->buttonApply->click();
  ASSERT_FALSE(m_messages.empty());
  EXPECT_TRUE(m_messages.back().text.contains("row 2 of the Signing list")) << m_messages.back().text.toStdString();
  EXPECT_EQ(m_channel.m_puts.size(), putsBefore);

  // Corrected, the same Apply writes both tables, and later writes work.
  sig()->item(1, 0)->setText("c@example.com");
  m_messages.clear();
  m_dialog->buttonApply->click();
  EXPECT_TRUE(m_messages.empty());
  // The edited address is written exactly as it was typed, capitals included.
  EXPECT_EQ(listRows(m_manager->m_config.m_key_rcpt_specific_strategy)[1].first, "Z@Example.org");
  EXPECT_EQ(listRows(m_manager->m_config.m_rcpt_sign_vector)[1].first, "c@example.com");
  EXPECT_FALSE(m_dialog->buttonApply->isEnabled());
  // A second Apply after a successful one writes again. Index 3 is stored as 3, "never".
  chooseStrategy(enc(), 0, 3);
  m_dialog->buttonApply->click();
  EXPECT_TRUE(m_messages.empty());
  EXPECT_EQ(m_manager->m_config.m_key_rcpt_specific_strategy[0].strategy, 3);
}

TEST_F(RecipientStrategyControlTest, RowsAreWrittenInTheOrderShown) {
  // What dragging a row by its header does: "b@example.org" to the top.
  enc()->verticalHeader()->moveSection(2, 0);
  sig()->verticalHeader()->moveSection(1, 0);
  EXPECT_TRUE(m_dialog->buttonApply->isEnabled());  // a move is a change
  m_dialog->buttonApply->click();
  EXPECT_EQ(listRows(m_manager->m_config.m_key_rcpt_specific_strategy),
            (Rows{{"b@example.org", 0}, {"@example.com", 2}, {"a@example.org", 3}}));
  EXPECT_EQ(listRows(m_manager->m_config.m_rcpt_sign_vector), (Rows{{"c@example.com", 0}, {"example.net", 1}}));
  ASSERT_FALSE(m_channel.m_puts.empty());
  EXPECT_NE(m_channel.m_puts.back().second.find(
                "TR_RCPT_ENCR_STRATEGY=b@example.org=refuse;@example.com=try;a@example.org=never"),
            std::string::npos)
      << m_channel.m_puts.back().second;

  // A header click after a drag sorts what is shown, and that is written.
  enc()->horizontalHeader()->sectionClicked(0);
  // Apply is switched on by hand so that the click writes whether or not the sort itself counted
  // as a change.
  m_dialog->buttonApply->setEnabled(true);
  m_dialog->buttonApply->click();
  EXPECT_EQ(listRows(m_manager->m_config.m_key_rcpt_specific_strategy),
            (Rows{{"@example.com", 2}, {"a@example.org", 3}, {"b@example.org", 0}}));
  // The row shown on top is looked up through the header, since logical and visual order can
  // differ after the drag.
  EXPECT_EQ(enc()->item(enc()->verticalHeader()->logicalIndex(0), 0)->text(), "@example.com");
}

TEST_F(RecipientStrategyControlTest, ApplyWritesBothTablesAndKeepsAddedRows) {
  addEncryption("new@example.org");
  chooseStrategy(enc(), 3, 1);
  chooseStrategy(sig(), 0, 1);
  // Apply is turned off before the last choice to show that a strategy change alone turns it back
  // on.
  m_dialog->buttonApply->setEnabled(false);
  chooseStrategy(sig(), 1, 0);
  EXPECT_TRUE(m_dialog->buttonApply->isEnabled());  // a strategy change counts

  const std::size_t putsBefore = m_channel.m_puts.size();
  m_dialog->buttonApply->click();

  EXPECT_EQ(listRows(m_manager->m_config.m_key_rcpt_specific_strategy),
            (Rows{{"@example.com", 2}, {"a@example.org", 3}, {"b@example.org", 0}, {"new@example.org", 1}}));
  EXPECT_EQ(listRows(m_manager->m_config.m_rcpt_sign_vector),
            (Rows{{"example.net", 0}, {"c@example.com", 1}}));
  ASSERT_GT(m_channel.m_puts.size(), putsBefore);
  EXPECT_NE(m_channel.m_puts.back().second.find("new@example.org"), std::string::npos);
  EXPECT_FALSE(m_dialog->buttonApply->isEnabled());
  EXPECT_TRUE(m_messages.empty());

  // Cancel after a successful write takes nothing back.
  m_dialog->buttonCancel->click();
  // After a successful write the added row is no longer taken back by Cancel.
  EXPECT_EQ(enc()->rowCount(), 4);
}

TEST_F(RecipientStrategyControlTest, FailedWriteIsReportedAndCancelTakesBackAddedRows) {
  // Every put now fails, so this Apply cannot reach the engine.
  m_channel.m_failPuts = true;
  addEncryption("one@example.org");
  addSigning("two@example.org");
  m_dialog->buttonApply->click();

  // An engine that takes nothing is a lost engine, said once by the
  // application controller: no box of this dialog.
  EXPECT_TRUE(m_messages.empty());
  EXPECT_EQ(m_lossWatch.losses().size(), 1u);
  // Nothing was written: Apply stays on, and the lists that failed do not
  // stay in the working record for the next write of another window.
  EXPECT_TRUE(m_dialog->buttonApply->isEnabled());
  EXPECT_EQ(listRows(m_manager->m_config.m_key_rcpt_specific_strategy),
            (Rows{{"@example.com", 2}, {"a@example.org", 3}, {"b@example.org", 0}}));
  // The stored lists are exactly those of kEngineText again, with neither added address in them.
  EXPECT_EQ(listRows(m_manager->m_config.m_rcpt_sign_vector), (Rows{{"example.net", 1}, {"c@example.com", 0}}));

  // Rows removed and strategies changed stay; only the added rows go.
  chooseStrategy(enc(), 0, 3);
  sig()->setCurrentCell(0, 0);
  m_dialog->buttonRemoveSigning->click();
  m_dialog->buttonCancel->click();
  EXPECT_EQ(rows(enc()), (Rows{{"@example.com", 3}, {"a@example.org", 3}, {"b@example.org", 0}}));
  EXPECT_EQ(rows(sig()), (Rows{{"c@example.com", 1}}));
  EXPECT_FALSE(m_dialog->buttonApply->isEnabled());
}

TEST_F(RecipientStrategyControlTest, CancelFindsAddedRowsWhereverSortingPutThem) {
  addEncryption("zz@example.org");
  addEncryption("aa@example.org");
  addEncryption("mm@example.org");
  enc()->setCurrentCell(4, 0);  // "aa@example.org": added, then removed by the user
  m_dialog->buttonRemoveEncryption->click();
  enc()->horizontalHeader()->sectionClicked(0);
  EXPECT_EQ(rows(enc()), (Rows{{"@example.com", 2}, {"a@example.org", 3}, {"b@example.org", 0},
                               {"mm@example.org", 0}, {"zz@example.org", 0}}));
  m_dialog->buttonCancel->click();
  EXPECT_EQ(rows(enc()), (Rows{{"@example.com", 2}, {"a@example.org", 3}, {"b@example.org", 0}}));

  // A refill forgets the added rows too.
  addEncryption("late@example.org");
  m_control->init(m_manager->copyConfiguration());
  addEncryption("later@example.org");
  m_dialog->buttonCancel->click();
  EXPECT_EQ(enc()->rowCount(), 3);
}

TEST_F(RecipientStrategyControlTest, HeaderClicksSortAscendingMovingWholeRows) {
  addEncryption("0@example.org");
  chooseStrategy(enc(), 3, 1);
  const Rows byAddress = {{"0@example.org", 1}, {"@example.com", 2}, {"a@example.org", 3}, {"b@example.org", 0}};
  enc()->horizontalHeader()->sectionClicked(0);
  EXPECT_EQ(rows(enc()), byAddress);
  enc()->horizontalHeader()->sectionClicked(0);  // no toggling
  EXPECT_EQ(rows(enc()), byAddress);

  // By the text of the chosen strategy: Never, Refuse, Try, Warn.
  enc()->horizontalHeader()->sectionClicked(1);
  EXPECT_EQ(rows(enc()),
            (Rows{{"a@example.org", 3}, {"b@example.org", 0}, {"@example.com", 2}, {"0@example.org", 1}}));
  // The cell keeps only its combo widget. Any item used for sorting is gone afterwards.
  EXPECT_EQ(enc()->item(0, 1), nullptr);  // no helper items left behind
}

TEST_F(RecipientStrategyControlTest, ContextMenuDeletesTheRowUnderThePointer) {
  m_dialog->show();
  // The context menu blocks while it is open. This timer fires inside its loop, finds the popup,
  // and presses Return on its single Delete action.
  QTimer::singleShot(20, [] {
    QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Delete");
    menu->setActiveAction(menu->actions()[0]);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(menu, &enter);
  });
  m_control->contextEncryption(1, 0, QPoint(10, 10));
  EXPECT_EQ(rows(enc()), (Rows{{"@example.com", 2}, {"b@example.org", 0}}));
  EXPECT_FALSE(m_dialog->buttonApply->isEnabled());

  // Outside the rows: the menu's Delete removes nothing.
  QTimer::singleShot(20, [] {
    QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    menu->setActiveAction(menu->actions()[0]);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(menu, &enter);
  });
  // The position -1, -1 lies outside every row, so Delete has nothing to remove and both signing
  // rows remain.
  m_control->contextSigning(-1, -1, QPoint(10, 10));
  EXPECT_EQ(sig()->rowCount(), 2);
  m_dialog->hide();
}

TEST_F(RecipientStrategyControlTest, OkClosesOnlyAfterBothTablesAreWritten) {
  // Real message boxes, answered as a user would; the dialog runs modally.
  m_control->setMessageHandler(RecipientStrategyControl::MessageHandler());
  std::vector<QString> boxes;
  ModalCloser closer([&boxes](QWidget* modal) {
    if (QMessageBox* box = qobject_cast<QMessageBox*>(modal)) {
      boxes.push_back(box->text());
      box->button(QMessageBox::Ok)->click();
    }
  });

  addEncryption("one@example.org");
  bool openAfterRefusal = false;
  bool openAfterFailure = false;
  std::size_t putsBeforeSuccess = 0;
  // With a zero timeout the timer runs inside exec's loop, so every click below happens while the
  // dialog is modal.
  QTimer::singleShot(0, [&] {
    // The bad cell text raises the first box, and OK's refusal raises the second. The dialog stays
    // open.
    sig()->item(0, 0)->setText("a@x,b@y");
    m_dialog->buttonOk->click();
    openAfterRefusal = m_dialog->isVisible();

    sig()->item(0, 0)->setText("example.net");
    m_channel.m_failPuts = true;
    // The failed put is reported as an engine loss, not as a box, and OK does not close the
    // dialog.
    m_dialog->buttonOk->click();
    openAfterFailure = m_dialog->isVisible();
    gui::EngineLink::instance()->reconnected();  // the engine is back

    m_channel.m_failPuts = false;
    putsBeforeSuccess = m_channel.m_puts.size();
    // With writes working again, this OK writes both tables and ends exec as Accepted.
    m_dialog->buttonOk->click();
  });
  const int result = m_dialog->exec();

  EXPECT_TRUE(openAfterRefusal);
  EXPECT_TRUE(openAfterFailure);
  EXPECT_EQ(result, QDialog::Accepted);
  EXPECT_FALSE(m_dialog->isVisible());
  ASSERT_EQ(boxes.size(), 2u);  // the cell check and the refusal; the failed write was a loss
  // "row 1" is the signing row at index 0, counted from one.
  EXPECT_TRUE(boxes[1].contains("row 1 of the Signing list")) << boxes[1].toStdString();
  EXPECT_GT(m_channel.m_puts.size(), putsBeforeSuccess);
  EXPECT_EQ(listRows(m_manager->m_config.m_key_rcpt_specific_strategy).back().first, "one@example.org");
  EXPECT_FALSE(m_dialog->buttonApply->isEnabled());
}

}  // namespace
