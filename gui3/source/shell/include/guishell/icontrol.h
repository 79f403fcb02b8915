// gui::IControl: the base of every window controller of the configuration
// program.
//
// A controller drives one form; it never owns it (the application controller
// owns forms and controllers alike and deletes them at exit). The active
// flag tells the poller which account control currently shows its window.
#ifndef GUISHELL_ICONTROL_H
#define GUISHELL_ICONTROL_H

#include <atomic>
#include <configfilemanager/configuration.h>

#include <QObject>

class QWidget;

namespace gui {

class IControl : public QObject {
    Q_OBJECT

public:
    // A toolkit object without parent or name; inactive.
    IControl();
    ~IControl() override;

    IControl(const IControl&) = delete;
    IControl& operator=(const IControl&) = delete;

    // Takes a copy of the engine configuration to show.
    virtual void init(m_configuration config) = 0;
    // Writes the form's values back.
    virtual void apply() = 0;
    // Takes over the form this controller drives (not owned).
    virtual void setup(QWidget* form) = 0;

    // Defaults: cancel does nothing, show/hide set/clear the active flag,
    // isActive reports it, ok runs the controller's own apply.
    virtual void cancel();
    virtual void show();
    virtual int isActive();
    virtual void hide();
    virtual void ok();

protected:
    // Read by the poller's thread through isActive().
    std::atomic<int> m_active{0};
};

} // namespace gui

#endif // GUISHELL_ICONTROL_H
