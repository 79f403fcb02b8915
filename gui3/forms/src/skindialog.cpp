// Layout of the skin dialog, with its window icon stored as XPM text.
#include <guiforms/skindialog.h>

#include "dialog_form_support.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {

// The list's design items, until the controller shows the skins it found.
const char *const kDesignSkins[] = {"Platinum", "SGI"};
// Where a design item keeps its untranslated text.
constexpr int kDesignTextRole = Qt::UserRole + 1;

// 46 x 55, 42 colours: the product mark, an open ring shaded in gold yellow.
const char *const skinIconXpm[] = {
    "46 55 42 1",
    ". c None",
    "a c #FFD73C",
    "b c #FDD43A",
    "c c #FCD239",
    "d c #FACF38",
    "e c #F9CD37",
    "f c #F7CB35",
    "g c #F6C834",
    "h c #F4C633",
    "i c #F3C432",
    "j c #F1C130",
    "k c #F0BF2F",
    "l c #EEBC2E",
    "m c #EDBA2D",
    "n c #EBB82B",
    "o c #EAB52A",
    "p c #E8B329",
    "q c #E7B128",
    "r c #E5AE26",
    "s c #E4AC25",
    "t c #E2A924",
    "u c #E1A723",
    "v c #DFA521",
    "w c #DEA220",
    "x c #DCA01F",
    "y c #DB9E1E",
    "z c #D99B1C",
    "A c #D8991B",
    "B c #D6961A",
    "C c #D59419",
    "D c #D39217",
    "E c #D28F16",
    "F c #D08D15",
    "G c #CF8B14",
    "H c #CD8812",
    "I c #CC8611",
    "J c #CA8310",
    "K c #C9810F",
    "L c #C77F0D",
    "M c #C67C0C",
    "N c #C47A0B",
    "O c #C3780A",
    "..............................................",
    "..............................................",
    ".................aaaaaaaaaaaa.................",
    "...............aaaaaaaaaaaaaaaa...............",
    ".............bbbbbbbbbbbbbbbbbbbb.............",
    "............cccccccccccccccccccccc............",
    "...........dddddddddddddddddddddddd...........",
    "..........eeeeeeeeeeeeeeeeeeeeeeeeee..........",
    ".........eeeeeeeeeeeeeeeeeeeeeeeeeeee.........",
    "........ffffffffffffffffffffffffffffff........",
    ".......gggggggggggggggggggggggggggggggg.......",
    "......hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh......",
    "......iiiiiiiiiiiiiiii..iiiiiiiiiiiiiiii......",
    ".....iiiiiiiiiiiii..........iiiiiiiiiiiii.....",
    ".....jjjjjjjjjjjj............jjjjjjjjjjjj.....",
    "....kkkkkkkkkkkk..............kkkkkkkkkk......",
    "....lllllllllll................lllllll........",
    "....mmmmmmmmmm..................mmmmm.........",
    "...mmmmmmmmmm....................mmm..........",
    "...nnnnnnnnnn....................n............",
    "...ooooooooo..................................",
    "...ppppppppp..................................",
    "..qqqqqqqqqq..................................",
    "..qqqqqqqqq...................................",
    "..rrrrrrrrr...................................",
    "..sssssssss...................................",
    "..ttttttttt...................................",
    "..uuuuuuuuu...................................",
    "..uuuuuuuuu...................................",
    "..vvvvvvvvv...................................",
    "..wwwwwwwww...................................",
    "..xxxxxxxxx...................................",
    "..yyyyyyyyyy..................................",
    "...yyyyyyyyy..................................",
    "...zzzzzzzzz..................................",
    "...AAAAAAAAAA....................A............",
    "...BBBBBBBBBB....................BBB..........",
    "....CCCCCCCCCC..................CCCCC.........",
    "....CCCCCCCCCCC................CCCCCCC........",
    "....DDDDDDDDDDDD..............DDDDDDDDDD......",
    ".....EEEEEEEEEEEE............EEEEEEEEEEEE.....",
    ".....FFFFFFFFFFFFF..........FFFFFFFFFFFFF.....",
    "......GGGGGGGGGGGGGGGG..GGGGGGGGGGGGGGGG......",
    "......GGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGG......",
    ".......HHHHHHHHHHHHHHHHHHHHHHHHHHHHHHHH.......",
    "........IIIIIIIIIIIIIIIIIIIIIIIIIIIIII........",
    ".........JJJJJJJJJJJJJJJJJJJJJJJJJJJJ.........",
    "..........KKKKKKKKKKKKKKKKKKKKKKKKKK..........",
    "...........KKKKKKKKKKKKKKKKKKKKKKKK...........",
    "............LLLLLLLLLLLLLLLLLLLLLL............",
    ".............MMMMMMMMMMMMMMMMMMMM.............",
    "...............NNNNNNNNNNNNNNNN...............",
    ".................OOOOOOOOOOOO.................",
    "..............................................",
    ".............................................."
};

} // namespace

// Builds the dialog top to bottom: a directory row, the list's label, the skin list, a row with
// Set as Skin at the right, and a bottom row with Help, OK and Cancel; every widget is created
// with the dialog as parent. The icon pixmap is built from the XPM rows in the initializer list,
// so it exists before the body uses it.
SkinDialog::SkinDialog(QWidget *parent, const char *name, bool modal, Qt::WindowFlags fl)
    : FormDialog(parent, name, "SkinDialog", modal, fl), skinIconPixmap(skinIconXpm)
{
    // The icon is made from the member pixmap, which lives as long as the dialog.
    setWindowIcon(QIcon(skinIconPixmap));

    SkinDialogLayout = new QVBoxLayout(this);
    SkinDialogLayout->setObjectName("SkinDialogLayout");
    // The dialog's own layout: 11 around its edges and 6 between the rows stacked below.
    dialogform::setMarginAndSpacing(SkinDialogLayout, 11, 6);

    // The directory row holds, left to right, its label, the text field and the Change button; it
    // joins the dialog's layout only after all three are in it.
    layout82 = new QHBoxLayout();
    dialogform::makeNested(layout82, "layout82");
    textLabel2 = new QLabel(this);
    textLabel2->setObjectName("textLabel2");
    layout82->addWidget(textLabel2);
    directory = new QLineEdit(this);
    directory->setObjectName("directory");
    layout82->addWidget(directory);
    buttonChange = new QPushButton(this);
    buttonChange->setObjectName("buttonChange");
    layout82->addWidget(buttonChange);
    SkinDialogLayout->addLayout(layout82);

    textLabel1 = new QLabel(this);
    textLabel1->setObjectName("textLabel1");
    SkinDialogLayout->addWidget(textLabel1);

    // The list is appended under the label, so it takes the height left over between the fixed
    // rows above and below it.
    skinContainer = new QListWidget(this);
    skinContainer->setObjectName("skinContainer");
    SkinDialogLayout->addWidget(skinContainer);
    // Each item is appended to the list as it is created, and it gets no visible text here, only
    // its untranslated name under kDesignTextRole. languageChange turns that name into the text
    // shown: "SGI" is stored and tr("SGI") is displayed. Any item a controller adds without that
    // role is left alone there.
    for (const char *skin : kDesignSkins)
        (new QListWidgetItem(skinContainer))->setData(kDesignTextRole, QString::fromLatin1(skin));

    layout110 = new QHBoxLayout();
    dialogform::makeNested(layout110, "layout110");
    // The expanding spacer takes the row's free width, which pushes Set as Skin to the right edge;
    // 321 is only the spacer's preferred width.
    layout110->addItem(new QSpacerItem(321, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    buttonSetAsSkin = new QPushButton(this);
    buttonSetAsSkin->setObjectName("buttonSetAsSkin");
    layout110->addWidget(buttonSetAsSkin);
    SkinDialogLayout->addLayout(layout110);

    Layout1 = new QHBoxLayout();
    dialogform::makeNested(Layout1, "Layout1");
    // Help sits at the left. The 20-wide expanding spacer after it separates Help from the OK and
    // Cancel buttons that addOkCancel adds to the same row.
    buttonHelp = dialogform::makeButton(this, "buttonHelp");
    Layout1->addWidget(buttonHelp);
    Layout1->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    dialogform::addOkCancel(this, Layout1, buttonOk, buttonCancel);
    SkinDialogLayout->addLayout(Layout1);

    // The buddies tie each label to the control it names, so a mnemonic in the label's text moves
    // the focus to the field or the list.
    textLabel2->setBuddy(directory);
    textLabel1->setBuddy(skinContainer);

    // Runs last because it sets text on every widget created above; it also runs again on each
    // language change.
    languageChange();
    dialogform::finishSize(this, QSize(511, 345));
}

// The icon pixmap is a value member and goes with the dialog.
SkinDialog::~SkinDialog() = default;

// Re-sets every visible text, so a second call only replaces the texts and never creates widgets
// or items.
void SkinDialog::languageChange()
{
    setWindowTitle(tr("Skins"));
    textLabel2->setText(tr("Directory:"));
    // The text goes first, since setText installs the text's mnemonic as the shortcut. setShortcut
    // then replaces it with the translated accelerator.
    buttonChange->setText(tr("Chan&ge"));
    buttonChange->setShortcut(QKeySequence(tr("Alt+G")));
    textLabel1->setText(tr("Available Skins:"));
    // Only the design items are retitled; the skins a controller listed in
    // their place, and the one chosen, stay.
    for (int i = 0; i < skinContainer->count(); ++i) {
        QListWidgetItem *item = skinContainer->item(i);
        // The role is empty for any item that has no design text, and such an item is skipped by
        // the test below.
        const QString source = item->data(kDesignTextRole).toString();
        // tr needs the source text as bytes. The name was stored from Latin-1, so toLatin1 gives
        // back exactly the text it came from, and the translation lookup finds it.
        if (!source.isEmpty())
            item->setText(tr(source.toLatin1().constData()));
    }
    // Set as Skin gets no accelerator. Help gets its text and the F1 key through the shared
    // helper, which is passed this class's meta-object.
    buttonSetAsSkin->setText(tr("Set as Skin"));
    dialogform::setButtonText(staticMetaObject, buttonHelp, "&Help", "F1");
    dialogform::setOkCancelTexts(staticMetaObject, buttonOk, buttonCancel);
}

#include "guiforms/moc_skindialog.cpp"
