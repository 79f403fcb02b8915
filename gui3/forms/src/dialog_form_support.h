// Small steps shared by the dialog forms: naming, layout spacing, the
// button row with its texts, the language change and the final sizing that
// every dialog of the program does the same way.
#ifndef GUIFORMS_DIALOG_FORM_SUPPORT_H
#define GUIFORMS_DIALOG_FORM_SUPPORT_H

#include <QBoxLayout>
#include <QDialog>
#include <QEvent>
#include <QKeySequence>
#include <QMetaObject>
#include <QPushButton>
#include <QLayout>
#include <QSize>
#include <QWidget>

namespace dialogform {

// A null name means "name the form after its class".
inline void nameForm(QWidget *form, const char *name, const char *className)
{
    form->setObjectName(QString::fromLatin1(name ? name : className));
}

inline void setMarginAndSpacing(QLayout *layout, int margin, int spacing)
{
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(spacing);
}

// Rows and columns inside a form's top-level layout have no margin of their own.
inline void makeNested(QLayout *layout, const char *name)
{
    layout->setObjectName(QString::fromLatin1(name));
    setMarginAndSpacing(layout, 0, 6);
}

// The form takes its design size unless its contents need more; the polish
// flag is dropped so that the first show polishes the finished form anew.
inline void finishSize(QWidget *form, const QSize &designSize)
{
    form->resize(designSize.expandedTo(form->minimumSizeHint()));
    form->setAttribute(Qt::WA_WState_Polished, false);
}

// A push button of a dialog's button row: named, and default on Return
// when it gets the focus; isDefault makes it the dialog's default button.
inline QPushButton *makeButton(QWidget *parent, const char *name, bool isDefault = false)
{
    QPushButton *button = new QPushButton(parent);
    button->setObjectName(name);
    button->setAutoDefault(true);
    if (isDefault)
        button->setDefault(true);
    return button;
}

// OK ("buttonOk", accepts) and Cancel ("buttonCancel", rejects) appended
// to a dialog's button row; OK is the dialog's default button when
// okIsDefault.
struct OkCancel {
    QPushButton *ok;
    QPushButton *cancel;
};

inline OkCancel addOkCancel(QDialog *dialog, QBoxLayout *row, bool okIsDefault = true)
{
    const OkCancel buttons{makeButton(dialog, "buttonOk", okIsDefault), makeButton(dialog, "buttonCancel")};
    row->addWidget(buttons.ok);
    row->addWidget(buttons.cancel);
    QObject::connect(buttons.ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(buttons.cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return buttons;
}

// A button's text in the form's translation context (texts), with
// shortcut as its key (also translated) or, without one, no key but the
// text's mnemonic.
inline void setButtonText(const QMetaObject &texts, QPushButton *button, const char *text,
                          const char *shortcut = nullptr)
{
    button->setText(texts.tr(text, nullptr));
    button->setShortcut(shortcut ? QKeySequence(texts.tr(shortcut, nullptr)) : QKeySequence(QString()));
}

inline void setOkCancelTexts(const QMetaObject &texts, QPushButton *ok, QPushButton *cancel)
{
    setButtonText(texts, ok, "&OK");
    setButtonText(texts, cancel, "&Cancel");
}

// For a form's changeEvent: the texts again (retranslate) when the
// language changed.
template <class Retranslate>
void onLanguageChange(const QEvent *event, Retranslate retranslate)
{
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

} // namespace dialogform

#endif
