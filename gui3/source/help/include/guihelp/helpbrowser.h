// gui::HelpBrowser: the controller of one HelpDialog. It shows one of the
// three HTML help pages, fills the "Go to:" combo with the page's anchors,
// prints the page with page numbers and runs the find dialog.
//
// The dialog belongs to the application controller; the find dialog exists
// only while findSlot runs.
#ifndef GUIHELP_HELPBROWSER_H
#define GUIHELP_HELPBROWSER_H

#include <guishell/icontrol.h>

#include <QString>
#include <QStringList>

class FindDialog;
class HelpDialog;
class QTextBrowser;

namespace gui {

enum HelpMode { SIMPLE_HELP = 0, ADVANCED_HELP = 1, RSS_HELP = 2 };

class HelpBrowser : public IControl {
    Q_OBJECT

public:
    explicit HelpBrowser(HelpMode mode);
    ~HelpBrowser() override;

    // Loads the mode's page from the help folder derived from programPath
    // (from the program's own file when programPath is a bare name without
    // "/", as after a start through the search path) and adds its anchors
    // to the combo; a missing file is reported on standard error and leaves
    // the browser empty. The configuration is not used.
    void init(m_configuration config) override;
    void apply() override;
    void cancel() override;
    void ok() override;
    // Takes over a HelpDialog (not owned); gives it the controllers' icon
    // and connects its buttons and combo.
    void setup(QWidget* form) override;
    // Runs the help dialog modally; the active flag is not touched.
    void show() override;

    // programPath cut after its last "/", then "../../../docs/help/" and the
    // mode's file name. Aborts on a mode outside the three.
    static QString helpFilePath(const QString& programPath, HelpMode mode);
    // The anchor names of an HTML text in document order, repeats kept.
    static QStringList anchorNames(const std::string& html);

    const QString& helpFile() const { return m_helpFile; }
    FindDialog* findDialog() const { return m_findDialog; }

public slots:
    void cancelSlot();
    void printSlot();
    void findSlot();
    void finddialog_cancelSlot();
    void finddialog_findSlot();
    void enable_findSlot(const QString& text);
    void menuChanged(const QString& anchor);

private:
    HelpDialog* m_dialog = nullptr;
    FindDialog* m_findDialog = nullptr;
    QTextBrowser* m_textBrowser = nullptr;
    QString m_helpFile;
    HelpMode m_mode;
};

} // namespace gui

#endif // GUIHELP_HELPBROWSER_H
