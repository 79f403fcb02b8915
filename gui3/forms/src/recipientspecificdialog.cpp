// Layout of the per-recipient strategies dialog.
#include <guiforms/recipientspecificdialog.h>

#include "dialog_form_support.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QTabWidget>
#include <QPainter>
#include <QPen>
#include <QTableWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>

namespace {

// Both strategy tables look and behave alike: two labelled columns and no
// rows, single-row selection, rows the user may move, no sorting of its own
// (the controller sorts on a header click), and context menu requests handed
// to whoever listens.
// A table that shows its keyboard focus also while it has no current cell
// (empty, it would otherwise take a Tab stop without any sign of it).
class FocusShowingTable : public QTableWidget
{
public:
    using QTableWidget::QTableWidget;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QTableWidget::paintEvent(event);
        if (!hasFocus() || currentIndex().isValid())
            return;
        // In the highlight colour, as a line edit with the focus shows it;
        // the styles' own focus frame shows only after a key press.
        QPainter painter(viewport());
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.drawRect(viewport()->rect().adjusted(1, 1, -1, -1));
    }
    void focusInEvent(QFocusEvent *event) override
    {
        QTableWidget::focusInEvent(event);
        viewport()->update();
    }
    void focusOutEvent(QFocusEvent *event) override
    {
        QTableWidget::focusOutEvent(event);
        viewport()->update();
    }
};

// The Add buttons are default buttons: the style draws them highlighted
// whether they have the focus or not. A dotted frame inside shows the focus.
class FocusShowingButton : public QPushButton
{
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPushButton::paintEvent(event);
        if (!hasFocus())
            return;
        QPainter painter(this);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
        painter.drawRect(rect().adjusted(4, 4, -5, -5));
    }
};

QTableWidget *makeStrategyTable(QWidget *page, const char *name)
{
    QTableWidget *table = new FocusShowingTable(page);
    table->setObjectName(QString::fromLatin1(name));
    table->insertColumn(0);
    table->setHorizontalHeaderItem(0, new QTableWidgetItem());
    table->insertColumn(1);
    table->setHorizontalHeaderItem(1, new QTableWidgetItem());
    table->setCursor(QCursor(Qt::PointingHandCursor));
    table->setShowGrid(false);
    table->verticalHeader()->setSectionsMovable(true);
    table->setSortingEnabled(false);
    table->horizontalHeader()->setSectionsClickable(true);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    // Tab leaves the table for the next control; the arrow keys move
    // between its rows.
    table->setTabKeyNavigation(false);
    return table;
}

QSpacerItem *rowSpacer(int width)
{
    return new QSpacerItem(width, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
}

// The object names of one strategy page's widgets and layouts.
struct StrategyPageNames {
    const char *page, *layout, *addRow, *addressRow, *label, *address, *add, *table, *removeRow, *remove;
};

// The members one strategy page's widgets and layouts are kept in, in the
// order of their names.
struct StrategyPage {
    QWidget *&page;
    QVBoxLayout *&layout;
    QHBoxLayout *&addRow;
    QHBoxLayout *&addressRow;
    QLabel *&label;
    QLineEdit *&address;
    QPushButton *&add;
    QTableWidget *&table;
    QHBoxLayout *&removeRow;
    QPushButton *&remove;
};

// A page of the tabs: the address field, named by its label, with the Add
// button above the strategy table, and Remove under it at the right.
void addStrategyPage(QTabWidget *tabs, const StrategyPageNames &names, const StrategyPage &p)
{
    p.page = new QWidget(tabs);
    p.page->setObjectName(names.page);
    p.layout = new QVBoxLayout(p.page);
    p.layout->setObjectName(names.layout);
    dialogform::setMarginAndSpacing(p.layout, 11, 6);

    p.addRow = dialogform::nestedNamed<QHBoxLayout>(names.addRow);
    p.addressRow = dialogform::nestedNamed<QHBoxLayout>(names.addressRow);
    p.label = dialogform::addWidget<QLabel>(p.page, p.addressRow, names.label);
    p.address = dialogform::addWidget<QLineEdit>(p.page, p.addressRow, names.address);
    p.label->setBuddy(p.address);
    p.addRow->addLayout(p.addressRow);
    p.add = dialogform::addWidget<FocusShowingButton>(p.page, p.addRow, names.add);
    p.layout->addLayout(p.addRow);

    p.table = makeStrategyTable(p.page, names.table);
    p.layout->addWidget(p.table);

    p.removeRow = dialogform::nestedNamed<QHBoxLayout>(names.removeRow);
    p.removeRow->addItem(rowSpacer(241));
    p.remove = dialogform::addWidget<QPushButton>(p.page, p.removeRow, names.remove);
    p.layout->addLayout(p.removeRow);
    tabs->addTab(p.page, QString());
}

} // namespace

RecipientSpecificDialog::RecipientSpecificDialog(QWidget *parent, const char *name, bool modal,
                                                 Qt::WindowFlags fl)
    : FormDialog(parent, name, "RecipientSpecificDialog", modal, fl)
{
    RecipientSpecificDialogLayout = new QVBoxLayout(this);
    RecipientSpecificDialogLayout->setObjectName("RecipientSpecificDialogLayout");
    dialogform::setMarginAndSpacing(RecipientSpecificDialogLayout, 11, 6);

    tabs = new QTabWidget(this);
    tabs->setObjectName("tabs");
    tabs->setTabPosition(QTabWidget::North);
    tabs->setTabShape(QTabWidget::Rounded);

    addStrategyPage(tabs,
                    {"Encryption", "EncryptionLayout", "layout20", "Layout37", "TextLabel37", "addressToAdd",
                     "buttonAddMailEncryption", "mailTableEncryption", "layout12_2", "buttonRemoveEncryption"},
                    {Encryption, EncryptionLayout, layout20, Layout37, TextLabel37, addressToAdd,
                     buttonAddMailEncryption, mailTableEncryption, layout12_2, buttonRemoveEncryption});
    addStrategyPage(tabs,
                    {"Signing", "SigningLayout", "layout20_2", "Layout37_2", "TextLabel37_2", "addressToAddSigning",
                     "buttonAddMailSigning", "mailTableSigning", "layout12", "buttonRemoveSigning"},
                    {Signing, SigningLayout, layout20_2, Layout37_2, TextLabel37_2, addressToAddSigning,
                     buttonAddMailSigning, mailTableSigning, layout12, buttonRemoveSigning});
    // Both Add buttons are default buttons of their page, but a dialog keeps
    // only one: the one marked last. That is the Add button of the page shown
    // first; the controller moves the mark when the page changes.
    buttonAddMailSigning->setDefault(true);
    buttonAddMailEncryption->setDefault(true);
    RecipientSpecificDialogLayout->addWidget(tabs);

    // Help at the left of the bottom row, as in the other dialogs with a
    // help page, so that the page on recipient strategies can be reached.
    layout121 = new QHBoxLayout();
    dialogform::makeNested(layout121, "layout121");
    buttonHelp = dialogform::makeButton(this, "buttonHelp");
    layout121->addWidget(buttonHelp);
    layout121->addItem(rowSpacer(126));
    dialogform::addOkCancel(this, layout121, buttonOk, buttonCancel, false);
    buttonApply = new QPushButton(this);
    buttonApply->setObjectName("buttonApply");
    buttonApply->setEnabled(false);
    layout121->addWidget(buttonApply);
    RecipientSpecificDialogLayout->addLayout(layout121);

    languageChange();
    dialogform::finishSize(this, QSize(494, 380));
}

RecipientSpecificDialog::~RecipientSpecificDialog() = default;

void RecipientSpecificDialog::languageChange()
{
    setWindowTitle(tr("Individual Recipient Strategies"));
    TextLabel37->setText(tr("Address:"));
    buttonAddMailEncryption->setText(tr("A&dd"));
    buttonAddMailEncryption->setShortcut(QKeySequence(tr("Alt+D")));
    mailTableEncryption->horizontalHeaderItem(0)->setText(tr("Address"));
    mailTableEncryption->horizontalHeaderItem(1)->setText(tr("Strategy"));
    buttonRemoveEncryption->setText(tr("Remove"));
    tabs->setTabText(tabs->indexOf(Encryption), tr("Encryption"));

    TextLabel37_2->setText(tr("Address:"));
    buttonAddMailSigning->setText(tr("A&dd"));
    buttonAddMailSigning->setShortcut(QKeySequence(tr("Alt+D")));
    buttonAddMailSigning->setToolTip(tr("Add this address to the list"));
    mailTableSigning->horizontalHeaderItem(0)->setText(tr("Address"));
    mailTableSigning->horizontalHeaderItem(1)->setText(tr("Strategy"));
    buttonRemoveSigning->setText(tr("Remove"));
    buttonRemoveSigning->setToolTip(tr("Remove selected address from the list"));
    tabs->setTabText(tabs->indexOf(Signing), tr("Signing"));

    dialogform::setButtonText(staticMetaObject, buttonHelp, "&Help", "F1");
    dialogform::setOkCancelTexts(staticMetaObject, buttonOk, buttonCancel);
    dialogform::setButtonText(staticMetaObject, buttonApply, "&Apply", "Alt+A");
}

#include "guiforms/moc_recipientspecificdialog.cpp"
