// gui::RecipientStrategyControl: drives one "Individual Recipient
// Strategies" dialog. It copies the engine configuration's per-recipient
// encryption and signing strategies into the dialog's two tables, checks the
// addresses the user adds or edits, and writes each table back through the
// configuration manager on Apply or OK. An address that fails the check is
// never written: Apply and OK name its cell and write nothing, and OK closes
// the dialog only after both tables were written. Cancel, and every other
// way of closing the dialog (Esc, the close box), takes back the rows added
// since the last successful write.
//
// Lives on the GUI thread. The dialog and its context menu belong to the
// dialog's parent window; the controller deletes neither.
#ifndef GUIWINDOWS_RECIPIENTSTRATEGYCONTROL_H
#define GUIWINDOWS_RECIPIENTSTRATEGYCONTROL_H

#include <guishell/icontrol.h>

#include <QString>

#include <functional>
#include <vector>

class ConfigFileManager;
class QComboBox;
class QMenu;
class QPoint;
class QTableWidget;
class RecipientSpecificDialog;

namespace gui {

class RecipientStrategyControl : public IControl {
    Q_OBJECT

public:
    enum MessageKind { INFORMATION_MESSAGE, WARNING_MESSAGE };
    // Shows one message box with a single OK button (caption, text).
    typedef std::function<void(MessageKind, const QString&, const QString&)> MessageHandler;

    // Writes the tables through manager, which outlives the control.
    explicit RecipientStrategyControl(ConfigFileManager& manager);
    ~RecipientStrategyControl() override;

    // Refills both tables from the configuration; Apply keeps its state.
    void init(m_configuration config) override;
    // Nothing: the tables are written by applySlot() and okSlot() only.
    void apply() override;
    // Takes the RecipientSpecificDialog, sets its icon, creates the
    // context menu and makes the connections. Called once, first.
    void setup(QWidget* form) override;
    void cancel() override;
    // Runs the dialog modally; the active flag stays as it is.
    void show() override;
    void ok() override;

    // Seam for tests: the message boxes (a QMessageBox with the dialog as
    // parent when none was set).
    void setMessageHandler(MessageHandler handler);

public slots:
    void contextEncryption(int row, int col, const QPoint& position);
    void addEncryptionTableEntry();
    void sortEncryption(int column);
    void removeEncryption();
    void contextSigning(int row, int col, const QPoint& position);
    void addSigningTableEntry();
    void sortSigning(int column);
    void removeSigning();
    void interactive_change_check_sig(int row, int col);
    void interactive_change_check_enc(int row, int col);
    void changedSlot();
    void changedSlot(int);
    void changedSlot(int, int);
    void applySlot();
    void okSlot();
    void cancelSlot();
    void currentChanged(QWidget* page);

private:
    typedef std::vector<QComboBox*> CellList;

    ConfigFileManager* manager() const;
    // The tables' menu (Delete) and its opening at the pointer.
    void makeContextMenu();
    void message(MessageKind kind, const QString& caption, const QString& text) const;
    void addEntry(QTableWidget* table, const QString& typed, int kind, CellList& added,
                  bool signing);
    void addStrategyCell(QComboBox* cell, CellList& added);
    void watchStrategyCells(QTableWidget* table);
    void contextMenu(QTableWidget* table, CellList& added, int row, const QPoint& position);
    void removeRow(QTableWidget* table, CellList& added, int row);
    void sortTable(QTableWidget* table, int column);
    void checkEditedCell(QTableWidget* table, int row, int col);
    void finishEdit(QTableWidget* table);
    // False, after a message naming the first cell whose address fails
    // the check (that cell made current), when a table cannot be written.
    bool checkTables();
    bool writeTable(bool encryption, bool translatedCaption);
    // True when both tables were written.
    bool writeTables(bool fromOk);

    RecipientSpecificDialog* m_dialog;
    QMenu* m_contextMenu;
    QWidget* m_currentPage;
    CellList m_addedEncryptionItems;
    CellList m_addedSigningItems;

    ConfigFileManager& m_manager;
    MessageHandler m_messageHandler;
};

}  // namespace gui

#endif  // GUIWINDOWS_RECIPIENTSTRATEGYCONTROL_H
