// Exchanges with the engine, kept away from the GUI thread, and the one
// place that hears when the engine stopped answering.
//
// A window that needs the engine hands the exchange to EngineWait::run: the
// exchange runs on a thread of its own while the GUI thread keeps painting.
// Meanwhile the windows take no input; after half a second the pointer
// shows that the program is busy, and after a few seconds a dialog says
// what is being waited for and offers to stop waiting.
//
// A failed exchange is never the end of the program: the step that failed
// writes its own line on standard error and throws EngineLost; EngineLink
// hands the first such loss to the GUI thread, where the application
// controller tells the user and offers to wait for the engine or to quit.
#ifndef GUISHELL_ENGINEWAIT_H
#define GUISHELL_ENGINEWAIT_H

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace gui {

// Why the engine no longer answers this program.
enum class EngineLoss {
    NotRunning,  // no connection, or it broke, or the engine fell silent
    KeyRefused,  // it answers, but not under this program's channel key
};

// An exchange with the engine failed for good. what() is the line the
// failing step wrote on standard error.
class EngineLost : public std::runtime_error {
public:
    EngineLost(EngineLoss why, const std::string& text) : std::runtime_error(text), m_why(why) {}
    EngineLoss why() const { return m_why; }

private:
    EngineLoss m_why;
};

// Why the calling thread's last exchange with the engine failed.
EngineLoss lossOfLastExchange();

// Writes text (the program's own line, such as "Sending command to
// quorlix-mail failed\n") on standard error and throws EngineLost for the
// calling thread's last exchange.
[[noreturn]] void exchangeFailed(const char* text);

class EngineLink : public QObject {
    Q_OBJECT

public:
    // The one link; it lives on the thread of the application object.
    static EngineLink* instance();

    // From any thread: an exchange failed for good. The first report after
    // the engine last answered reaches the GUI thread as lost(); later ones
    // are dropped until reconnected().
    void reportLost(EngineLoss why);
    // The engine answers again.
    void reconnected();
    // Between a reported loss and reconnected().
    bool isLost() const { return m_lost.load(); }

    // The box that tells a loss also says what the user's actions that met
    // it did not do (GUI thread only). While that box is still to come for
    // the loss reported, addToLossBox adds note (when not empty) to what it
    // will say and returns true; once it was shown (takeLossNote), or with
    // no loss reported, it returns false and the caller tells it himself.
    // reconnected() starts afresh.
    bool addToLossBox(const QString& note);
    // The notes for the box, taken once as it is shown.
    QString takeLossNote();

signals:
    // The engine stopped answering (why: an EngineLoss).
    void lost(int why);

private:
    EngineLink();
    std::atomic<bool> m_lost{false};
    QString m_lossNote;
    bool m_lossTold = false;
};

class EngineWait {
public:
    enum Outcome {
        Done,     // work returned
        Lost,     // an exchange failed for good; EngineLink was told
        Stopped,  // the user stopped waiting; the exchange under way was cut
    };

    // Runs work and returns how it ended. On the GUI thread, work runs on a
    // thread of its own while this thread keeps handling paint, timer and
    // posted events, but no input to the windows; what names what is
    // waited for ("Reading the configuration"). Elsewhere it runs at once.
    // EngineLost and ConfigExchangeFailed thrown by work end it as Lost;
    // other exceptions of work are thrown on to the caller.
    static Outcome run(const QString& what, const std::function<void()>& work);

    // Whether a wait is under way on the GUI thread.
    static bool active();
    // Runs task on the GUI thread at once when no wait is under way, else
    // as soon as the last one has ended. Only on the GUI thread.
    static void whenIdle(std::function<void()> task);

    // The program is ending (SIGTERM, SIGINT): cuts the exchange under way
    // for good. From then on run() starts no work and returns Stopped, and
    // the waits under way end as soon as their event loop is told to. Any
    // thread; not from a signal handler.
    static void endAll();
    // Whether endAll was called.
    static bool ending();
    // The line that the step which failed last wrote on standard error
    // (such as "Receiving data from quorlix-mail failed"), for telling the
    // user why; empty before the first loss. GUI thread only.
    static QString lastLossText();

    // Counts the times someone stopped waiting; an exchange that failed
    // while it changed was cut on purpose, and says nothing of the engine.
    static unsigned stops();

    // After busyCursor the pointer shows busy; after dialog the dialog
    // shows. Tests shorten or lengthen them.
    static void setDelays(std::chrono::milliseconds busyCursor, std::chrono::milliseconds dialog);
};

}  // namespace gui

#endif  // GUISHELL_ENGINEWAIT_H
