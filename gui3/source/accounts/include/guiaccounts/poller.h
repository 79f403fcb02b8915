// gui::Poller: the thread that keeps the active window's account list
// current. Every m_interval seconds it sends the engine CMD_POLL, asks for
// the account list (CMD_ACCOUNT_STATUS), parses it and hands it to the
// account control that is active, if any.
//
// A failed exchange writes "Error connecting to quorlix-mail" on standard
// error and is handed to EngineLink; the poller then asks nothing until the
// engine is back. An exchange cancelled by stopAndWait ends the thread
// quietly, and one cut because the user stopped waiting for the engine is
// no loss. The poller takes no lock of its own; the channel serialises its
// exchanges with the GUI thread's.
#ifndef GUIACCOUNTS_POLLER_H
#define GUIACCOUNTS_POLLER_H

#include <QThread>

#include <atomic>

namespace gui {

class AccountControl;

class Poller : public QThread {
    Q_OBJECT

public:
    // Neither control is owned; both must outlive the thread. Either may be
    // null (a window not built yet).
    Poller(AccountControl* simpleControl, AccountControl* advancedControl, int interval);
    // From the GUI thread: the controls to feed from the next poll on (a
    // window built since).
    void setAccountControls(AccountControl* simpleControl, AccountControl* advancedControl);
    // Stops and awaits a thread that still runs (stopAndWait).
    ~Poller() override;

    // Asks the thread to end and returns at once: it ends within a second
    // while sleeping, after the current exchange and update while polling.
    // A stop before the thread has begun holds as well.
    void stop();

    // Stops the thread and waits until it has ended, however long the
    // engine would take: the channel's exchange in flight is cancelled, and
    // the channel takes exchanges again once the thread is gone. Call it
    // before anything the thread uses is destroyed; not from the thread.
    void stopAndWait();

    // 1 from the thread's start until stop.
    int running() const { return m_running.load(); }

    // QThread::wait, and once the thread has ended, everything it did is
    // seen by the caller through the thread's own end mark as well: tools
    // that watch for races cannot see the join inside Qt's libraries.
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));
    bool wait(unsigned long milliseconds);

protected:
    void run() override;

private:
    void poll();

    std::atomic<bool> m_ended{false};
    std::atomic<AccountControl*> m_simpleControl;
    std::atomic<AccountControl*> m_advancedControl;
    int m_interval;
    std::atomic<int> m_running{0};
    std::atomic<bool> m_stopRequested{false};
};

}  // namespace gui

#endif  // GUIACCOUNTS_POLLER_H
