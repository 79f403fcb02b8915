// The recipient strategies dialog: pages, tables, default buttons and wiring.
#include <guiforms/recipientspecificdialog.h>

#include "dialog_test_support.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMouseEvent>
#include <QTabWidget>
#include <QTableWidget>

namespace {

using formtest::WidgetRow;

// Checks the recipient strategies dialog, whose two tab pages each hold an address field, an add
// button, a two-column table and a remove button. The tests compare widgets and tab order with the
// table, check translation and layouts, verify the tables' initial view settings, and drive a
// header click with synthetic mouse events. They also check which buttons close the dialog, that
// Escape rejects it, and, by comparing grabbed images, that each Tab stop on the first page draws
// its focus.
const std::vector<WidgetRow> widgets = {
    {"tabs", "QTabWidget", "", "", nullptr},
    {"Encryption", "QWidget", "", "", nullptr},
    {"TextLabel37", "QLabel", "Address:", "", nullptr},
    {"addressToAdd", "QLineEdit", "", "", nullptr},
    {"buttonAddMailEncryption", "QPushButton", "A&dd", "", "Alt+D"},
    {"mailTableEncryption", "QTableWidget", "", "", nullptr},
    {"buttonRemoveEncryption", "QPushButton", "Remove", "", ""},
    {"Signing", "QWidget", "", "", nullptr},
    {"TextLabel37_2", "QLabel", "Address:", "", nullptr},
    {"addressToAddSigning", "QLineEdit", "", "", nullptr},
    {"buttonAddMailSigning", "QPushButton", "A&dd", "Add this address to the list", "Alt+D"},
    {"mailTableSigning", "QTableWidget", "", "", nullptr},
    {"buttonRemoveSigning", "QPushButton", "Remove", "Remove selected address from the list", ""},
    {"buttonHelp", "QPushButton", "&Help", "", "F1"},
    {"buttonOk", "QPushButton", "&OK", "", ""},
    {"buttonCancel", "QPushButton", "&Cancel", "", ""},
    {"buttonApply", "QPushButton", "&Apply", "", "Alt+A"},
};

// Reads each column's horizontal header item, so each table must have one per column; a column
// without one would be dereferenced as null.
QStringList headerLabels(const QTableWidget &table)
{
    QStringList labels;
    for (int c = 0; c < table.columnCount(); ++c)
        labels << table.horizontalHeaderItem(c)->text();
    return labels;
}

TEST(RecipientSpecificDialogTest, WidgetsTextsAndTabOrder)
{
    RecipientSpecificDialog d;
    formtest::expectWidgets(d, widgets);
    EXPECT_EQ(d.Signing, d.findChild<QWidget *>("Signing"));
    // ASSERT ends the test on a wrong count, because the next lines fetch both pages.
    ASSERT_EQ(d.tabs->count(), 2);
    EXPECT_EQ(d.tabs->widget(0), d.Encryption);
    EXPECT_EQ(d.tabs->widget(1), d.Signing);
    EXPECT_EQ(d.tabs->tabText(0), "Encryption");
    EXPECT_EQ(d.tabs->tabText(1), "Signing");
    EXPECT_EQ(d.tabs->currentWidget(), d.Encryption);
    EXPECT_EQ(d.tabs->tabPosition(), QTabWidget::North);
    EXPECT_EQ(d.tabs->tabShape(), QTabWidget::Rounded);
    // Apply starts disabled.
    EXPECT_FALSE(d.buttonApply->isEnabled());
    // Tab runs through all of the first page's widgets, then all of the second page's, before
    // reaching the dialog buttons.
    EXPECT_EQ(formtest::tabChain(d, widgets),
              QStringList({"tabs", "addressToAdd", "buttonAddMailEncryption", "mailTableEncryption",
                           "buttonRemoveEncryption", "addressToAddSigning", "buttonAddMailSigning",
                           "mailTableSigning", "buttonRemoveSigning", "buttonHelp", "buttonOk", "buttonCancel",
                           "buttonApply"}));
}

TEST(RecipientSpecificDialogTest, TextsAreTranslatedInTheFormsContext)
{
    RecipientSpecificDialog d;
    // The translator arrives after construction, so the dialog must retranslate on the change,
    // including tab texts and table headers.
    formtest::ScopedTranslator translator("RecipientSpecificDialog");
    EXPECT_EQ(d.windowTitle(), "T:Individual Recipient Strategies");
    formtest::expectWidgets(d, widgets, "T:");
    EXPECT_EQ(d.tabs->tabText(0), "T:Encryption");
    EXPECT_EQ(d.tabs->tabText(1), "T:Signing");
    EXPECT_EQ(headerLabels(*d.mailTableEncryption), QStringList({"T:Address", "T:Strategy"}));
    EXPECT_EQ(headerLabels(*d.mailTableSigning), QStringList({"T:Address", "T:Strategy"}));
}

TEST(RecipientSpecificDialogTest, Layouts)
{
    RecipientSpecificDialog d;
    formtest::expectLayouts(
        d, {
               {"RecipientSpecificDialogLayout", "11,11,11,11/6: tabs [layout121]"},
               {"EncryptionLayout",
                "11,11,11,11/6: [layout20] mailTableEncryption [layout12_2]"},
               {"layout20", "0,0,0,0/6: [Layout37] buttonAddMailEncryption"},
               {"Layout37", "0,0,0,0/6: TextLabel37 addressToAdd"},
               {"layout12_2", "0,0,0,0/6: spacer 241x20 H buttonRemoveEncryption"},
               {"SigningLayout", "11,11,11,11/6: [layout20_2] mailTableSigning [layout12]"},
               {"layout20_2", "0,0,0,0/6: [Layout37_2] buttonAddMailSigning"},
               {"Layout37_2", "0,0,0,0/6: TextLabel37_2 addressToAddSigning"},
               {"layout12", "0,0,0,0/6: spacer 241x20 H buttonRemoveSigning"},
               {"layout121", "0,0,0,0/6: buttonHelp spacer 126x20 H buttonOk buttonCancel buttonApply"},
           });
    // Page widgets are parented to their page widget, not to the tab widget or the dialog.
    EXPECT_EQ(d.TextLabel37->parentWidget(), d.Encryption);
    EXPECT_EQ(d.buttonRemoveSigning->parentWidget(), d.Signing);
}

TEST(RecipientSpecificDialogTest, TablesStartEmptyWithTheirSettings)
{
    RecipientSpecificDialog d;
    // Both tables must meet the same expectations.
    for (QTableWidget *table : {d.mailTableEncryption, d.mailTableSigning}) {
        SCOPED_TRACE(table->objectName().toStdString());
        EXPECT_EQ(table->rowCount(), 0);
        EXPECT_EQ(table->columnCount(), 2);
        EXPECT_EQ(headerLabels(*table), QStringList({"Address", "Strategy"}));
        // A pointing-hand cursor, no grid, movable rows, editable cells, whole-row single
        // selection, and a custom context menu policy, which only emits a request signal for the
        // view's owner to handle.
        EXPECT_EQ(table->cursor().shape(), Qt::PointingHandCursor);
        EXPECT_FALSE(table->showGrid());
        EXPECT_TRUE(table->verticalHeader()->sectionsMovable());
        EXPECT_NE(table->editTriggers(), QAbstractItemView::NoEditTriggers);
        // Sorting is off; the header-click test depends on this.
        EXPECT_FALSE(table->isSortingEnabled());
        EXPECT_TRUE(table->horizontalHeader()->sectionsClickable());
        EXPECT_EQ(table->selectionMode(), QAbstractItemView::SingleSelection);
        EXPECT_EQ(table->selectionBehavior(), QAbstractItemView::SelectRows);
        EXPECT_EQ(table->contextMenuPolicy(), Qt::CustomContextMenu);
    }
}

// A header click reports the column but leaves the row order to the controller.
TEST(RecipientSpecificDialogTest, HeaderClickDoesNotSort)
{
    RecipientSpecificDialog d;
    QTableWidget *table = d.mailTableEncryption;
    // Two rows out of alphabetical order, so any sort would swap them.
    table->setRowCount(2);
    table->setItem(0, 0, new QTableWidgetItem("zeta.example"));
    table->setItem(1, 0, new QTableWidgetItem("alpha.example"));
    // Shown so the header has geometry for the click position.
    d.show();
    QApplication::processEvents();

    QHeaderView *header = table->horizontalHeader();
    int clicked = -1;
    QObject::connect(header, &QHeaderView::sectionClicked, [&clicked](int column) { clicked = column; });
    // Five pixels into column 0 and halfway down the header, in viewport coordinates.
    const QPointF at(header->sectionViewportPosition(0) + 5, header->height() / 2);
    const QPointF global = header->viewport()->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // Sent to the header's viewport, where it takes mouse input; a press then a release make a
    // click.
    QApplication::sendEvent(header->viewport(), &press);
    QApplication::sendEvent(header->viewport(), &release);

    EXPECT_EQ(clicked, 0);
    // The rows keep their order: the click only reports column 0.
    EXPECT_EQ(table->item(0, 0)->text(), "zeta.example");
    EXPECT_EQ(table->item(1, 0)->text(), "alpha.example");
}

TEST(RecipientSpecificDialogTest, DefaultButtonsAndWiring)
{
    RecipientSpecificDialog d;
    // The first page's add button is the dialog's default, not OK.
    EXPECT_TRUE(d.buttonAddMailEncryption->isDefault());
    EXPECT_FALSE(d.buttonOk->isDefault());
    EXPECT_TRUE(d.buttonOk->autoDefault());
    EXPECT_TRUE(d.buttonCancel->autoDefault());

    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonOk), QDialog::Accepted);
    EXPECT_EQ(formtest::resultAfterClick(d, d.buttonCancel), QDialog::Rejected);
    for (QPushButton *unwired : {d.buttonAddMailEncryption, d.buttonRemoveEncryption,
                                 d.buttonAddMailSigning, d.buttonRemoveSigning}) {
        // The add and remove buttons must give -7 rather than either dialog result, so none of
        // them closes the dialog.
        EXPECT_EQ(formtest::resultAfterClick(d, unwired), -7)
            << unwired->objectName().toStdString();
    }
}

// Escape rejects like Cancel, but only the button itself emits clicked().
TEST(RecipientSpecificDialogTest, EscapeRejectsWithoutClickingCancel)
{
    RecipientSpecificDialog d;
    int cancelClicks = 0;
    QObject::connect(d.buttonCancel, &QPushButton::clicked, [&cancelClicks] { ++cancelClicks; });
    d.show();
    QApplication::processEvents();
    // A result that is neither Accepted nor Rejected, so the check below shows that Escape set it.
    d.setResult(-7);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Escape is sent to the dialog itself, whose key handling rejects it.
    QApplication::sendEvent(&d, &escape);
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_FALSE(d.isVisible());
    // clicked() never fired: the rejection came from the key, not from the Cancel button.
    EXPECT_EQ(cancelClicks, 0);
}

} // namespace

namespace {

// Every stop of the Tab chain on the first page shows that it has the
// focus: the widget looks different with the focus than without.
TEST(RecipientSpecificDialogTest, EveryTabStopShowsItsFocus)
{
    RecipientSpecificDialog d;
    d.show();
    // Activated so focus changes take effect and are drawn.
    d.activateWindow();
    QApplication::processEvents();
    // Focus starts parked on Cancel, outside the first page's stops.
    QWidget *parking = d.buttonCancel;
    const std::vector<QWidget *> stops{d.addressToAdd, d.buttonAddMailEncryption,
                                       d.mailTableEncryption};
    for (QWidget *w : stops) {
        SCOPED_TRACE(w->objectName().toStdString());
        if (w->focusPolicy() == Qt::NoFocus)
            continue;  // not a stop of the chain
        // From the stop before it, as Tab moves it.
        parking->setFocus(Qt::TabFocusReason);
        // Each stop becomes the starting point for the next one, so every stop is reached from the
        // one before it, as Tab would move.
        parking = w;
        QApplication::processEvents();
        // Grabbed before and after focusing; the two images differ only if the widget draws its
        // focus.
        const QImage without = w->grab().toImage();
        w->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        ASSERT_TRUE(w->hasFocus());
        const QImage with = w->grab().toImage();
        EXPECT_NE(with, without) << "no visible focus";
    }
}

} // namespace
