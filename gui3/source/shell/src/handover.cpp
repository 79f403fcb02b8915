// The GUI thread's end of the hand-over: one receiver for the whole
// process, and an event that owns the call it carries.
#include <guishell/handover.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <atomic>
#include <utility>

namespace gui {

namespace {

const QEvent::Type kCallEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Every hand-over counts itself here (release) after making its event, and
// the GUI thread reads the count (acquire) before it looks at an event: all
// that a posting thread wrote before posting, the event itself included, is
// then seen to happen before the GUI thread reads it.
std::atomic<unsigned long> g_posted{0};

void takeHandedOver() { (void)g_posted.load(std::memory_order_acquire); }

class CallEvent : public QEvent {
public:
    explicit CallEvent(std::function<void()> call) : QEvent(kCallEvent), m_call(std::move(call)) {}
    // Also run for an event dropped undelivered: the call's captures are
    // destroyed after the acquire as well.
    ~CallEvent() override { takeHandedOver(); }

    void run() { m_call(); }

private:
    std::function<void()> m_call;
};

class CallReceiver : public QObject {
public:
    bool event(QEvent* event) override
    {
        takeHandedOver();
        if (event->type() != kCallEvent)
            return QObject::event(event);
        static_cast<CallEvent*>(event)->run();
        return true;
    }
};

CallReceiver* receiver()
{
    // Made by the first hand-over and given to the application's thread.
    static CallReceiver* made = [] {
        auto* r = new CallReceiver;
        r->moveToThread(QCoreApplication::instance()->thread());
        return r;
    }();
    return made;
}

}  // namespace

void runOnGuiThread(std::function<void()> call)
{
    if (!QCoreApplication::instance())
        return;
    auto* event = new CallEvent(std::move(call));
    g_posted.fetch_add(1, std::memory_order_release);
    QCoreApplication::postEvent(receiver(), event);
}

}  // namespace gui
