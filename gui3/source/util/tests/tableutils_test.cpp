// Strategy tables, server and protocol lists and the text helpers.
#include <guiutil/messages.h>
#include <guiutil/tableutils.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QTranslator>
#include <QTableWidget>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Builds the list in the order given and checks nothing, so tests can pass repeated addresses (in
// any case) and strategy values no combo offers.
RecipientStrategyVector strategies(std::initializer_list<std::pair<const char*, int>> pairs)
{
    RecipientStrategyVector list;
    for (const auto& pair : pairs) {
        AddressStrategy entry;
        entry.address = pair.first;
        entry.strategy = pair.second;
        list.push_back(entry);
    }
    return list;
}

// Column 1 holds each row's combo box; qobject_cast yields null when the cell has no widget or a
// widget of another type.
QComboBox* comboAt(QTableWidget& table, int row)
{
    return qobject_cast<QComboBox*>(table.cellWidget(row, 1));
}

// One row as the user sees it: the address text of column 0 and the entry the row's combo
// currently shows.
struct Row {
    std::string address;
    QString choice;
};

// Dereferences the column-0 item and the combo of every row without a check, so it needs a table
// whose rows all came from the strategy helpers.
std::vector<Row> rowsOf(QTableWidget& table)
{
    std::vector<Row> rows;
    for (int row = 0; row < table.rowCount(); ++row)
        rows.push_back({ table.item(row, 0)->text().toStdString(), comboAt(table, row)->currentText() });
    return rows;
}

} // namespace

// Adding lower-cases the address, leaves the address cell editable but the combo not, and starts
// the combo at index 0. A second address that differs only in case gives null and adds no row.
TEST(StrategyTable, AddLowerCasesAndRefusesRepeatInAnyCase)
{
    QTableWidget table(0, 2);
    QComboBox* first = addStrategyRow(&table, "Bob@Example.ORG", ENCRYPTION_STRATEGY);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(table.item(0, 0)->text(), "bob@example.org");
    EXPECT_TRUE(table.item(0, 0)->flags() & Qt::ItemIsEditable);
    EXPECT_FALSE(first->isEditable());
    EXPECT_EQ(first->currentIndex(), 0);

    EXPECT_EQ(addStrategyRow(&table, "BOB@example.org", SIGNING_STRATEGY), nullptr);
    EXPECT_EQ(table.rowCount(), 1);
}

// A kind outside the three known ones, 7 here, still gets a combo, but one with no entries.
TEST(StrategyTable, EntriesPerKind)
{
    const struct {
        int kind;
        QStringList entries;
    } cases[] = {
        { ENCRYPTION_STRATEGY, { "Refuse unencrypted", "Warn if can't encrypt", "Try to encrypt", "Never encrypt" } },
        { SIGNING_STRATEGY, { "Always Sign", "Never Sign" } },
        { FORMAT_STRATEGY, { "rfc", "inline" } },
        { 7, {} },
    };
    for (const auto& c : cases) {
        QTableWidget table(0, 2);
        QComboBox* combo = addStrategyRow(&table, "a@b.c", c.kind);
        ASSERT_NE(combo, nullptr);
        QStringList entries;
        for (int i = 0; i < combo->count(); ++i)
            entries << combo->itemText(i);
        EXPECT_EQ(entries, c.entries) << "kind " << c.kind;
    }
}

TEST(StrategyTable, FillEncryptionReplacesRowsAndIgnoresBadValues)
{
    QTableWidget table(0, 2);
    addStrategyRow(&table, "old@x.org", ENCRYPTION_STRATEGY);
    fillEncryptionTable(&table, strategies({ { "a", 2 }, { "b", 0 }, { "c", 7 }, { "A", 3 } }));
    const std::vector<Row> rows = rowsOf(table);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].address, "a");
    EXPECT_EQ(rows[0].choice, "Try to encrypt");
    EXPECT_EQ(rows[1].choice, "Refuse unencrypted");
    EXPECT_EQ(rows[2].address, "c");
    EXPECT_EQ(rows[2].choice, "Refuse unencrypted");

    const RecipientStrategyVector back = readEncryptionTable(&table);
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].strategy, 2);
    EXPECT_EQ(back[2].address, "c");
    EXPECT_EQ(back[2].strategy, 0);
}

// The value is not the combo index: 0 shows "Never Sign", the second entry, and 1 shows "Always
// Sign", the first. "A@x" repeats "a@x" and is skipped, so row 0 keeps 0. "c@x" with 5 shows and
// reads back as 1.
TEST(StrategyTable, FillSigningSkipsRepeatWithoutTouchingFirst)
{
    QTableWidget table(0, 2);
    fillSigningTable(&table, strategies({ { "a@x", 0 }, { "b@x", 1 }, { "A@x", 1 }, { "c@x", 5 } }));
    const std::vector<Row> rows = rowsOf(table);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].choice, "Never Sign");
    EXPECT_EQ(rows[1].choice, "Always Sign");
    EXPECT_EQ(rows[2].choice, "Always Sign");

    const RecipientStrategyVector back = readSigningTable(&table);
    EXPECT_EQ(back[0].strategy, 0);
    EXPECT_EQ(back[1].strategy, 1);
    EXPECT_EQ(back[2].strategy, 1);
}

// Pairs a, b, c give three rows; the -1 of "c" ends the fill, so "d" never gets a row, and the row
// of "c" reads back as 0.
TEST(StrategyTable, FormatFillStopsAtMinusOneAndReadsBack)
{
    QTableWidget table(0, 2);
    fillFormatTable(&table, strategies({ { "a", 1 }, { "b", 0 }, { "c", -1 }, { "d", 1 } }));
    const RecipientStrategyVector back = readFormatTable(&table);
    // The row of the ending pair exists already when -1 is seen.
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].strategy, 1);
    EXPECT_EQ(back[1].strategy, 0);
    EXPECT_EQ(back[2].strategy, 0);
}

// A translation that renders the format items otherwise: the format of each
// row is still read from the item the user chose.
class FormatTranslation : public QTranslator {
public:
    // Answers only for the context "tableutils" and the sources "rfc" and "inline"; an empty
    // QString for anything else lets the untranslated text stand.
    QString translate(const char* context, const char* source, const char*, int) const override
    {
        if (std::strcmp(context, "tableutils") != 0)
            return QString();
        if (std::strcmp(source, "rfc") == 0)
            return QStringLiteral("RFC 2822 (MIME)");
        if (std::strcmp(source, "inline") == 0)
            return QStringLiteral("Im Text");
        return QString();
    }
    // The translator loads no file, so isEmpty is overridden to report that it holds translations.
    bool isEmpty() const override { return false; }
};

// The language may change while the table shows (its cells keep the texts
// they were made with) or the translation may render "rfc" otherwise: each
// row's format is read as it was filled, whichever language the items were
// made in and whichever is in force when the table is read.
TEST(StrategyTable, FormatIsReadUnderATranslationThatRendersRfcOtherwise)
{
    // The untranslated fill and read are left out: the earlier format test covers them.
    FormatTranslation translation;
    const struct {
        bool translatedAtFill;
        bool translatedAtRead;
    } cases[] = { { true, false }, { false, true }, { true, true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.translatedAtFill) + std::to_string(c.translatedAtRead));
        // Installed before filling, so the combos are built with the translated texts.
        if (c.translatedAtFill) {
            ASSERT_TRUE(QCoreApplication::installTranslator(&translation));
        }
        QTableWidget table(0, 2);
        fillFormatTable(&table, strategies({ { "a", 0 }, { "b", 1 }, { "c", 0 } }));
        // Row 0 was filled with 0, so its combo shows the first entry, "rfc" or its translation.
        EXPECT_EQ(comboAt(table, 0)->currentText(), c.translatedAtFill ? "RFC 2822 (MIME)" : "rfc");
        // Switches the language between fill and read only when the two states differ; in the
        // third case it stays installed throughout.
        if (c.translatedAtFill != c.translatedAtRead) {
            if (c.translatedAtRead)
                QCoreApplication::installTranslator(&translation);
            else
                QCoreApplication::removeTranslator(&translation);
        }
        const RecipientStrategyVector back = readFormatTable(&table);
        // Removed after every case, so the next case starts without the translation whatever this
        // one did.
        QCoreApplication::removeTranslator(&translation);
        ASSERT_EQ(back.size(), 3u);
        EXPECT_EQ(back[0].strategy, 0);
        EXPECT_EQ(back[1].strategy, 1);
        EXPECT_EQ(back[2].strategy, 0);
    }
}

// With two rows, index 2 and index -1 both lie outside the table and remove nothing. Removing row
// 0 moves "b" up to row 0.
TEST(StrategyTable, RemoveRowOutsideTableRemovesNothing)
{
    QTableWidget table(0, 2);
    fillEncryptionTable(&table, strategies({ { "a", 1 }, { "b", 2 } }));
    removeTableRow(&table, 2);
    removeTableRow(&table, -1);
    EXPECT_EQ(table.rowCount(), 2);
    removeTableRow(&table, 0);
    ASSERT_EQ(table.rowCount(), 1);
    EXPECT_EQ(table.item(0, 0)->text(), "b");
    clearTable(&table);
    EXPECT_EQ(table.rowCount(), 0);
}

// addServerRow runs first, and fillServerList replaces its row, which is why two rows remain and
// not three. Port 0 shows as "default" and reads back as 0.
TEST(ServerList, DefaultPortRoundTripsAsZero)
{
    QTreeWidget view;
    view.setColumnCount(2);
    HostPortVector servers(2);
    servers[0].host = "keys.example.org";
    servers[0].port = 0;
    servers[1].host = "10.0.0.1";
    servers[1].port = 11371;
    addServerRow(&view, servers[1]);
    fillServerList(&view, servers);
    ASSERT_EQ(view.topLevelItemCount(), 2);
    EXPECT_EQ(view.topLevelItem(0)->text(1), "default");
    EXPECT_EQ(view.topLevelItem(1)->text(1), "11371");

    const HostPortVector back = readServerList(&view);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].host, "keys.example.org");
    EXPECT_EQ(back[0].port, 0);
    EXPECT_EQ(back[1].port, 11371);

    // Deleting with no row selected leaves both rows.
    deleteSelectedItem(&view);  // nothing selected
    EXPECT_EQ(view.topLevelItemCount(), 2);
    view.topLevelItem(1)->setSelected(true);
    deleteSelectedItem(&view);
    ASSERT_EQ(view.topLevelItemCount(), 1);
    EXPECT_EQ(view.topLevelItem(0)->text(0), "keys.example.org");
}

namespace {
// Equality over all three fields, so EXPECT_EQ can compare whole vectors of rows.
struct ProtocolRow {
    QString name;
    QString port;
    bool on;
    bool operator==(const ProtocolRow& other) const
    {
        return name == other.name && port == other.port && on == other.on;
    }
};

// Column 0 carries a single space and the check box; name and port are in columns 1 and 2. The
// EXPECT_EQ here checks every row read.
std::vector<ProtocolRow> protocolRows(QTreeWidget& view)
{
    std::vector<ProtocolRow> rows;
    for (int i = 0; i < view.topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = view.topLevelItem(i);
        EXPECT_EQ(item->text(0), " ");
        rows.push_back({ item->text(1), item->text(2), item->checkState(0) == Qt::Checked });
    }
    return rows;
}
} // namespace

// Code 1 on port 25 and code 2 on port 110 show as SMTP and POP3. An entry whose port is not
// active stays unchecked. Each active port without an entry is added after the entries as a
// checked "unknown" row. 2525, listed twice in the last case, gives one row.
TEST(ProtocolList, ActivePortsWithoutEntryShowAsUnknown)
{
    ProtPortVector protocols(2);
    protocols[0] = { 1, 25 };
    protocols[1] = { 2, 110 };
    const struct {
        PortVector active;
        std::vector<ProtocolRow> rows;
    } cases[] = {
        { { 25, 110, 143 }, { { "SMTP", "25", true }, { "POP3", "110", true }, { "unknown", "143", true } } },
        { { 25 }, { { "SMTP", "25", true }, { "POP3", "110", false } } },
        // No more active ports than entries, one of them without an entry.
        { { 25, 2525 }, { { "SMTP", "25", true }, { "POP3", "110", false }, { "unknown", "2525", true } } },
        { { 2525, 25, 2525 }, { { "SMTP", "25", true }, { "POP3", "110", false }, { "unknown", "2525", true } } },
    };
    for (const auto& c : cases) {
        QTreeWidget view;
        view.setColumnCount(3);
        fillProtocolList(&view, protocols, c.active);
        EXPECT_EQ(protocolRows(view), c.rows);
        // Only the rows added for ports without an entry, at index 2 and up, count as port-only.
        for (int i = 0; i < view.topLevelItemCount(); ++i)
            EXPECT_EQ(isPortOnlyRow(view.topLevelItem(i)), i >= 2) << i;
    }
    // A stored entry of an unknown protocol is an entry, not a port alone;
    // a port-only row edited to a protocol becomes an entry.
    QTreeWidget view;
    view.setColumnCount(3);
    ProtPortVector unknownEntry(1);
    unknownEntry[0] = { 0, 4000 };
    // Code 0 on 4000 is a stored entry, although it shows as unknown, so it is not port-only. 2525
    // has no entry and is port-only until its name is set to "SMTP".
    fillProtocolList(&view, unknownEntry, { 4000, 2525 });
    ASSERT_EQ(view.topLevelItemCount(), 2);
    EXPECT_FALSE(isPortOnlyRow(view.topLevelItem(0)));
    EXPECT_TRUE(isPortOnlyRow(view.topLevelItem(1)));
    view.topLevelItem(1)->setText(1, "SMTP");
    EXPECT_FALSE(isPortOnlyRow(view.topLevelItem(1)));
}

TEST(ProtocolList, CodeNames)
{
    // Codes 1 to 6 have names; 0, and 7 beyond the last, both give "unknown".
    const char* const names[] = { "unknown", "SMTP", "POP3", "IMAP", "SSMTP", "POP3S", "IMAPS", "unknown" };
    for (int code = 0; code <= 7; ++code)
        EXPECT_EQ(protocolText(code), names[code]) << code;
}

// A row with the same name and port throws std::runtime_error. The name comparison counts case, so
// "smtp" on 25 is added, and "SMTP" on another port is added too; rows keep the order they were
// added in.
TEST(ProtocolList, AddRowRefusesSamePortAndExactName)
{
    QTreeWidget view;
    view.setColumnCount(3);
    addProtocolRow(&view, "SMTP", 25, true);
    try {
        addProtocolRow(&view, "SMTP", 25, false);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Entry already inserted.");
    }
    addProtocolRow(&view, "smtp", 25, false);  // case counts
    addProtocolRow(&view, "SMTP", 587, false);
    EXPECT_EQ(protocolRows(view),
              (std::vector<ProtocolRow>{ { "SMTP", "25", true }, { "smtp", "25", false }, { "SMTP", "587", false } }));

    // Deletes the current item, the "smtp" row, leaving two rows.
    view.setCurrentItem(view.topLevelItem(1));
    deleteCurrentItem(&view);
    EXPECT_EQ(view.topLevelItemCount(), 2);
}

// The flag is read by row index: 1 for a checked row and 0 for an unchecked one. An index past the
// last row gives 0, as does any index in an empty view.
TEST(BehaviourList, FlagOfNamedRow)
{
    QTreeWidget view;
    QTreeWidgetItem* popups = new QTreeWidgetItem(&view, QStringList() << "Display status popups?");
    popups->setCheckState(0, Qt::Checked);
    QTreeWidgetItem* tray = new QTreeWidgetItem(&view, QStringList() << "Display tray icon animation?");
    tray->setCheckState(0, Qt::Unchecked);
    EXPECT_EQ(behaviourFlag(&view, 0), 1);
    EXPECT_EQ(behaviourFlag(&view, 1), 0);
    EXPECT_EQ(behaviourFlag(&view, 2), 0);
    QTreeWidget empty;
    EXPECT_EQ(behaviourFlag(&empty, 0), 0);
}

TEST(TextFunctions, FormatDurationAndIntToString)
{
    const struct {
        int seconds;
        const char* text;
    } cases[] = { { 86400 + 3600 + 60 + 1, "1d1h1m1s" }, { 604800, "1w" }, { 59, "59s" }, { 0, "" },
                  { 2 * 604800 + 120, "2w2m" } };
    for (const auto& c : cases)
        EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
    // Parsing reverses formatting: "1d1h1m1s" gives 86400+3600+60+1 = 90061.
    EXPECT_EQ(parseDuration("1d1h1m1s"), 86400 + 3600 + 60 + 1);
    EXPECT_EQ(intToString(-42), "-42");
}

TEST(TextFunctions, NormalizeAddress)
{
    QString shownTitle;
    QString shownText;
    // The lambda takes the place of the critical message box, so the test can read the title and
    // the text without a screen; the handler in force before is kept for restoring.
    guiutil::CriticalHandler previous = guiutil::setCriticalHandler([&](const QString& title, const QString& text) {
        shownTitle = title;
        shownText = text;
    });

    char buffer[64];
    std::strcpy(buffer, " Alice @Example.ORG\r\n");
    // The spaces are removed, including the one inside the address, as are the trailing CR and LF,
    // and the address is lower-cased. The call returns 0 and shows no message.
    EXPECT_EQ(normalizeAddress(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "alice@example.org");
    EXPECT_TRUE(shownTitle.isEmpty());

    // Whitespace alone becomes the empty string and still returns 0.
    std::strcpy(buffer, " \t ");
    EXPECT_EQ(normalizeAddress(buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");

    // An invalid address gives -1 and a critical message. The text quotes the address with its
    // spaces removed.
    std::strcpy(buffer, "not an address");
    EXPECT_EQ(normalizeAddress(buffer, sizeof buffer), -1);
    EXPECT_EQ(shownTitle, "Quorlix-Mail Error");
    EXPECT_EQ(shownText, "Email address format error: 'notanaddress' is not a valid orvgic address.");

    // Puts back the earlier handler, so later tests report criticals as before.
    guiutil::setCriticalHandler(previous);
}
