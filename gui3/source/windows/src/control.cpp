// The application controller: builds the main window of the saved mode and
// its controllers (the other mode's at the first switch), switches between
// them, meets a lost engine, and takes everything down in an order that
// leaves the poller thread nothing to touch once it is gone.
#include <guiwindows/control.h>

#include <guiaccounts/accountcontrol.h>
#include <guiaccounts/accountcontroladvanced.h>
#include <guiaccounts/poller.h>
#include <guihelp/helpbrowser.h>
#include <guishell/guiconfig.h>
#include <guishell/icontrol.h>
#include <guiwindows/maincontroladvanced.h>
#include <guiwindows/maincontrolsimple.h>
#include <guiwindows/recipientstrategycontrol.h>

#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/helpdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>
#include <guiforms/recipientspecificdialog.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QPoint>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <utility>
#include <chrono>
#include <iostream>
#include <thread>
#include <type_traits>

namespace gui {

namespace {

// The window mode in the settings record: 1 simple, 0 expert.
constexpr std::int32_t MODE_SIMPLE = 1;
constexpr std::int32_t MODE_EXPERT = 0;
constexpr int POLL_INTERVAL_SECONDS = 2;
// Between two tries to reach an engine that went away.
constexpr auto RECONNECT_PAUSE = std::chrono::seconds(2);

const ControlId SIMPLE_KEYS[] = {CONTROL_SIMPLE, CONTROL_SIMPLE_RECIPIENT, CONTROL_SIMPLE_HELP,
                                 CONTROL_SIMPLE_RSS_HELP};
const ControlId ADVANCED_KEYS[] = {CONTROL_ADVANCED, CONTROL_ADVANCED_RECIPIENT,
                                   CONTROL_ADVANCED_HELP, CONTROL_ADVANCED_RSS_HELP};

// The process's one configuration manager: the controllers are handed it
// here, where the program's parts are put together.
ConfigFileManager& processManager() {
    return *ConfigFileManager::instance();
}

// Greets the engine again and again, a pause between tries, until it takes
// this program and the configuration (and, with accounts, the account list
// into snapshot) arrive: true; or until quitting is set: false. lastReply
// holds the latest greeting's reply, for the user to read.
bool reconnect(TransformerInterface& channel, ConfigFileManager& manager, AccountControl* accounts,
               const std::atomic<bool>& quitting, std::atomic<int>& lastReply,
               AccountControl::AccountSnapshot& snapshot) {
    while (!quitting.load()) {
        const int reply = channel.rehandshake();
        lastReply = reply;
        if (reply == REPLY_OK) {
            try {
                if (manager.readConfig()) {
                    if (accounts)
                        snapshot = accounts->fetchAccounts(true);
                    return true;
                }
            } catch (const std::exception&) {
                // Gone again, or a text refused: tried again.
            }
        }
        const auto until = std::chrono::steady_clock::now() + RECONNECT_PAUSE;
        while (!quitting.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The other window takes this one's place; a coordinate off the screen's
// top or left edge becomes 0.
void moveInPlaceOf(QWidget* target, const QWidget* source) {
    const QPoint at = source->pos();
    target->move(std::max(0, at.x()), std::max(0, at.y()));
}

QString lossText(EngineLoss why) {
    if (why == EngineLoss::KeyRefused)
        return Control::tr("Quorlix Mail no longer accepts the key of this configuration "
                           "program: it was probably started again with a new key. Start the "
                           "configuration program again from Quorlix Mail to use its new key.");
    return Control::tr("Quorlix Mail is not running, or it no longer answers.");
}

// The waiting dialog: only its Quit button ends it; Escape and the close box
// leave it open, since quitting loses what the windows hold.
class EngineWaitingDialog : public QProgressDialog {
public:
    EngineWaitingDialog(const QString& text, QWidget* parent)
        : QProgressDialog(text, Control::tr("&Quit"), 0, 0, parent) {
        setObjectName(QStringLiteral("engineLostDialog"));
        setWindowTitle(QStringLiteral("Quorlix Mail"));
        setWindowModality(Qt::ApplicationModal);
        setAutoClose(false);
        setAutoReset(false);
        setMinimumDuration(0);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape)
            event->accept();
        else
            QProgressDialog::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

}  // namespace

Control::Control()
    : QObject(nullptr),
      m_simpleDialog(nullptr),
      m_advancedDialog(nullptr),
      m_simpleRecipientDialog(nullptr),
      m_advancedRecipientDialog(nullptr),
      m_simpleHelpDialog(nullptr),
      m_advancedHelpDialog(nullptr),
      m_simpleRssHelpDialog(nullptr),
      m_advancedRssHelpDialog(nullptr),
      m_poller(nullptr),
      m_prompts(Prompts::standard()) {
    connect(EngineLink::instance(), &EngineLink::lost, this, &Control::engineLost);
    // Once the event loop has ended, a loss still queued must not open a box
    // that nobody is left to answer.
    if (QCoreApplication* app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { m_end.loopEnded = true; });

    GuiConfig::instance()->load();
    const bool simple = GuiConfig::instance()->m_mode == MODE_SIMPLE;
    // Only the window the saved mode shows is built now; the other one at
    // the first switch to it.
    buildMode(simple);

    const std::optional<m_configuration> config = fetchForMode(simple, true);
    if (!config) {
        deleteControlsAndWindows();
        const QString shown =
            tr("The configuration could not be read from Quorlix Mail: %1\n\nThe configuration "
               "program ends.")
                .arg(m_fetchReport.failure);
        throw StartupError("[GUI]: Cannot read the configuration from Quorlix Mail, exiting...",
                           shown.toStdString());
    }

    // Qt has no application main widget; the window chosen here is simply
    // the one shown first.
    m_controls[simple ? CONTROL_SIMPLE : CONTROL_ADVANCED]->show();
    initMode(simple, *config);
    // Said over the window, now that it is on the screen.
    showRefusal();

    m_poller = new Poller(accountControl(true), accountControl(false), POLL_INTERVAL_SECONDS);
    m_poller->start();
}

Control::~Control() {
    saveSettings();

    // The poller feeds the account controls deleted below: it must have
    // ended, even when it waits on a slow engine right now.
    if (m_poller) {
        m_poller->stopAndWait();
        delete m_poller;
        m_poller = nullptr;
    }

    deleteControlsAndWindows();

    // After the user quit without the engine, the goodbye that follows has
    // nobody to go to: it fails at once instead of trying to connect.
    if (m_end.exitStatus != 0) {
        if (TransformerInterface* channel = TransformerInterface::instance())
            channel->cancelExchanges();
    }
}

void Control::saveSettings() {
    if (auto* advanced = static_cast<MainControlAdvanced*>(control(CONTROL_ADVANCED)))
        GuiConfig::instance()->m_showRevoked = advanced->showRevoked();
    GuiConfig::instance()->save();
}

void Control::buildMode(bool simple) {
    if (simple ? m_simpleDialog != nullptr : m_advancedDialog != nullptr)
        return;
    // The main window, its recipient dialog and its two help dialogs, in
    // the order of SIMPLE_KEYS and ADVANCED_KEYS.
    QWidget* windows[4];
    const auto makeWindows = [&windows](auto*& main, RecipientSpecificDialog*& recipients,
                                        HelpDialog*& help, HelpDialog*& rssHelp) {
        main = new std::remove_reference_t<decltype(*main)>(nullptr, nullptr, Qt::Window);
        recipients = new RecipientSpecificDialog(main, nullptr, false);
        help = new HelpDialog(main, nullptr, false);
        rssHelp = new HelpDialog(recipients, nullptr, false);
        windows[0] = main;
        windows[1] = recipients;
        windows[2] = help;
        windows[3] = rssHelp;
    };
    if (simple) {
        m_controls[CONTROL_SIMPLE] = new MainControlSimple(processManager());
        makeWindows(m_simpleDialog, m_simpleRecipientDialog, m_simpleHelpDialog,
                    m_simpleRssHelpDialog);
    } else {
        auto* advanced = new MainControlAdvanced(processManager());
        m_controls[CONTROL_ADVANCED] = advanced;
        connect(advanced, &MainControlAdvanced::OK, this, &Control::OKSlot);
        connect(advanced, &MainControlAdvanced::CANCEL, this, &Control::OKSlot);
        makeWindows(m_advancedDialog, m_advancedRecipientDialog, m_advancedHelpDialog,
                    m_advancedRssHelpDialog);
    }
    const ControlId* keys = simple ? SIMPLE_KEYS : ADVANCED_KEYS;
    m_controls[keys[1]] = new RecipientStrategyControl(processManager());
    m_controls[keys[2]] = new HelpBrowser(simple ? SIMPLE_HELP : ADVANCED_HELP);
    m_controls[keys[3]] = new HelpBrowser(RSS_HELP);
    connectDialogs(simple);
    for (int i = 0; i < 4; ++i) m_controls[keys[i]]->setup(windows[i]);
    if (m_poller)
        m_poller->setAccountControls(accountControl(true), accountControl(false));
}

void Control::deleteControlsAndWindows() {
    for (auto& entry : m_controls) {
        delete entry.second;
        entry.second = nullptr;
    }
    m_controls.clear();

    delete m_simpleDialog;
    m_simpleDialog = nullptr;
    delete m_advancedDialog;
    m_advancedDialog = nullptr;
}

IControl* Control::control(ControlId key) const {
    const auto it = m_controls.find(key);
    return it == m_controls.end() ? nullptr : it->second;
}

AccountControl* Control::accountControl(bool simple) const {
    if (simple) {
        auto* control = static_cast<MainControlSimple*>(this->control(CONTROL_SIMPLE));
        return control ? control->accountControl() : nullptr;
    }
    auto* control = static_cast<MainControlAdvanced*>(this->control(CONTROL_ADVANCED));
    return control ? control->accountControl() : nullptr;
}

void Control::show() {
    const std::int32_t mode = GuiConfig::instance()->m_mode;
    if (mode == MODE_SIMPLE && m_simpleDialog)
        m_simpleDialog->show();
    else if (mode == MODE_EXPERT && m_advancedDialog)
        m_advancedDialog->show();
}

void Control::connectDialogs(bool simple) {
    const auto connectMode = [this](auto* main, RecipientSpecificDialog* recipients,
                                    HelpDialog* help, HelpDialog* rssHelp, QAction* switchAction,
                                    void (Control::*switchSlot)()) {
        connect(main->buttonRecipientStrategy, &QPushButton::clicked, recipients, &QDialog::exec);
        connect(main->buttonHelp, &QPushButton::clicked, help, &QDialog::exec);
        connect(main->helpHelpAction, &QAction::triggered, help, &QDialog::exec);
        // The recipient dialog's Help shows the page on recipient strategies.
        connect(recipients->buttonHelp, &QPushButton::clicked, rssHelp, &QDialog::exec);
        connect(switchAction, &QAction::triggered, this, switchSlot);
    };
    if (simple)
        connectMode(m_simpleDialog, m_simpleRecipientDialog, m_simpleHelpDialog,
                    m_simpleRssHelpDialog, m_simpleDialog->switchToExpertModeAction,
                    &Control::switchToExpertMode);
    else
        connectMode(m_advancedDialog, m_advancedRecipientDialog, m_advancedHelpDialog,
                    m_advancedRssHelpDialog, m_advancedDialog->switchToSimpleModeAction,
                    &Control::switchToSimpleMode);
}

std::optional<m_configuration> Control::fetchForMode(bool simple, bool rereadAccounts) {
    ConfigFileManager* manager = &processManager();
    AccountControl* accounts = accountControl(simple);
    AccountControl::AccountSnapshot snapshot;
    bool received = false;
    QString refusal;
    const EngineWait::Outcome outcome = EngineWait::run(tr("Reading the configuration"), [&] {
        try {
            received = manager->readConfig();
        } catch (const ConfigTextRefused& e) {
            // Shown with what the model holds; nothing is written back.
            refusal = QString::fromStdString(e.what());
            received = true;
        }
        if (received && accounts)
            snapshot = accounts->fetchAccounts(rereadAccounts);
    });
    m_fetchReport.failure.clear();
    if (outcome == EngineWait::Stopped) {
        m_fetchReport.failure = tr("you stopped waiting for Quorlix Mail.");
        return std::nullopt;
    }
    if (outcome == EngineWait::Lost) {
        const QString step = EngineWait::lastLossText();
        m_fetchReport.failure = tr("Quorlix Mail is not running, or it no longer answers.");
        if (!step.isEmpty())
            m_fetchReport.failure += QStringLiteral(" (") + step + QStringLiteral(")");
        return std::nullopt;
    }
    if (!received) {
        m_fetchReport.failure = tr("Quorlix Mail did not send it.");
        return std::nullopt;
    }
    m_fetchReport.pendingRefusal = refusal;
    if (accounts)
        accounts->usePrefetched(std::move(snapshot));
    return manager->copyConfiguration();
}

void Control::showRefusal() {
    if (m_fetchReport.pendingRefusal.isEmpty())
        return;
    const QString refusal = std::exchange(m_fetchReport.pendingRefusal, QString());
    m_prompts.message(Prompts::Icon::Warning, activeWindow(), QStringLiteral("Quorlix Mail"),
                      refusal, QStringList(), 0, -1);
}

void Control::initMode(bool simple, const m_configuration& config) {
    for (ControlId key : simple ? SIMPLE_KEYS : ADVANCED_KEYS) m_controls[key]->init(config);
}

bool Control::switchMode(bool toSimple) {
    GuiConfig* settings = GuiConfig::instance();
    if (settings->m_mode != (toSimple ? MODE_EXPERT : MODE_SIMPLE))
        return false;
    // A failed save keeps the user in this window with the edits.
    const bool asked =
        toSimple ? static_cast<MainControlAdvanced*>(m_controls[CONTROL_ADVANCED])->askSaveChanges()
                 : static_cast<MainControlSimple*>(m_controls[CONTROL_SIMPLE])->askSaveChanges();
    if (!asked)
        return false;
    buildMode(toSimple);
    // Read before anything changes: a switch the engine cannot serve leaves
    // the user where he was. The accounts read already are not read again.
    const std::optional<m_configuration> config = fetchForMode(toSimple, false);
    if (!config) {
        // A lost engine is told by engineLost; what else kept the user here
        // is said now.
        if (!m_fetchReport.failure.isEmpty() && !EngineWait::ending() &&
            !EngineLink::instance()->isLost())
            m_prompts.message(Prompts::Icon::Information, activeWindow(),
                              QStringLiteral("Quorlix Mail"),
                              (toSimple ? tr("The simple window was not opened: the "
                                             "configuration could not be read from Quorlix "
                                             "Mail: %1")
                                        : tr("The expert window was not opened: the "
                                             "configuration could not be read from Quorlix "
                                             "Mail: %1"))
                                      .arg(m_fetchReport.failure),
                              QStringList(), 0, -1);
        return false;
    }
    const ControlId from = toSimple ? CONTROL_ADVANCED : CONTROL_SIMPLE;
    const ControlId to = toSimple ? CONTROL_SIMPLE : CONTROL_ADVANCED;
    QWidget* fromWindow = toSimple ? static_cast<QWidget*>(m_advancedDialog) : m_simpleDialog;
    QWidget* toWindow = toSimple ? static_cast<QWidget*>(m_simpleDialog) : m_advancedDialog;
    m_controls[from]->hide();
    fromWindow->hide();
    moveInPlaceOf(toWindow, fromWindow);
    m_controls[to]->show();
    initMode(toSimple, *config);
    settings->m_mode = toSimple ? MODE_SIMPLE : MODE_EXPERT;
    showRefusal();
    return true;
}

void Control::switchToExpertMode() {
    switchMode(false);
}

void Control::switchToSimpleMode() {
    switchMode(true);
}

void Control::OKSlot() {
    if (m_poller) m_poller->stop();
}

void Control::reloadControls() {
    for (const bool simple : {true, false}) {
        if (!control(simple ? CONTROL_SIMPLE : CONTROL_ADVANCED))
            continue;
        const std::optional<m_configuration> config = fetchForMode(simple, true);
        if (!config)
            return;
        initMode(simple, *config);
    }
}

QWidget* Control::activeWindow() const {
    return GuiConfig::instance()->m_mode == MODE_SIMPLE ? static_cast<QWidget*>(m_simpleDialog)
                                                        : m_advancedDialog;
}

bool Control::activeHasChanges() {
    if (GuiConfig::instance()->m_mode == MODE_SIMPLE) {
        auto* simple = static_cast<MainControlSimple*>(control(CONTROL_SIMPLE));
        return simple && simple->hasChanges();
    }
    auto* advanced = static_cast<MainControlAdvanced*>(control(CONTROL_ADVANCED));
    return advanced && (advanced->accountControl()->hasChanges() || advanced->hasChanges());
}

void Control::engineLost(int why) {
    // Not inside another wait, and once at a time.
    if (m_end.loopEnded || EngineWait::ending())
        return;
    if (EngineWait::active()) {
        EngineWait::whenIdle([this, why] { engineLost(why); });
        return;
    }
    if (m_end.meetingLoss)
        return;
    // Not over another question: the one open may already say that the
    // engine is gone (a Save that failed while quitting), and its answer may
    // end the program. Told once it is answered, unless the program ended.
    if (QApplication::activeModalWidget()) {
        QTimer::singleShot(200, this, [this, why] { engineLost(why); });
        return;
    }
    m_end.meetingLoss = true;

    // Whatever the user answers, the program's own settings are safe.
    saveSettings();
    const bool unsaved = activeHasChanges();
    QString text = lossText(static_cast<EngineLoss>(why));
    // What the user's action that met the loss did, and did not do.
    const QString note = EngineLink::instance()->takeLossNote();
    if (!note.isEmpty())
        text += QStringLiteral("\n") + note;
    text += QStringLiteral("\n\n") + tr("The settings of this program were saved.");
    if (unsaved)
        text += QStringLiteral(" ") +
                (note.isEmpty()
                     ? tr("Your changes in this window were not sent: they are kept while you "
                          "wait for Quorlix Mail, and lost if you quit.")
                     : tr("Your changes in this window that were not sent are kept while you "
                          "wait for Quorlix Mail, and lost if you quit."));
    // Waiting is the default and what Escape does: it loses nothing.
    const int answer =
        m_prompts.message(Prompts::Icon::Critical, activeWindow(), QStringLiteral("Quorlix Mail"),
                          text, QStringList{tr("&Wait for Quorlix Mail"), tr("&Quit")}, 0, 0);
    if (answer == 1 || !waitForEngine(unsaved))
        quitAfterLoss();
    m_end.meetingLoss = false;
}

void Control::quitAfterLoss() {
    m_end.exitStatus = 1;
    if (m_poller) m_poller->stop();
    m_prompts.quit();
}

bool Control::waitForEngine(bool unsaved) {
    const bool simple = GuiConfig::instance()->m_mode == MODE_SIMPLE;
    TransformerInterface* channel = TransformerInterface::instance();
    ConfigFileManager* manager = &processManager();
    AccountControl* accounts = accountControl(simple);
    if (!channel || m_end.loopEnded || EngineWait::ending())
        return false;

    QString text = tr("Waiting for Quorlix Mail to answer again ...");
    if (unsaved)
        text += QStringLiteral("\n") + tr("Your changes in this window are lost if you quit.");
    EngineWaitingDialog dialog(text, activeWindow());

    // One thread tries again and again until the engine takes this
    // program, its configuration and the account list arrive, or the user
    // quits; the dialog runs meanwhile.
    std::atomic<bool> quitting{false};
    std::atomic<bool> back{false};
    std::atomic<int> lastReply{0};
    AccountControl::AccountSnapshot snapshot;
    std::thread worker([&] {
        back = reconnect(*channel, *manager, accounts, quitting, lastReply, snapshot);
        QMetaObject::invokeMethod(&dialog, "accept", Qt::QueuedConnection);
    });
    // What the last try got, for the user to read.
    QTimer status;
    connect(&status, &QTimer::timeout, &dialog, [&] {
        const int reply = lastReply.load();
        if (reply > 0 && reply != REPLY_OK)
            dialog.setLabelText(text + QStringLiteral("\n") +
                                tr("Quorlix Mail answers, but refuses this program (reply %1).")
                                    .arg(reply));
    });
    status.start(500);
    connect(&dialog, &QProgressDialog::canceled, &dialog, [&] {
        quitting = true;
        channel->cancelExchanges();
    });
    dialog.exec();
    quitting = true;
    worker.join();
    if (EngineWait::ending())
        return false;
    channel->resumeExchanges();
    if (!back.load())
        return false;

    EngineLink::instance()->reconnected();
    if (accounts)
        accounts->usePrefetched(std::move(snapshot));
    const m_configuration config = manager->copyConfiguration();
    if (simple)
        static_cast<MainControlSimple*>(m_controls[CONTROL_SIMPLE])->reloadKeepingEdits(config);
    else
        static_cast<MainControlAdvanced*>(m_controls[CONTROL_ADVANCED])->reloadKeepingEdits(config);
    return true;
}

}  // namespace gui

#include "guiwindows/moc_control.cpp"
