// Building blocks of the windows and dialogs: widgets made with their
// object name, and layouts with the house margins and spacings (group boxes
// 11/6 aligned to the top, nested rows and columns 0/6).
#ifndef GUIFORMS_MAINWINDOWPARTS_H
#define GUIFORMS_MAINWINDOWPARTS_H

#include <QAction>
#include <QAbstractButton>
#include <QBoxLayout>
#include <QComboBox>
#include <QKeySequence>
#include <QLayout>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace formparts {

template <class Widget>
Widget *makeWidget(QWidget *parent, const char *name)
{
    auto *widget = new Widget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// A widget whose minimum is its designed least room or what its contents
// need, whichever is more. A minimum size set on the widget would instead
// stand in for its contents' need, and a layout short of room would then
// squeeze the contents (a longer title, larger text) below it.
template <class Base>
class AtLeast : public Base
{
public:
    using Base::Base;
    void setLeastSize(QSize least)
    {
        m_least = least;
        this->updateGeometry();
    }
    QSize leastSize() const { return m_least; }
    QSize minimumSizeHint() const override { return Base::minimumSizeHint().expandedTo(m_least); }
    QSize sizeHint() const override { return Base::sizeHint().expandedTo(m_least); }

private:
    QSize m_least;
};

// A widget made with its object name and placed at the end of `layout`.
template <class Widget>
Widget *addWidget(QWidget *parent, QBoxLayout *layout, const char *name)
{
    auto *widget = makeWidget<Widget>(parent, name);
    layout->addWidget(widget);
    return widget;
}

// Fills an empty combo box with its items; on a language change, when it
// holds them already, retitles them in place: the item a controller or the
// user chose stays current (no item is chosen anew, nothing reads as an
// edit), and no change of the choice is signalled. Items a controller added
// after the form's own (one that shows a value the form has no item for)
// stay as they are, chosen or not.
inline void setComboItems(QComboBox *combo, const QStringList &items)
{
    if (!items.isEmpty() && combo->count() >= items.size()) {
        for (int i = 0; i < items.size(); ++i)
            combo->setItemText(i, items[i]);
        return;
    }
    combo->clear();
    combo->addItems(items);
}

inline QAction *makeAction(QObject *parent, const char *name)
{
    auto *action = new QAction(parent);
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

template <class Layout>
Layout *nestedLayout()
{
    auto *layout = new Layout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    return layout;
}

// The layout of a group box or button group, or of a tab page (pass
// Qt::Alignment() there: pages do not align their children to the top).
template <class Layout>
Layout *boxLayout(QWidget *box, Qt::Alignment alignment = Qt::AlignTop)
{
    auto *layout = new Layout(box);
    layout->setContentsMargins(11, 11, 11, 11);
    layout->setSpacing(6);
    if (alignment)
        layout->setAlignment(alignment);
    return layout;
}

// Sets a button's text and then its accelerator; the order matters, since
// setText installs the mnemonic of the text as the shortcut.
inline void setButtonText(QAbstractButton *button, const QString &text, const QString &accel)
{
    button->setText(text);
    button->setShortcut(QKeySequence(accel));
}

} // namespace formparts

#endif
