// Table, list and text helpers of the configuration program's windows.
//
// The controllers move the lists of the engine configuration records into
// and out of the forms' widgets with these free functions. Strategy tables
// are two-column QTableWidgets (address, QComboBox cell widget); server and
// protocol lists are QTreeWidgets. All run in the GUI thread and keep no
// state. The widgets are never owned; rows made here belong to their widget.
#ifndef GUIUTIL_TABLEUTILS_H
#define GUIUTIL_TABLEUTILS_H

#include <configfilemanager/configuration.h>
#include <configfilemanager/strategies.h>
#include <guiutil/combotable.h>

#include <QString>

#include <cstddef>
#include <string>

class QComboBox;
class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

// Kinds of strategy table, selecting the combo entries of a new row.
enum StrategyKind { FORMAT_STRATEGY = 0, ENCRYPTION_STRATEGY = 1, SIGNING_STRATEGY = 2 };

// What the items of every encryption and signing strategy menu stand for:
// the tables' cells and the accounts' default strategies alike.
inline const guiutil::ComboTable kEncryptionStrategyMenu = guiutil::menuTable(kEncryptionMenuOrder);
inline const guiutil::ComboTable kSigningStrategyMenu = guiutil::menuTable(kSigningMenuOrder);

// Strategy tables ------------------------------------------------------------

// Appends a row: column 0 the lower-cased address (editable), column 1 a
// combo box with the kind's entries, the first current. Returns that combo
// box, or null when a row already holds the lower-cased address (nothing is
// added then). An unknown kind gives a combo box without entries.
QComboBox* addStrategyRow(QTableWidget* table, const QString& address, int kind);
// Removes one row; a row number outside the table removes nothing.
void removeTableRow(QTableWidget* table, int row);
// Removes every row.
void clearTable(QTableWidget* table);

// One (address, value) per row in the order the table shows (rows the user
// moved count where they were moved to), the address as Latin-1.
// Encryption and signing: the strategy of the cell's item (as the menus
// above map it), "refuse" and "never" for a cell without one. Format: 0 for
// the first item ("rfc" untranslated), else 1; told by the item's place, so
// that a translation of its text changes nothing.
RecipientStrategyVector readEncryptionTable(QTableWidget* table);
RecipientStrategyVector readSigningTable(QTableWidget* table);
RecipientStrategyVector readFormatTable(QTableWidget* table);

// Empty the table, then one row per element in order; an address already in
// the table is skipped. A value without an entry leaves the first entry;
// in a format list the value -1 ends the fill.
void fillEncryptionTable(QTableWidget* table, const RecipientStrategyVector& list);
void fillSigningTable(QTableWidget* table, const RecipientStrategyVector& list);
void fillFormatTable(QTableWidget* table, const RecipientStrategyVector& list);

// Server list (columns host, port) -------------------------------------------

// Clears the view, then addServerRow for each entry in order.
void fillServerList(QTreeWidget* view, const HostPortVector& list);
// Appends host and the port in decimal, "default" for port 0; no duplicate
// check.
void addServerRow(QTreeWidget* view, const HostPort& entry);
// (column 0 as Latin-1, atoi of column 1) per row in order; "default" is 0.
HostPortVector readServerList(QTreeWidget* view);
// Deletes the selected row, if any.
void deleteSelectedItem(QTreeWidget* view);

// Protocol list (check rows: " ", protocol name, port) -----------------------

// Clears the view and adds one row per entry, on when its port is active;
// every active port that no entry holds follows as an "unknown" row, on,
// marked as a port-only row (each such port once).
void fillProtocolList(QTreeWidget* view, const ProtPortVector& protocols, const PortVector& activePorts);
// True for a row fillProtocolList made for an active port without a protocol
// entry, as long as it still reads "unknown": it stands for the port alone
// and gathers into the active ports, not into the protocol entries.
bool isPortOnlyRow(const QTreeWidgetItem* row);
// One check row for a protocol code (1 SMTP .. 6 IMAPS, other "unknown").
void addProtocolItem(QTreeWidget* view, const ProtocolPort& entry, bool on);
// One check row with the given name; throws std::runtime_error
// "Entry already inserted." when a row has the same port and exactly the
// same name (nothing is added then).
void addProtocolRow(QTreeWidget* view, const QString& protocol, int port, bool on);
// Deletes the current row, if any.
void deleteCurrentItem(QTreeWidget* view);
// The protocol name of a code, as shown in column 1.
QString protocolText(int code);

// Behaviour list ---------------------------------------------------------------

// Check state of the first row titled "Display status popups?" (which 0) or
// "Display tray icon animation?" (which 1); 0 without such a row or for any
// other which.
int behaviourFlag(QTreeWidget* view, int which);

// Text functions -----------------------------------------------------------------

// Decimal text.
std::string intToString(int value);
// "1w2d3h4m5s" style, units with a zero count left out; 0 gives "".
std::string formatDuration(int seconds);
// The foundation's time-span parser; throws mavrosi::invalid_argument.
int parseDuration(const std::string& text);
// Strips blanks, tabs, CR and LF, trims, and checks a non-empty text as an
// orvgic address. Valid or empty: the canonical text goes back into buffer
// (cut to fit size bytes with its terminating zero), 0. Invalid: a critical
// box "Quorlix-Mail Error" says why, -1. The buffer must hold a
// zero-terminated text within its size.
int normalizeAddress(char* buffer, std::size_t size);

#endif // GUIUTIL_TABLEUTILS_H
