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

    Encryption = new QWidget(tabs);
    Encryption->setObjectName("Encryption");
    EncryptionLayout = new QVBoxLayout(Encryption);
    EncryptionLayout->setObjectName("EncryptionLayout");
    dialogform::setMarginAndSpacing(EncryptionLayout, 11, 6);

    layout20 = new QHBoxLayout();
    dialogform::makeNested(layout20, "layout20");
    Layout37 = new QHBoxLayout();
    dialogform::makeNested(Layout37, "Layout37");
    TextLabel37 = new QLabel(Encryption);
    TextLabel37->setObjectName("TextLabel37");
    Layout37->addWidget(TextLabel37);
    addressToAdd = new QLineEdit(Encryption);
    addressToAdd->setObjectName("addressToAdd");
    Layout37->addWidget(addressToAdd);
    layout20->addLayout(Layout37);
    buttonAddMailEncryption = new FocusShowingButton(Encryption);
    buttonAddMailEncryption->setObjectName("buttonAddMailEncryption");
    layout20->addWidget(buttonAddMailEncryption);
    EncryptionLayout->addLayout(layout20);

    mailTableEncryption = makeStrategyTable(Encryption, "mailTableEncryption");
    EncryptionLayout->addWidget(mailTableEncryption);

    layout12_2 = new QHBoxLayout();
    dialogform::makeNested(layout12_2, "layout12_2");
    layout12_2->addItem(rowSpacer(241));
    buttonRemoveEncryption = new QPushButton(Encryption);
    buttonRemoveEncryption->setObjectName("buttonRemoveEncryption");
    layout12_2->addWidget(buttonRemoveEncryption);
    EncryptionLayout->addLayout(layout12_2);
    tabs->addTab(Encryption, QString());

    Signing = new QWidget(tabs);
    Signing->setObjectName("Signing");
    SigningLayout = new QVBoxLayout(Signing);
    SigningLayout->setObjectName("SigningLayout");
    dialogform::setMarginAndSpacing(SigningLayout, 11, 6);

    layout20_2 = new QHBoxLayout();
    dialogform::makeNested(layout20_2, "layout20_2");
    Layout37_2 = new QHBoxLayout();
    dialogform::makeNested(Layout37_2, "Layout37_2");
    TextLabel37_2 = new QLabel(Signing);
    TextLabel37_2->setObjectName("TextLabel37_2");
    Layout37_2->addWidget(TextLabel37_2);
    addressToAddSigning = new QLineEdit(Signing);
    addressToAddSigning->setObjectName("addressToAddSigning");
    Layout37_2->addWidget(addressToAddSigning);
    layout20_2->addLayout(Layout37_2);
    buttonAddMailSigning = new FocusShowingButton(Signing);
    buttonAddMailSigning->setObjectName("buttonAddMailSigning");
    buttonAddMailSigning->setDefault(true);
    layout20_2->addWidget(buttonAddMailSigning);
    SigningLayout->addLayout(layout20_2);

    mailTableSigning = makeStrategyTable(Signing, "mailTableSigning");
    SigningLayout->addWidget(mailTableSigning);

    layout12 = new QHBoxLayout();
    dialogform::makeNested(layout12, "layout12");
    layout12->addItem(rowSpacer(241));
    buttonRemoveSigning = new QPushButton(Signing);
    buttonRemoveSigning->setObjectName("buttonRemoveSigning");
    layout12->addWidget(buttonRemoveSigning);
    SigningLayout->addLayout(layout12);
    tabs->addTab(Signing, QString());
    // Both Add buttons are default buttons of their page, but a dialog keeps
    // only one: the one marked last. That is the Add button of the page shown
    // first; the controller moves the mark when the page changes.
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

    TextLabel37->setBuddy(addressToAdd);
    TextLabel37_2->setBuddy(addressToAddSigning);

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
