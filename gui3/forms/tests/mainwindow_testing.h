// Helpers for the main window tests: a uniform view of a widget's visible
// text, the box a widget sits in, screen positions and layout checks.
#ifndef GUIFORMS_TESTS_MAINWINDOW_TESTING_H
#define GUIFORMS_TESTS_MAINWINDOW_TESTING_H

#include <QAbstractButton>
#include <QApplication>
#include <QScreen>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <gtest/gtest.h>
#include <QStackedWidget>
#include <QStringList>
#include <QTabWidget>
#include <QTreeWidget>
#include <QWidget>

#include <string>

namespace formtesting {

// One row of a form's widget table. `box` is the object name of the group
// box, tab page or central widget that holds the widget.
template <class Form>
struct WidgetRow {
    const char *name;
    QObject *(*member)(Form &);
    const char *className;
    const char *box;
    const char *text;
    const char *accel;
    const char *toolTip;
    bool enabled;
};

// The text a user sees on the widget: button and label texts, group box
// titles, combo items and list view column labels joined with "|".
inline std::string visibleText(const QWidget *w)
{
    if (auto *b = qobject_cast<const QAbstractButton *>(w))
        return b->text().toStdString();
    if (auto *g = qobject_cast<const QGroupBox *>(w))
        return g->title().toStdString();
    if (auto *l = qobject_cast<const QLabel *>(w))
        return l->text().toStdString();
    if (auto *e = qobject_cast<const QLineEdit *>(w))
        return e->text().toStdString();
    if (auto *c = qobject_cast<const QComboBox *>(w)) {
        QStringList items;
        for (int i = 0; i < c->count(); ++i)
            items << c->itemText(i);
        return items.join('|').toStdString();
    }
    if (auto *t = qobject_cast<const QTreeWidget *>(w)) {
        QStringList columns;
        for (int i = 0; i < t->columnCount(); ++i)
            columns << t->headerItem()->text(i);
        return columns.join('|').toStdString();
    }
    return {};
}

inline std::string accelOf(const QWidget *w)
{
    if (auto *b = qobject_cast<const QAbstractButton *>(w))
        return b->shortcut().toString().toStdString();
    return {};
}

inline bool isTabPage(const QWidget *w)
{
    auto *stack = qobject_cast<const QStackedWidget *>(w->parentWidget());
    return stack && qobject_cast<const QTabWidget *>(stack->parentWidget());
}

inline bool isFormBox(const QWidget *w)
{
    return w && (qobject_cast<const QGroupBox *>(w) || isTabPage(w) ||
                 w->objectName() == QLatin1String("qt_central_widget"));
}

// The nearest group box, tab page or central widget around `w`.
inline std::string boxOf(const QWidget *w)
{
    for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
        if (isFormBox(p))
            return p->objectName().toStdString();
    return {};
}

// True when `w` is placed by `layout` or by a layout nested in it.
inline bool inLayout(const QLayout *layout, const QWidget *w)
{
    if (!layout)
        return false;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem *item = layout->itemAt(i);
        if (item->widget() == w || inLayout(item->layout(), w))
            return true;
    }
    return false;
}

inline QPoint posIn(const QWidget *w, const QWidget *window)
{
    return w->mapTo(window, QPoint(0, 0));
}

// Checks the layouts of the form's own boxes (group boxes, tab pages, the
// central widget), leaving the toolkit's internal layouts alone: a box's
// top layout has margin 11 and spacing 6 and a group box aligns its
// children to the top; a nested row or column has margin 0 and spacing 6.
// Returns the offenders and counts the layouts checked.
inline QStringList layoutFaults(const QWidget *root, int *checked)
{
    QStringList faults;
    *checked = 0;
    for (QLayout *layout : root->findChildren<QLayout *>()) {
        QWidget *owner = layout->parentWidget();
        if (!isFormBox(owner))
            continue;
        ++*checked;
        const QMargins m = layout->contentsMargins();
        const QString where = owner->objectName();
        if (owner->layout() == layout) {
            if (m != QMargins(11, 11, 11, 11) || layout->spacing() != 6)
                faults << "top layout of " + where;
            if (qobject_cast<QGroupBox *>(owner) && layout->alignment() != Qt::AlignTop)
                faults << "alignment in " + where;
        } else if (m != QMargins(0, 0, 0, 0) || layout->spacing() != 6) {
            faults << "nested layout in " + where;
        }
    }
    return faults;
}

// The window opens within the screen, at least as large as its layouts
// need (its minimum comes from them), and can be made larger; asked for
// less than its minimum it stays at the minimum. On a screen that holds
// the whole layout nothing scrolls.
inline void expectResizableFromItsLayouts(QMainWindow &w)
{
    w.show();
    QApplication::processEvents();
    const QRect available = w.screen()->availableGeometry();
    EXPECT_TRUE(available.contains(w.frameGeometry())) << "opened off the screen";
    const QSize least = w.minimumSize();
    EXPECT_EQ(least, w.minimumSizeHint());
    EXPECT_GE(w.width(), least.width());
    EXPECT_GE(w.height(), least.height());
    w.resize(least + QSize(60, 40));
    QApplication::processEvents();
    EXPECT_EQ(w.size(), least + QSize(60, 40));
    w.resize(QSize(100, 100));
    QApplication::processEvents();
    EXPECT_EQ(w.size(), least);
}

} // namespace formtesting

#endif
