// The recipient strategy controller: the dialog's two strategy tables in and
// out of the engine configuration.
//
// The dialog's tables are QTableWidgets whose strategy column holds QComboBox
// cell widgets. QTableWidget reports programmatic changes through cellChanged
// as well, so the controller blocks the table's signals while it fills or
// sorts a table itself; only what the user edits reaches the address check
// and enables Apply, as the original table's valueChanged did.
#include <guiwindows/recipientstrategycontrol.h>

#include <configfilemanager/config_file_manager.h>
#include <guiforms/recipientspecificdialog.h>
#include <guishell/enginewait.h>
#include <guiutil/messages.h>
#include <guiutil/tableutils.h>
#include <mavrosi/validators.h>

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTableWidget>
#include <QTableWidgetItem>

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace {

// The address as validatePartialAddress makes it canonical, refused
// ("'<text>' is not a valid partial address.") also when that form would
// change it other than in letter case: "not valid" is no "notvalid". With
// aroundBlanks the blanks around the text may go (the add fields strip
// them); a table cell is written as it stands, so it must hold none.
std::string checkedPartialAddress(const QString& text, bool aroundBlanks)
{
    const std::string typed = text.toLatin1().toStdString();
    const std::string canonical = mavrosi::validatePartialAddress(typed);
    const QString compared = aroundBlanks ? text.trimmed() : text;
    // The grammar lets "=" and ":" through, but the list cannot hold them:
    // refused as the other texts the list cannot take.
    if (QString::fromLatin1(canonical.c_str()).compare(compared, Qt::CaseInsensitive) != 0 ||
        canonical.find_first_of(STRATEGY_ADDRESS_FORBIDDEN) != std::string::npos) {
        std::string stripped = compared.toLatin1().toStdString();
        throw mavrosi::invalid_argument("'" + stripped + "' is not a valid partial address.");
    }
    return canonical;
}

// The dialog's window icon: a grey tile with a dark eight-pointed star.
static const char* const recipientIcon[] = {
    "16 16 15 1",
    ". c #d8d8d8",
    "# c #d3d3d3",
    "a c #cecece",
    "b c #c9c9c9",
    "c c #c4c4c4",
    "d c #bfbfbf",
    "e c #bababa",
    "f c #b5b5b5",
    "g c #b0b0b0",
    "h c #ababab",
    "i c #a6a6a6",
    "j c #202830",
    "k c #303a44",
    "l c #404c58",
    "m c #505e6c",
    "...###aaabbbcccd",
    "..###aaabbbcccdd",
    ".###aaallbcccdde",
    "###maabllcccmdee",
    "##aallbkkclldeee",
    "#aaalkkkkkkleeef",
    "aaabbkkjjkkeeeff",
    "aallkkjjjjkkllff",
    "abllkkjjjjkkllfg",
    "bbbcckkjjkkfffgg",
    "bbcclkkkkkklfggg",
    "bcccllekkfllgggh",
    "cccmdeellffgmghh",
    "ccddeeellfggghhh",
    "cddeeefffggghhhi",
    "ddeeefffggghhhii"
};

// Item identifier of the context menu's only entry.
const int DELETE_ITEM = 0;

int rowOfCell(QTableWidget* table, const QComboBox* cell)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->cellWidget(row, 1) == cell)
            return row;
    }
    return -1;
}

} // namespace

namespace gui {

RecipientStrategyControl::RecipientStrategyControl(ConfigFileManager& manager)
    : m_dialog(nullptr), m_contextMenu(nullptr), m_currentPage(nullptr), m_manager(manager)
{
}

RecipientStrategyControl::~RecipientStrategyControl() = default;

void RecipientStrategyControl::setMessageHandler(MessageHandler handler)
{
    m_messageHandler = std::move(handler);
}

ConfigFileManager* RecipientStrategyControl::manager() const
{
    return &m_manager;
}

void RecipientStrategyControl::message(MessageKind kind, const QString& caption,
                                       const QString& text) const
{
    if (m_messageHandler) {
        m_messageHandler(kind, caption, text);
        return;
    }
    guiutil::showMessageBox(kind == WARNING_MESSAGE ? guiutil::MessageIcon::Warning
                                                    : guiutil::MessageIcon::Information,
                            m_dialog, caption, text);
}

void RecipientStrategyControl::setup(QWidget* form)
{
    m_dialog = qobject_cast<RecipientSpecificDialog*>(form);
    Q_ASSERT(m_dialog);
    m_currentPage = m_dialog->Encryption;
    m_dialog->setWindowIcon(QIcon(QPixmap(recipientIcon)));

    RecipientSpecificDialog* d = m_dialog;
    QTableWidget* enc = d->mailTableEncryption;
    QTableWidget* sig = d->mailTableSigning;
    // The tables ask for their menu; the toolkit's own menu would not know
    // the rows.
    enc->setContextMenuPolicy(Qt::CustomContextMenu);
    sig->setContextMenuPolicy(Qt::CustomContextMenu);

    // OK closes the dialog only once the tables are written (okSlot).
    disconnect(d->buttonOk, &QPushButton::clicked, d, &QDialog::accept);
    connect(d->buttonApply, &QPushButton::clicked, this, [this] { applySlot(); });
    connect(d->buttonOk, &QPushButton::clicked, this, [this] { okSlot(); });
    // Esc and the close box reject the dialog as Cancel does, and take back
    // the added rows as well.
    connect(d, &QDialog::rejected, this, [this] { cancelSlot(); });
    connect(d->buttonAddMailEncryption, &QPushButton::clicked, this,
            &RecipientStrategyControl::addEncryptionTableEntry);
    connect(d->buttonAddMailSigning, &QPushButton::clicked, this,
            &RecipientStrategyControl::addSigningTableEntry);
    connect(d->buttonRemoveSigning, &QPushButton::clicked, this,
            &RecipientStrategyControl::removeSigning);
    connect(d->buttonRemoveEncryption, &QPushButton::clicked, this,
            &RecipientStrategyControl::removeEncryption);
    connect(enc->horizontalHeader(), &QHeaderView::sectionClicked, this,
            &RecipientStrategyControl::sortEncryption);
    connect(sig->horizontalHeader(), &QHeaderView::sectionClicked, this,
            &RecipientStrategyControl::sortSigning);
    connect(d->tabs, &QTabWidget::currentChanged, this,
            [this](int index) { currentChanged(m_dialog->tabs->widget(index)); });

    makeContextMenu();
    connect(sig, &QTableWidget::cellChanged, this,
            &RecipientStrategyControl::interactive_change_check_sig);
    connect(enc, &QTableWidget::cellChanged, this,
            &RecipientStrategyControl::interactive_change_check_enc);
    connect(d->buttonAddMailEncryption, &QPushButton::clicked, this, [this] { changedSlot(); });
    connect(d->buttonAddMailSigning, &QPushButton::clicked, this, [this] { changedSlot(); });
    connect(d->buttonRemoveSigning, &QPushButton::clicked, this, [this] { changedSlot(); });
    connect(d->buttonRemoveEncryption, &QPushButton::clicked, this, [this] { changedSlot(); });
    connect(sig, &QTableWidget::cellChanged, this, [this] { changedSlot(); });
    connect(enc, &QTableWidget::cellChanged, this, [this] { changedSlot(); });
    // A row dragged to a new place is a change: its order is written.
    connect(enc->verticalHeader(), &QHeaderView::sectionMoved, this, [this] { changedSlot(); });
    connect(sig->verticalHeader(), &QHeaderView::sectionMoved, this, [this] { changedSlot(); });
}

void RecipientStrategyControl::makeContextMenu()
{
    QTableWidget* enc = m_dialog->mailTableEncryption;
    QTableWidget* sig = m_dialog->mailTableSigning;
    m_contextMenu = new QMenu(m_dialog);
    QAction* deleteAction = m_contextMenu->addAction(tr("Delete"));
    deleteAction->setData(DELETE_ITEM);

    // The menu opens at the pointer; the slots get the row and column under
    // it and the position on the screen.
    connect(enc, &QWidget::customContextMenuRequested, this, [this, enc](const QPoint& pos) {
        const QModelIndex index = enc->indexAt(pos);
        contextEncryption(index.row(), index.column(), enc->viewport()->mapToGlobal(pos));
    });
    connect(sig, &QWidget::customContextMenuRequested, this, [this, sig](const QPoint& pos) {
        const QModelIndex index = sig->indexAt(pos);
        contextSigning(index.row(), index.column(), sig->viewport()->mapToGlobal(pos));
    });
}

void RecipientStrategyControl::init(m_configuration config)
{
    Q_ASSERT(m_dialog);
    {
        QSignalBlocker blockEnc(m_dialog->mailTableEncryption);
        QSignalBlocker blockSig(m_dialog->mailTableSigning);
        fillEncryptionTable(m_dialog->mailTableEncryption, config.m_key_rcpt_specific_strategy);
        fillSigningTable(m_dialog->mailTableSigning, config.m_rcpt_sign_vector);
    }
    // The refill removed every row, the added ones among them.
    m_addedEncryptionItems.clear();
    m_addedSigningItems.clear();
    watchStrategyCells(m_dialog->mailTableEncryption);
    watchStrategyCells(m_dialog->mailTableSigning);
}

void RecipientStrategyControl::apply() {}

void RecipientStrategyControl::cancel() {}

void RecipientStrategyControl::ok() {}

void RecipientStrategyControl::show()
{
    m_dialog->exec();
}

// A strategy chosen in a cell is a change of that row, as an edited address
// is; it is not checked.
void RecipientStrategyControl::watchStrategyCells(QTableWidget* table)
{
    for (int row = 0; row < table->rowCount(); ++row) {
        if (QComboBox* cell = qobject_cast<QComboBox*>(table->cellWidget(row, 1)))
            connect(cell, QOverload<int>::of(&QComboBox::activated), this,
                    [this] { changedSlot(); });
    }
}

void RecipientStrategyControl::addStrategyCell(QComboBox* cell, CellList& added)
{
    added.push_back(cell);
    connect(cell, QOverload<int>::of(&QComboBox::activated), this, [this] { changedSlot(); });
}

void RecipientStrategyControl::addEntry(QTableWidget* table, const QString& typed, int kind,
                                        CellList& added, bool signing)
{
    QLineEdit* field = signing ? m_dialog->addressToAddSigning : m_dialog->addressToAdd;
    if (typed.isEmpty()) {
        message(INFORMATION_MESSAGE, tr("Quorlix Mail Configuration"),
                tr("Cannot add empty entry to list"));
        return;
    }
    // Letters outside Latin-1 would turn into '?' on the way to the
    // configuration text, which may still make a valid address.
    if (QString::fromLatin1(typed.toLatin1()) != typed) {
        const QString why = tr("'%1' holds characters that cannot be written.").arg(typed);
        if (signing)
            message(INFORMATION_MESSAGE, QStringLiteral("Quorlix Mail Configuration"),
                    QStringLiteral("Cannot add address: ") + why);
        else
            message(WARNING_MESSAGE, tr("Quorlix Mail Configuration"), tr("Cannot add address: ") + why);
        return;
    }
    try {
        const std::string address = checkedPartialAddress(typed, true);
        QComboBox* cell;
        {
            QSignalBlocker block(table);
            cell = addStrategyRow(table, QString::fromLatin1(address.c_str()), kind);
        }
        field->clear();
        if (cell)
            addStrategyCell(cell, added);
    } catch (const mavrosi::invalid_argument& e) {
        if (signing)
            message(INFORMATION_MESSAGE, QStringLiteral("Quorlix Mail Configuration"),
                    QStringLiteral("Cannot add address: ") + QString::fromLatin1(e.what()));
        else
            message(WARNING_MESSAGE, tr("Quorlix Mail Configuration"),
                    tr("Cannot add address: ") + QString::fromLatin1(e.what()));
    }
}

void RecipientStrategyControl::addEncryptionTableEntry()
{
    // Both Add buttons carry Alt+D; on the signing page the key means that
    // page's Add.
    if (m_currentPage == m_dialog->Signing) {
        addSigningTableEntry();
        return;
    }
    addEntry(m_dialog->mailTableEncryption, m_dialog->addressToAdd->text(), ENCRYPTION_STRATEGY,
             m_addedEncryptionItems, false);
}

void RecipientStrategyControl::addSigningTableEntry()
{
    QTableWidget* table = m_dialog->mailTableSigning;
    const QString typed = m_dialog->addressToAddSigning->text();
    for (int row = 0; row < table->rowCount(); ++row) {
        const QTableWidgetItem* item = table->item(row, 0);
        if (item && item->text() == typed)
            return;
    }
    addEntry(table, typed, SIGNING_STRATEGY, m_addedSigningItems, true);
}

void RecipientStrategyControl::removeRow(QTableWidget* table, CellList& added, int row)
{
    if (row < 0 || row >= table->rowCount())
        return;
    // The row's cell leaves the list of added rows with the row, so that
    // Cancel never looks for it again.
    const QWidget* cell = table->cellWidget(row, 1);
    added.erase(std::remove(added.begin(), added.end(), cell), added.end());
    removeTableRow(table, row);
}

void RecipientStrategyControl::removeEncryption()
{
    QTableWidget* table = m_dialog->mailTableEncryption;
    removeRow(table, m_addedEncryptionItems, table->currentRow());
}

void RecipientStrategyControl::removeSigning()
{
    QTableWidget* table = m_dialog->mailTableSigning;
    removeRow(table, m_addedSigningItems, table->currentRow());
}

void RecipientStrategyControl::contextMenu(QTableWidget* table, CellList& added, int row,
                                           const QPoint& position)
{
    const QAction* chosen = m_contextMenu->exec(position, m_contextMenu->actions().value(0));
    if (chosen && chosen->data().toInt() == DELETE_ITEM)
        removeRow(table, added, row);
}

void RecipientStrategyControl::contextEncryption(int row, int, const QPoint& position)
{
    contextMenu(m_dialog->mailTableEncryption, m_addedEncryptionItems, row, position);
}

void RecipientStrategyControl::contextSigning(int row, int, const QPoint& position)
{
    contextMenu(m_dialog->mailTableSigning, m_addedSigningItems, row, position);
}

// Ascending by the column's text, whole rows, stable: a second click on the
// same column changes nothing. The strategy column sorts by the text of each
// row's choice, held in a helper item only while sorting.
void RecipientStrategyControl::sortTable(QTableWidget* table, int column)
{
    QSignalBlocker block(table);
    const bool byStrategy = column == 1;
    if (byStrategy) {
        for (int row = 0; row < table->rowCount(); ++row) {
            const QComboBox* cell = qobject_cast<QComboBox*>(table->cellWidget(row, 1));
            table->setItem(row, 1, new QTableWidgetItem(cell ? cell->currentText() : QString()));
        }
    }
    // Rows the user moved are moved only on the screen; sorting orders the
    // rows themselves, so show them in that order again.
    QHeaderView* rows = table->verticalHeader();
    {
        QSignalBlocker blockHeader(rows);
        for (int visual = 0; visual < table->rowCount(); ++visual)
            rows->moveSection(rows->visualIndex(visual), visual);
    }
    table->sortItems(column, Qt::AscendingOrder);
    if (byStrategy) {
        for (int row = 0; row < table->rowCount(); ++row)
            delete table->takeItem(row, 1);
    }
}

void RecipientStrategyControl::sortEncryption(int column)
{
    sortTable(m_dialog->mailTableEncryption, column);
}

void RecipientStrategyControl::sortSigning(int column)
{
    sortTable(m_dialog->mailTableSigning, column);
}

void RecipientStrategyControl::checkEditedCell(QTableWidget* table, int row, int col)
{
    if (col != 0)
        return;
    const QTableWidgetItem* item = table->item(row, col);
    const QString text = item ? item->text() : QString();
    try {
        // Only checked: the cell keeps what the user typed.
        (void)checkedPartialAddress(text, false);
    } catch (const mavrosi::invalid_argument& e) {
        message(WARNING_MESSAGE, tr("Quorlix Mail Configuration"),
                tr("The address you entered is invalid: ") + QString::fromLatin1(e.what()));
    }
}

void RecipientStrategyControl::interactive_change_check_sig(int row, int col)
{
    checkEditedCell(m_dialog->mailTableSigning, row, col);
}

void RecipientStrategyControl::interactive_change_check_enc(int row, int col)
{
    checkEditedCell(m_dialog->mailTableEncryption, row, col);
}

void RecipientStrategyControl::changedSlot()
{
    m_dialog->buttonApply->setEnabled(true);
}

void RecipientStrategyControl::changedSlot(int)
{
    changedSlot();
}

void RecipientStrategyControl::changedSlot(int, int)
{
    changedSlot();
}

// Moving the current cell to the strategy column ends an address edit that
// is still open, so its text is in the table (and checked) before reading.
void RecipientStrategyControl::finishEdit(QTableWidget* table)
{
    const int row = table->currentRow();
    if (row >= 0)
        table->setCurrentCell(row, 1);
}

bool RecipientStrategyControl::checkTables()
{
    struct Page {
        QTableWidget* table;
        QWidget* page;
        QString name;
    };
    const Page pages[] = {
        {m_dialog->mailTableEncryption, m_dialog->Encryption, tr("Encryption")},
        {m_dialog->mailTableSigning, m_dialog->Signing, tr("Signing")},
    };
    for (const Page& p : pages) {
        const QHeaderView* header = p.table->verticalHeader();
        for (int visual = 0; visual < p.table->rowCount(); ++visual) {
            const int row = header->logicalIndex(visual);
            const QTableWidgetItem* item = p.table->item(row, 0);
            const QString text = item ? item->text() : QString();
            QString why;
            if (QString::fromLatin1(text.toLatin1()) != text) {
                why = tr("'%1' holds characters that cannot be written.").arg(text);
            } else {
                try {
                    (void)checkedPartialAddress(text, false);
                } catch (const mavrosi::invalid_argument& e) {
                    why = QString::fromLatin1(e.what());
                }
            }
            if (why.isEmpty())
                continue;
            // Show the user the cell that stops the write.
            m_dialog->tabs->setCurrentWidget(p.page);
            {
                QSignalBlocker block(p.table);
                p.table->setCurrentCell(row, 0);
            }
            message(WARNING_MESSAGE, tr("Quorlix Mail Configuration"),
                    tr("Nothing was written: the address in row %1 of the %2 list is invalid: %3\n"
                       "Correct or remove it, then apply again.")
                        .arg(visual + 1)
                        .arg(p.name)
                        .arg(why));
            return false;
        }
    }
    return true;
}

bool RecipientStrategyControl::writeTable(bool encryption, bool translatedCaption)
{
    QTableWidget* table = encryption ? m_dialog->mailTableEncryption : m_dialog->mailTableSigning;
    CellList& added = encryption ? m_addedEncryptionItems : m_addedSigningItems;
    try {
        ConfigFileManager* cfm = manager();
        const RecipientStrategyVector rows =
            encryption ? readEncryptionTable(table) : readSigningTable(table);
        const EngineWait::Outcome outcome = EngineWait::run(tr("Writing the configuration"), [&] {
            cfm->change([&](m_configuration& config) {
                (encryption ? config.m_key_rcpt_specific_strategy : config.m_rcpt_sign_vector) =
                    rows;
            });
        });
        if (outcome != EngineWait::Done)
            return false;
        added.clear();
        return true;
    } catch (const std::runtime_error& e) {
        const QString caption = translatedCaption ? tr("Error writing configuration")
                                                  : QStringLiteral("Error writing configuration");
        message(INFORMATION_MESSAGE, caption, QString::fromLocal8Bit(e.what()));
        return false;
    }
}

bool RecipientStrategyControl::writeTables(bool fromOk)
{
    finishEdit(m_dialog->mailTableEncryption);
    finishEdit(m_dialog->mailTableSigning);
    if (!checkTables())
        return false;  // Apply stays enabled: nothing was written
    const bool encryptionWritten = writeTable(true, !fromOk);
    // Without the engine the second table has nowhere to go either.
    const bool signingWritten = !EngineLink::instance()->isLost() && writeTable(false, true);
    if (!encryptionWritten || !signingWritten)
        return false;
    m_dialog->buttonApply->setEnabled(false);
    return true;
}

void RecipientStrategyControl::applySlot()
{
    writeTables(false);
}

void RecipientStrategyControl::okSlot()
{
    // After a refusal or a failed write the dialog stays open with the
    // user's rows, and OK can be pressed again once they are corrected.
    if (writeTables(true))
        m_dialog->accept();
}

void RecipientStrategyControl::cancelSlot()
{
    for (CellList* added : {&m_addedEncryptionItems, &m_addedSigningItems}) {
        QTableWidget* table = added == &m_addedEncryptionItems ? m_dialog->mailTableEncryption
                                                               : m_dialog->mailTableSigning;
        // By the row each cell is in now: sorting and moving do not matter.
        for (const QComboBox* cell : *added)
            removeTableRow(table, rowOfCell(table, cell));
        added->clear();
    }
    m_dialog->buttonApply->setEnabled(false);
}

void RecipientStrategyControl::currentChanged(QWidget* page)
{
    m_currentPage = page;
    if (page && page->objectName().startsWith(QLatin1String("Encryption"))) {
        m_dialog->buttonAddMailSigning->setDefault(false);
        m_dialog->buttonAddMailEncryption->setDefault(true);
    } else {
        m_dialog->buttonAddMailEncryption->setDefault(false);
        m_dialog->buttonAddMailSigning->setDefault(true);
    }
}

}  // namespace gui

#include "guiwindows/moc_recipientstrategycontrol.cpp"
