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

class CallEvent : public QEvent {
public:
    explicit CallEvent(std::function<void()> call) : QEvent(kCallEvent), m_call(std::move(call))
    {
        m_published.store(true, std::memory_order_release);
    }
    // Also run for an event dropped undelivered: the call's captures are
    // destroyed on the GUI thread, after the acquire as well.
    ~CallEvent() override { (void)m_published.load(std::memory_order_acquire); }

    void run()
    {
        (void)m_published.load(std::memory_order_acquire);
        m_call();
    }

private:
    std::function<void()> m_call;
    std::atomic<bool> m_published{false};
};

class CallReceiver : public QObject {
public:
    bool event(QEvent* event) override
    {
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
    QCoreApplication::postEvent(receiver(), new CallEvent(std::move(call)));
}

}  // namespace gui
