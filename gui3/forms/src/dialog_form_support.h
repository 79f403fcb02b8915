// Small steps shared by the dialog forms: naming, layout spacing, widgets
// placed with their object name, the button row with its texts and the
// final sizing that every dialog of the program does the same way.
#ifndef GUIFORMS_DIALOG_FORM_SUPPORT_H
#define GUIFORMS_DIALOG_FORM_SUPPORT_H

#include "mainwindowparts.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QSpacerItem>
#include <QDialog>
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

using formparts::addWidget;

// A row or column inside a form's top-level layout, named.
template <class Layout>
Layout *nestedNamed(const char *name)
{
    auto *layout = new Layout;
    makeNested(layout, name);
    return layout;
}

// OK ("buttonOk", accepts) and Cancel ("buttonCancel", rejects) appended
// to a dialog's button row into ok and cancel; OK is the dialog's default
// button when okIsDefault.
inline void addOkCancel(QDialog *dialog, QBoxLayout *row, QPushButton *&ok, QPushButton *&cancel,
                        bool okIsDefault = true)
{
    ok = makeButton(dialog, "buttonOk", okIsDefault);
    cancel = makeButton(dialog, "buttonCancel");
    row->addWidget(ok);
    row->addWidget(cancel);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
}

// The usual last row of a dialog, added to `into`: a stretch of
// spacerWidth, then OK and Cancel (addOkCancel). Returns the row.
inline QHBoxLayout *addOkCancelRow(QDialog *dialog, QBoxLayout *into, const char *rowName, int spacerWidth,
                                   QPushButton *&ok, QPushButton *&cancel)
{
    auto *row = nestedNamed<QHBoxLayout>(rowName);
    row->addItem(new QSpacerItem(spacerWidth, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    addOkCancel(dialog, row, ok, cancel);
    into->addLayout(row);
    return row;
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

} // namespace dialogform

#endif
