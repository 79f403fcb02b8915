// The account poller's thread.
#include <guiaccounts/poller.h>

#include <guiaccounts/accountcontrol.h>
#include <guiaccounts/accountlist.h>

#include <guishell/enginewait.h>

#include "accountcontrol_support.h"

#include <guichannel/transformer_interface.h>

#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace gui {

namespace {

// Sleeps the interval a second at a time; false as soon as a stop was
// asked for (with no interval, once one has been).
bool sleepInterval(int interval, const std::atomic<int>& running)
{
    for (int second = 0; second < interval; ++second) {
        QThread::sleep(1);
        if (running == 0)
            return false;
    }
    return !(interval <= 0 && running == 0);
}

// One poll's exchange: CMD_POLL, then the question for the account list and
// its reply; false when any of them failed.
bool askAccountStatus(TransformerInterface& channel, std::string& reply, int& code)
{
    return channel.sendCommand(CMD_POLL, nullptr, 0, 1) != -1 &&
           channel.sendCommandWithName(CMD_ACCOUNT_STATUS, std::string(), nullptr, 0) != -1 &&
           (code = channel.readReply(reply)) != -1;
}

// A failed exchange is a lost engine, unless it was cut because someone
// stopped waiting for the engine since stopsBefore was taken.
void reportFailedExchange(TransformerInterface& channel, unsigned stopsBefore)
{
    if (EngineWait::stops() != stopsBefore || channel.exchangesCancelled())
        return;
    std::cerr << "Error connecting to quorlix-mail\n" << std::flush;
    EngineLink::instance()->reportLost(lossOfLastExchange());
}

// Hands the account list of reply to the control of the window on screen
// (the simple one first), if any: all of it when it parsed, otherwise the
// states of the accounts read before the fault.
void handOverAccountList(const std::string& reply, const std::atomic<AccountControl*>& simpleControl,
                         const std::atomic<AccountControl*>& advancedControl)
{
    AccountList list;
    bool complete = true;
    try {
        parseAccountList(list, reply.c_str());
    } catch (const std::runtime_error& e) {
        std::cout << e.what() << std::endl;
        complete = false;
    }

    AccountControl* active = nullptr;
    AccountControl* const simple = simpleControl.load();
    AccountControl* const advanced = advancedControl.load();
    if (simple && simple->isActive())
        active = simple;
    else if (advanced && advanced->isActive())
        active = advanced;
    if (active && complete)
        active->updateStates(list);
    else if (active)
        active->updatePartialStates(list);
}

}  // namespace

Poller::Poller(AccountControl* simpleControl, AccountControl* advancedControl, int interval)
    : QThread(nullptr),
      m_simpleControl(simpleControl),
      m_advancedControl(advancedControl),
      m_interval(interval)
{
}

void Poller::setAccountControls(AccountControl* simpleControl, AccountControl* advancedControl)
{
    m_simpleControl = simpleControl;
    m_advancedControl = advancedControl;
}

Poller::~Poller()
{
    if (isRunning())
        stopAndWait();
}

void Poller::stop()
{
    m_stopRequested = true;
    m_running = 0;
}

void Poller::stopAndWait()
{
    stop();
    TransformerInterface* channel = TransformerInterface::instance();
    if (channel)
        channel->cancelExchanges();
    // No time limit: a QThread destroyed while it runs aborts the program,
    // and the controls it feeds go right after this.
    wait();
    if (channel)
        channel->resumeExchanges();
}

bool Poller::wait(QDeadlineTimer deadline)
{
    const bool ended = QThread::wait(deadline);
    if (ended)
        (void)m_ended.load(std::memory_order_acquire);
    return ended;
}

bool Poller::wait(unsigned long milliseconds)
{
    if (milliseconds == std::numeric_limits<unsigned long>::max())
        return wait(QDeadlineTimer(QDeadlineTimer::Forever));
    return wait(QDeadlineTimer(static_cast<qint64>(milliseconds)));
}

void Poller::run()
{
    struct EndMark {
        std::atomic<bool>& ended;
        ~EndMark() { ended.store(true, std::memory_order_release); }
    } mark{m_ended};
    poll();
}

void Poller::poll()
{
    // A stop that came before the thread began must not be lost.
    if (m_stopRequested)
        return;
    m_running = 1;
    if (m_stopRequested)
        m_running = 0;
    for (;;) {
        if (!sleepInterval(m_interval, m_running))
            return;

        // Nothing to ask while the engine is known to be gone: the window
        // waits for it and says when it is back.
        if (EngineLink::instance()->isLost()) {
            if (m_interval <= 0)
                QThread::msleep(50);
            continue;
        }

        TransformerInterface* gti = TransformerInterface::instance();
        ORVTELI_ASSERT(gti);
        const unsigned stops = EngineWait::stops();
        std::string reply;
        int code = -1;
        if (!askAccountStatus(*gti, reply, code)) {
            // A failure while stopping is the cancelled exchange.
            if (m_stopRequested)
                return;
            reportFailedExchange(*gti, stops);
            continue;
        }

        // An error reply is no account list: the controls keep theirs.
        if (isAccountListReply(code))
            handOverAccountList(reply, m_simpleControl, m_advancedControl);

        if (m_running == 0)
            return;
    }
}

}  // namespace gui

#include "guiaccounts/moc_poller.cpp"
