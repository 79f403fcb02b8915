// Engine exchanges on a thread of their own while the GUI thread paints,
// and the hand-over of a lost engine to the GUI thread.
#include <guishell/enginewait.h>

#include <configfilemanager/config_errors.h>
#include <guichannel/transformer_interface.h>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEventLoop>
#include <QMetaObject>
#include <QPointer>
#include <QProgressDialog>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <atomic>
#include <exception>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace gui {

namespace {

std::atomic<long long> g_busyDelayMs{500};
std::atomic<long long> g_dialogDelayMs{3000};
std::atomic<unsigned> g_stops{0};
// Set once the program is ending (SIGTERM, SIGINT): no exchange is started
// any more, and the one under way is cut.
std::atomic<bool> g_ending{false};
// GUI thread only.
int g_depth = 0;
std::vector<std::function<void()>> g_idleTasks;
QString g_lastLossText;

bool onGuiThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

QString tr(const char* text)
{
    return QCoreApplication::translate("gui::EngineWait", text);
}

// How work ended, as seen on the thread that ran it.
struct Ending {
    EngineWait::Outcome outcome = EngineWait::Done;
    EngineLoss loss = EngineLoss::NotRunning;
    std::string lossText;
    std::exception_ptr error;
};

Ending runWork(const std::function<void()>& work)
{
    Ending ending;
    try {
        work();
    } catch (const EngineLost& e) {
        ending.outcome = EngineWait::Lost;
        ending.loss = e.why();
        ending.lossText = e.what();
    } catch (const ConfigExchangeFailed& e) {
        ending.outcome = EngineWait::Lost;
        ending.loss = lossOfLastExchange();
        ending.lossText = e.what();
    } catch (...) {
        ending.error = std::current_exception();
    }
    return ending;
}

// Keeps every input away from the windows while a wait is under way, except
// from the wait's own dialog: a click must not start a second exchange, and
// a closed window must not end the program under a running exchange.
class InputBlock : public QObject {
public:
    InputBlock() { qApp->installEventFilter(this); }
    ~InputBlock() override { qApp->removeEventFilter(this); }
    void allow(QWidget* dialog) { m_allowed = dialog; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::ShortcutOverride:
        case QEvent::ContextMenu:
        case QEvent::Close:
        case QEvent::TouchBegin:
        case QEvent::TabletPress:
            break;
        default:
            return false;
        }
        if (m_allowed && belongsToAllowed(watched))
            return false;
        if (event->type() == QEvent::ShortcutOverride)
            event->accept();  // taken: no shortcut fires either
        else
            event->ignore();  // a close box, for one, leaves its window open
        return true;
    }

private:
    // Qt hands mouse and key events to the window object (QWindow) first,
    // and only then to the widget under them; Escape reaches the dialog as
    // the Shortcut event of its QShortcut. All of these belong to the dialog
    // when their object, or the first widget or window above it, is the
    // dialog's.
    bool belongsToAllowed(const QObject* watched) const
    {
        for (const QObject* o = watched; o; o = o->parent()) {
            if (const auto* window = qobject_cast<const QWindow*>(o))
                return window == m_allowed->windowHandle();
            if (const auto* widget = qobject_cast<const QWidget*>(o))
                return widget->window() == m_allowed;
        }
        return false;
    }

    QPointer<QWidget> m_allowed;
};

// A wait on the GUI thread: the work runs on a thread of its own while the
// event loop goes on painting. After a moment the cursor shows that the
// program is busy; after a while longer a dialog lets the user stop
// waiting, which cuts the exchange under way.
class GuiThreadWait {
public:
    explicit GuiThreadWait(const QString& what) : m_what(what) {}
    // Back once the work has ended, cut or not.
    Ending run(const std::function<void()>& work);
    // Whether the user stopped waiting.
    bool stopped() const { return m_stopped; }

private:
    void startTimers();
    void showDialog();
    void stopWaiting();
    void tearDown();

    const QString m_what;
    InputBlock m_block;
    QEventLoop m_loop;
    QTimer m_busyTimer;
    QTimer m_dialogTimer;
    std::unique_ptr<QProgressDialog> m_dialog;
    bool m_busy = false;
    bool m_stopped = false;
};

Ending GuiThreadWait::run(const std::function<void()>& work)
{
    Ending ending;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        ending = runWork(work);
        finished.store(true);
        QMetaObject::invokeMethod(&m_loop, "quit", Qt::QueuedConnection);
    });
    startTimers();
    if (!finished.load())
        m_loop.exec();
    worker.join();
    tearDown();
    return ending;
}

void GuiThreadWait::startTimers()
{
    m_busyTimer.setSingleShot(true);
    QObject::connect(&m_busyTimer, &QTimer::timeout, [this] {
        QGuiApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
        m_busy = true;
    });
    m_busyTimer.start(static_cast<int>(g_busyDelayMs.load()));

    m_dialogTimer.setSingleShot(true);
    QObject::connect(&m_dialogTimer, &QTimer::timeout, [this] { showDialog(); });
    m_dialogTimer.start(static_cast<int>(g_dialogDelayMs.load()));
}

void GuiThreadWait::showDialog()
{
    m_dialog = std::make_unique<QProgressDialog>(tr("Waiting for Quorlix Mail: %1 ...").arg(m_what),
                                                 tr("&Stop Waiting"), 0, 0, QApplication::activeWindow());
    m_dialog->setObjectName(QStringLiteral("engineWaitDialog"));
    m_dialog->setWindowTitle(QStringLiteral("Quorlix Mail"));
    m_dialog->setWindowModality(Qt::ApplicationModal);
    m_dialog->setAutoClose(false);
    m_dialog->setAutoReset(false);
    m_dialog->setMinimumDuration(0);
    m_block.allow(m_dialog.get());
    // The button, Escape and the close box all stop waiting.
    QObject::connect(m_dialog.get(), &QProgressDialog::canceled, [this] { stopWaiting(); });
    QObject::connect(m_dialog.get(), &QDialog::rejected, [this] { stopWaiting(); });
    m_dialog->show();
    // The keyboard goes to the dialog at once: Escape must reach it without
    // a click first.
    m_dialog->activateWindow();
}

void GuiThreadWait::stopWaiting()
{
    if (m_stopped)
        return;
    m_stopped = true;
    ++g_stops;
    if (TransformerInterface* channel = TransformerInterface::instance())
        channel->cancelExchanges();
    // Gone from the screen at once; the cut exchange ends on its thread
    // right after, and whatever the engine answers later is not read.
    if (m_dialog)
        m_dialog->hide();
}

// The screen as it was, and the channel open again after a cut exchange
// unless the program is ending.
void GuiThreadWait::tearDown()
{
    m_busyTimer.stop();
    m_dialogTimer.stop();
    m_dialog.reset();
    if (m_busy)
        QGuiApplication::restoreOverrideCursor();
    if (m_stopped && !g_ending.load()) {
        if (TransformerInterface* channel = TransformerInterface::instance())
            channel->resumeExchanges();
    }
}

// One wait fewer; once none is left, the tasks held back for the end of the
// waits run after the caller has gone on with what it waited for.
void leaveWait()
{
    if (--g_depth == 0 && !g_idleTasks.empty()) {
        for (std::function<void()>& task : std::exchange(g_idleTasks, {}))
            QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
    }
}

// What the caller is told: Stopped whatever a cut exchange made of the
// work; a lost engine is handed to EngineLink as well.
EngineWait::Outcome outcomeOf(const Ending& ending, bool stopped)
{
    if (stopped || g_ending.load())
        return EngineWait::Stopped;
    if (ending.error)
        std::rethrow_exception(ending.error);
    if (ending.outcome == EngineWait::Lost) {
        if (onGuiThread())
            g_lastLossText = QString::fromStdString(ending.lossText).trimmed();
        EngineLink::instance()->reportLost(ending.loss);
    }
    return ending.outcome;
}

}  // namespace

EngineLoss lossOfLastExchange()
{
    return TransformerInterface::lastFailure() == ExchangeFailure::KeyRefused
               ? EngineLoss::KeyRefused
               : EngineLoss::NotRunning;
}

void exchangeFailed(const char* text)
{
    std::cerr << text << std::flush;
    throw EngineLost(lossOfLastExchange(), text);
}

EngineLink::EngineLink() : QObject(nullptr) {}

EngineLink* EngineLink::instance()
{
    static EngineLink* link = [] {
        auto* made = new EngineLink();
        if (QCoreApplication* app = QCoreApplication::instance())
            made->moveToThread(app->thread());
        return made;
    }();
    return link;
}

void EngineLink::reportLost(EngineLoss why)
{
    if (m_lost.exchange(true))
        return;
    // Queued even on the GUI thread: the step that failed unwinds first.
    QMetaObject::invokeMethod(this, "lost", Qt::QueuedConnection, Q_ARG(int, static_cast<int>(why)));
}

void EngineLink::reconnected()
{
    m_lost = false;
    m_lossNote.clear();
    m_lossTold = false;
}

bool EngineLink::addToLossBox(const QString& note)
{
    if (!m_lost.load() || m_lossTold)
        return false;
    if (!note.isEmpty())
        m_lossNote += (m_lossNote.isEmpty() ? QString() : QStringLiteral("\n")) + note;
    return true;
}

QString EngineLink::takeLossNote()
{
    m_lossTold = true;
    return std::exchange(m_lossNote, QString());
}

bool EngineWait::active()
{
    return g_depth > 0;
}

void EngineWait::whenIdle(std::function<void()> task)
{
    if (g_depth == 0)
        task();
    else
        g_idleTasks.push_back(std::move(task));
}

void EngineWait::endAll()
{
    if (g_ending.exchange(true))
        return;
    ++g_stops;
    if (TransformerInterface* channel = TransformerInterface::instance())
        channel->cancelExchanges();
}

bool EngineWait::ending()
{
    return g_ending.load();
}

QString EngineWait::lastLossText()
{
    return g_lastLossText;
}

unsigned EngineWait::stops()
{
    return g_stops.load();
}

void EngineWait::setDelays(std::chrono::milliseconds busyCursor, std::chrono::milliseconds dialog)
{
    g_busyDelayMs = busyCursor.count();
    g_dialogDelayMs = dialog.count();
}

EngineWait::Outcome EngineWait::run(const QString& what, const std::function<void()>& work)
{
    Ending ending;
    bool stopped = false;
    if (g_ending.load()) {
        // The program is ending: nothing new goes to the engine.
        stopped = true;
    } else if (!onGuiThread()) {
        ending = runWork(work);
    } else {
        ++g_depth;
        GuiThreadWait wait(what);
        ending = wait.run(work);
        stopped = wait.stopped();
        leaveWait();
    }
    return outcomeOf(ending, stopped);
}

}  // namespace gui

#include "guishell/moc_enginewait.cpp"
