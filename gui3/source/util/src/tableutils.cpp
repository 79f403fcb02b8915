// Table, list and text helpers of the configuration program's windows.
#include <guiutil/tableutils.h>

#include <guiutil/messages.h>

#include <cpputils/cpputils.h>
#include <mavrosi/converters.h>
#include <mavrosi/validators.h>

#include <QComboBox>
#include <QHeaderView>
#include <QCoreApplication>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace {

// The helpers are free functions; their texts share one translation context.
QString tr(const char* text)
{
    // Every helper text is looked up under the one context "tableutils", so translation files hold
    // them together.
    return QCoreApplication::translate("tableutils", text);
}

// Gives the menu text of each encryption strategy. A value outside the enumerators falls through
// to an empty text.
QString strategyText(EncryptionStrategy strategy)
{
    switch (strategy) {
    case EncryptionStrategy::Refuse:
        return tr("Refuse unencrypted");
    case EncryptionStrategy::Warn:
        return tr("Warn if can't encrypt");
    case EncryptionStrategy::Try:
        return tr("Try to encrypt");
    case EncryptionStrategy::Never:
        return tr("Never encrypt");
    }
    return QString();
}

QString strategyText(SigningStrategy strategy)
{
    // Any value other than Always reads "Never Sign".
    return strategy == SigningStrategy::Always ? tr("Always Sign") : tr("Never Sign");
}

// A menu's item texts in its order.
template <class Enum, std::size_t N>
QStringList menuTexts(const std::array<Enum, N>& order)
{
    // Texts follow the order array, so combo item i shows order[i]. menuTable builds
    // kEncryptionStrategyMenu and kSigningStrategyMenu from the same arrays, which maps item i
    // back to order[i]'s number.
    QStringList texts;
    for (const Enum strategy : order)
        texts << strategyText(strategy);
    return texts;
}

QStringList strategyEntries(int kind)
{
    switch (kind) {
    case ENCRYPTION_STRATEGY:
        return menuTexts(kEncryptionMenuOrder);
    case SIGNING_STRATEGY:
        return menuTexts(kSigningMenuOrder);
    case FORMAT_STRATEGY:
        // Item 0 is rfc and item 1 is inline. readFormatTable and fillFormatTable go by these
        // places alone.
        return { tr("rfc"), tr("inline") };
    default:
        return {};
    }
}

QComboBox* strategyCombo(QTableWidget* table, int row)
{
    // Null when the cell has no widget or a widget of another type; the readers then fall back to
    // their default value.
    return qobject_cast<QComboBox*>(table->cellWidget(row, 1));
}

QString addressText(QTableWidget* table, int row)
{
    const QTableWidgetItem* item = table->item(row, 0);
    return item ? item->text() : QString();
}

// Every strategy reader walks the rows alike; only the value differs.
template <class ValueOf>
RecipientStrategyVector readTable(QTableWidget* table, ValueOf valueOf)
{
    RecipientStrategyVector list;
    // Rows the user dragged to a new place move only on the screen (the
    // vertical header's order): read them in the order shown.
    const QHeaderView* header = table->verticalHeader();
    // Example: after the user drags logical row 2 to the top, visual 0 maps to logical 2, so that
    // row's entry comes first in the list.
    for (int visual = 0; visual < table->rowCount(); ++visual) {
        const int row = header->logicalIndex(visual);
        AddressStrategy entry;
        // toLatin1 turns characters outside Latin-1 into '?'.
        entry.address = addressText(table, row).toLatin1().toStdString();
        const QComboBox* combo = strategyCombo(table, row);
        entry.strategy = valueOf(combo);
        list.push_back(entry);
    }
    return list;
}

void addCheckRow(QTreeWidget* view, const QString& protocol, int port, bool on)
{
    QTreeWidgetItem* item = new QTreeWidgetItem(view);
    // The check box lives in column 0, whose text is a single blank, so the protocol name and port
    // sit in columns 1 and 2.
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setText(0, QStringLiteral(" "));
    item->setText(1, protocol);
    item->setText(2, QString::fromStdString(intToString(port)));
    item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
}

// Marks the rows that stand for an active port alone.
const int kPortOnlyRole = Qt::UserRole + 1;

} // namespace

QComboBox* addStrategyRow(QTableWidget* table, const QString& address, int kind)
{
    const QString lowered = address.toLower();
    for (int row = 0; row < table->rowCount(); ++row) {
        // Column 0 is compared with the lower-cased address, so "Bob@X" and "bob@x" count as one
        // address.
        if (addressText(table, row) == lowered) {
            // Prepared for a caller that wants to tell the user; nothing
            // shows it here.
            (void)tr("You can only have one strategy for every address/domain.");
            // Nothing is inserted. The fill functions see null and skip that entry.
            return nullptr;
        }
    }

    const int row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(lowered));
    // The combo has no parent until setCellWidget, which hands its ownership to the table.
    QComboBox* combo = new QComboBox();
    combo->setEditable(false);
    combo->addItems(strategyEntries(kind));
    table->setCellWidget(row, 1, combo);
    // With no entries (unknown kind) the index stays at -1, which the readers map to their
    // defaults.
    if (combo->count() > 0)
        combo->setCurrentIndex(0);
    table->resizeColumnToContents(0);
    table->resizeColumnToContents(1);
    return combo;
}

void removeTableRow(QTableWidget* table, int row)
{
    if (row >= 0 && row < table->rowCount())
        table->removeRow(row);
}

void clearTable(QTableWidget* table)
{
    // Dropping the row count to zero also deletes the rows' items and cell widgets.
    table->setRowCount(0);
}

RecipientStrategyVector readEncryptionTable(QTableWidget* table)
{
    return readTable(table, [](const QComboBox* combo) {
        const int none = static_cast<int>(EncryptionStrategy::Refuse);
        // An index no menu row names (such as -1) or a missing combo both read as Refuse.
        return combo ? kEncryptionStrategyMenu.valueOf(combo->currentIndex()).value_or(none) : none;
    });
}

RecipientStrategyVector readSigningTable(QTableWidget* table)
{
    return readTable(table, [](const QComboBox* combo) {
        const int none = static_cast<int>(SigningStrategy::Never);
        return combo ? kSigningStrategyMenu.valueOf(combo->currentIndex()).value_or(none) : none;
    });
}

RecipientStrategyVector readFormatTable(QTableWidget* table)
{
    // The item's place says which format it is: its text is translated and
    // may read otherwise in any language.
    return readTable(table, [](const QComboBox* combo) { return combo && combo->currentIndex() == 0 ? 0 : 1; });
}

void fillEncryptionTable(QTableWidget* table, const RecipientStrategyVector& list)
{
    clearTable(table);
    for (const AddressStrategy& entry : list) {
        // fromLatin1 mirrors the toLatin1 of the readers, so an address read back comes out with
        // the same bytes, lower-cased.
        QComboBox* combo = addStrategyRow(table, QString::fromLatin1(entry.address.c_str()), ENCRYPTION_STRATEGY);
        // A number no strategy has leaves the first item.
        if (combo)
            kEncryptionStrategyMenu.show(combo, entry.strategy);
    }
}

void fillSigningTable(QTableWidget* table, const RecipientStrategyVector& list)
{
    clearTable(table);
    for (const AddressStrategy& entry : list) {
        QComboBox* combo = addStrategyRow(table, QString::fromLatin1(entry.address.c_str()), SIGNING_STRATEGY);
        if (combo)
            kSigningStrategyMenu.show(combo, entry.strategy);
    }
}

void fillFormatTable(QTableWidget* table, const RecipientStrategyVector& list)
{
    clearTable(table);
    for (const AddressStrategy& entry : list) {
        QComboBox* combo = addStrategyRow(table, QString::fromLatin1(entry.address.c_str()), FORMAT_STRATEGY);
        // A repeated address is skipped before its value is looked at, so a -1 on it does not end
        // the fill. A -1 on a new address still leaves its row, at rfc, before returning.
        if (!combo)
            continue;
        if (entry.strategy == -1)
            return;
        // Only 1 picks inline; every other value keeps item 0, rfc.
        if (entry.strategy == 1)
            combo->setCurrentIndex(1);
    }
}

void fillServerList(QTreeWidget* view, const HostPortVector& list)
{
    view->clear();
    for (const HostPort& entry : list)
        addServerRow(view, entry);
}

void addServerRow(QTreeWidget* view, const HostPort& entry)
{
    QTreeWidgetItem* item = new QTreeWidgetItem(view);
    item->setText(0, QString::fromLatin1(entry.host.c_str()));
    // The untranslated "default" reads back as 0 through atoi in readServerList.
    item->setText(1, entry.port == 0 ? QStringLiteral("default") : QString::fromStdString(intToString(entry.port)));
}

HostPortVector readServerList(QTreeWidget* view)
{
    HostPortVector list;
    for (int i = 0; i < view->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = view->topLevelItem(i);
        HostPort entry;
        entry.host = item->text(0).toLatin1().toStdString();
        // atoi gives 0 for "default" or any non-numeric text, and 587 for "587".
        entry.port = std::atoi(item->text(1).toLatin1().constData());
        list.push_back(entry);
    }
    return list;
}

void deleteSelectedItem(QTreeWidget* view)
{
    const QList<QTreeWidgetItem*> selected = view->selectedItems();
    // With several rows selected, only the first one is deleted.
    if (!selected.isEmpty())
        delete selected.first();
}

QString protocolText(int code)
{
    static const char* const names[] = { "SMTP", "POP3", "IMAP", "SSMTP", "POP3S", "IMAPS" };
    // Codes 1 to 6 index names[code - 1]; for example, 4 gives "SSMTP".
    if (code >= 1 && code <= 6)
        return QString::fromLatin1(names[code - 1]);
    return QStringLiteral("unknown");
}

void fillProtocolList(QTreeWidget* view, const ProtPortVector& protocols, const PortVector& activePorts)
{
    view->clear();
    for (const ProtocolPort& entry : protocols) {
        const bool on = std::find(activePorts.begin(), activePorts.end(), entry.port) != activePorts.end();
        addProtocolItem(view, entry, on);
    }
    // Every active port shows, also when the list has as many entries as
    // active ports: a port missing here would be dropped by the next write.
    PortVector shown;
    // Example: protocols {(SMTP, 25)} with active ports {25, 8080, 8080} give an SMTP 25 row that
    // is on, then a single unknown 8080 row; the second 8080 is caught by shown.
    for (int port : activePorts) {
        const bool held = std::any_of(protocols.begin(), protocols.end(),
                                      [port](const ProtocolPort& entry) { return entry.port == port; });
        if (held || std::find(shown.begin(), shown.end(), port) != shown.end())
            continue;
        shown.push_back(port);
        ProtocolPort unknown;
        unknown.port = port;
        addProtocolItem(view, unknown, true);
        // addProtocolItem appended the row last, so the marker lands on the row just added, in
        // column 2.
        view->topLevelItem(view->topLevelItemCount() - 1)->setData(2, kPortOnlyRole, true);
    }
}

bool isPortOnlyRow(const QTreeWidgetItem* row)
{
    // protocolText(0) is "unknown". A row renamed to a real protocol loses its port-only status
    // even though the marker stays.
    return row->data(2, kPortOnlyRole).toBool() && row->text(1) == protocolText(0);
}

void addProtocolItem(QTreeWidget* view, const ProtocolPort& entry, bool on)
{
    addCheckRow(view, protocolText(entry.protocol), entry.port, on);
}

void addProtocolRow(QTreeWidget* view, const QString& protocol, int port, bool on)
{
    for (int i = 0; i < view->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = view->topLevelItem(i);
        // The port is compared as a number (atoi of column 2) and the name exactly, case included.
        if (std::atoi(item->text(2).toLatin1().constData()) == port && item->text(1) == protocol)
            throw std::runtime_error(tr("Entry already inserted.").toStdString());
    }
    addCheckRow(view, protocol, port, on);
}

void deleteCurrentItem(QTreeWidget* view)
{
    // delete on null does nothing, so no current item means nothing happens.
    delete view->currentItem();
}

int behaviourFlag(QTreeWidget* view, int which)
{
    QString title;
    // The titles are compared after translation, so the rows must have been made with the same
    // translation.
    if (which == 0)
        title = tr("Display status popups?");
    else if (which == 1)
        title = tr("Display tray icon animation?");
    else
        return 0;
    for (int i = 0; i < view->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = view->topLevelItem(i);
        if (item->text(0) == title)
            return item->checkState(0) == Qt::Checked ? 1 : 0;
    }
    return 0;
}

std::string intToString(int value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string formatDuration(int seconds)
{
    static const struct {
        unsigned int size;
        char letter;
    } units[] = { { 604800, 'w' }, { 86400, 'd' }, { 3600, 'h' }, { 60, 'm' }, { 1, 's' } };
    // Example: 93784 gives 0 weeks, then 1 day with 7384 left, 2 hours with 184 left, 3 minutes
    // with 4 left, and 4 seconds, so "1d2h3m4s".
    unsigned int rest = static_cast<unsigned int>(seconds);
    std::string text;
    for (const auto& unit : units) {
        const unsigned int count = rest / unit.size;
        rest %= unit.size;
        if (count != 0) {
            text += std::to_string(count);
            text += unit.letter;
        }
    }
    return text;
}

int parseDuration(const std::string& text)
{
    // Exceptions from the parser pass through to the caller.
    return mavrosi::parseTimeSpan(text);
}

int normalizeAddress(char* buffer, std::size_t size)
{
    // A null buffer or zero size fails with -1 and shows no message.
    if (buffer == nullptr || size == 0)
        return -1;
    // strnlen keeps the read within size bytes.
    std::string address(buffer, strnlen(buffer, size));
    // Blanks inside the text go too, so "a b@c" becomes "ab@c" before the trim.
    cpputils::removeCharacters(address, " \t\r\n");
    cpputils::trim(address);
    try {
        if (!address.empty()) {
            std::string canonical;
            // A zero return from the checker means invalid; otherwise canonical holds the text
            // that is stored.
            if (mavrosi::checkOrvgicAddress(canonical, address.c_str()) == 0)
                throw mavrosi::invalid_argument("'" + address + "' is not a valid orvgic address.");
            address = canonical;
        }
    } catch (const mavrosi::invalid_argument& error) {
        // The message goes through showCritical, so a test can catch it with setCriticalHandler;
        // the buffer is left unchanged.
        guiutil::showCritical(tr("Quorlix-Mail Error"),
                              tr("Email address format error: ") + QString::fromLatin1(error.what()));
        return -1;
    }
    // Cut to fit, always leaving the text terminated.
    const std::size_t length = std::min(address.size(), size - 1);
    std::memcpy(buffer, address.data(), length);
    buffer[length] = '\0';
    return 0;
}
