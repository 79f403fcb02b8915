// The application controller: builds both main windows and their
// controllers, switches between them and takes everything down in an order
// that leaves the poller thread nothing to touch once it is gone.
#include <guiwindows/control.h>

#include <guishell/guiconfig.h>
#include <guihelp/helpbrowser.h>
#include <guishell/icontrol.h>
#include <guiaccounts/accountcontroladvanced.h>
#include <guiwindows/maincontroladvanced.h>
#include <guiwindows/maincontrolsimple.h>
#include <guiaccounts/poller.h>
#include <guiwindows/recipientstrategycontrol.h>

#include <configfilemanager/config_file_manager.h>
#include <guiforms/helpdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>
#include <guiforms/recipientspecificdialog.h>

#include <QAction>
#include <QPoint>
#include <QPushButton>

#include <algorithm>

namespace gui {

namespace {

// The window mode in the settings record: 1 simple, 0 expert.
constexpr std::int32_t MODE_SIMPLE = 1;
constexpr std::int32_t MODE_EXPERT = 0;
constexpr int POLL_INTERVAL_SECONDS = 2;

const ControlId SIMPLE_KEYS[] = {CONTROL_SIMPLE, CONTROL_SIMPLE_RECIPIENT, CONTROL_SIMPLE_HELP,
                                 CONTROL_SIMPLE_RSS_HELP};
const ControlId ADVANCED_KEYS[] = {CONTROL_ADVANCED, CONTROL_ADVANCED_RECIPIENT,
                                   CONTROL_ADVANCED_HELP, CONTROL_ADVANCED_RSS_HELP};

m_configuration fetchConfiguration() {
    ConfigFileManager* manager = ConfigFileManager::instance();
    manager->readConfig();
    return manager->copyConfiguration();
}

// The other window takes this one's place; a coordinate off the screen's
// top or left edge becomes 0.
void moveInPlaceOf(QWidget* target, const QWidget* source) {
    const QPoint at = source->pos();
    target->move(std::max(0, at.x()), std::max(0, at.y()));
}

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
      m_poller(nullptr) {
    m_controls[CONTROL_SIMPLE] = new MainControlSimple();
    m_controls[CONTROL_ADVANCED] = new MainControlAdvanced();
    m_controls[CONTROL_SIMPLE_RECIPIENT] = new RecipientStrategyControl();
    m_controls[CONTROL_ADVANCED_RECIPIENT] = new RecipientStrategyControl();
    m_controls[CONTROL_SIMPLE_HELP] = new HelpBrowser(SIMPLE_HELP);
    m_controls[CONTROL_ADVANCED_HELP] = new HelpBrowser(ADVANCED_HELP);
    m_controls[CONTROL_SIMPLE_RSS_HELP] = new HelpBrowser(RSS_HELP);
    m_controls[CONTROL_ADVANCED_RSS_HELP] = new HelpBrowser(RSS_HELP);

    m_simpleDialog = new MainDialogSimple(nullptr, nullptr, Qt::Window);
    m_advancedDialog = new MainDialogAdvanced(nullptr, nullptr, Qt::Window);
    m_simpleRecipientDialog = new RecipientSpecificDialog(m_simpleDialog, nullptr, false);
    m_advancedRecipientDialog = new RecipientSpecificDialog(m_advancedDialog, nullptr, false);
    m_simpleHelpDialog = new HelpDialog(m_simpleDialog, nullptr, false);
    m_advancedHelpDialog = new HelpDialog(m_advancedDialog, nullptr, false);
    m_simpleRssHelpDialog = new HelpDialog(m_simpleRecipientDialog, nullptr, false);
    m_advancedRssHelpDialog = new HelpDialog(m_advancedRecipientDialog, nullptr, false);

    connectDialogs();

    m_controls[CONTROL_SIMPLE]->setup(m_simpleDialog);
    m_controls[CONTROL_ADVANCED]->setup(m_advancedDialog);
    m_controls[CONTROL_SIMPLE_RECIPIENT]->setup(m_simpleRecipientDialog);
    m_controls[CONTROL_ADVANCED_RECIPIENT]->setup(m_advancedRecipientDialog);
    m_controls[CONTROL_SIMPLE_HELP]->setup(m_simpleHelpDialog);
    m_controls[CONTROL_ADVANCED_HELP]->setup(m_advancedHelpDialog);
    m_controls[CONTROL_SIMPLE_RSS_HELP]->setup(m_simpleRssHelpDialog);
    m_controls[CONTROL_ADVANCED_RSS_HELP]->setup(m_advancedRssHelpDialog);

    GuiConfig::instance()->load();

    ConfigFileManager* manager = ConfigFileManager::instance();
    if (!manager->readConfig()) {
        deleteControlsAndWindows();
        throw StartupError(
            "[GUI]: Cannot read the configuration from Quorlix Mail, exiting...");
    }
    const m_configuration config = manager->copyConfiguration();

    auto* advanced = static_cast<MainControlAdvanced*>(m_controls[CONTROL_ADVANCED]);
    connect(advanced, &MainControlAdvanced::OK, this, &Control::OKSlot);
    connect(advanced, &MainControlAdvanced::CANCEL, this, &Control::OKSlot);

    const bool simple = GuiConfig::instance()->m_mode == MODE_SIMPLE;
    // Qt has no application main widget; the window chosen here is simply
    // the one shown first.
    m_controls[simple ? CONTROL_SIMPLE : CONTROL_ADVANCED]->show();
    for (ControlId key : simple ? SIMPLE_KEYS : ADVANCED_KEYS) m_controls[key]->init(config);

    auto* simpleControl = static_cast<MainControlSimple*>(m_controls[CONTROL_SIMPLE]);
    m_poller = new Poller(simpleControl->accountControl(), advanced->accountControl(),
                          POLL_INTERVAL_SECONDS);
    m_poller->start();
}

Control::~Control() {
    auto* advanced = static_cast<MainControlAdvanced*>(m_controls[CONTROL_ADVANCED]);
    GuiConfig::instance()->m_showRevoked = advanced->showRevoked();
    GuiConfig::instance()->save();

    // The poller feeds the account controls deleted below: it must have
    // ended, even when it waits on a slow engine right now.
    if (m_poller) {
        m_poller->stopAndWait();
        delete m_poller;
        m_poller = nullptr;
    }

    deleteControlsAndWindows();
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

void Control::show() {
    const std::int32_t mode = GuiConfig::instance()->m_mode;
    if (mode == MODE_SIMPLE)
        m_simpleDialog->show();
    else if (mode == MODE_EXPERT)
        m_advancedDialog->show();
}

void Control::connectDialogs() {
    connect(m_simpleDialog->buttonRecipientStrategy, &QPushButton::clicked,
            m_simpleRecipientDialog, &QDialog::exec);
    connect(m_advancedDialog->buttonRecipientStrategy, &QPushButton::clicked,
            m_advancedRecipientDialog, &QDialog::exec);
    connect(m_simpleDialog->buttonHelp, &QPushButton::clicked, m_simpleHelpDialog, &QDialog::exec);
    connect(m_advancedDialog->buttonHelp, &QPushButton::clicked, m_advancedHelpDialog,
            &QDialog::exec);
    connect(m_advancedDialog->helpHelpAction, &QAction::triggered, m_advancedHelpDialog,
            &QDialog::exec);
    connect(m_simpleDialog->helpHelpAction, &QAction::triggered, m_simpleHelpDialog,
            &QDialog::exec);
    // The recipient dialogs' Help shows the page on recipient strategies.
    connect(m_simpleRecipientDialog->buttonHelp, &QPushButton::clicked, m_simpleRssHelpDialog,
            &QDialog::exec);
    connect(m_advancedRecipientDialog->buttonHelp, &QPushButton::clicked, m_advancedRssHelpDialog,
            &QDialog::exec);
    connect(m_simpleDialog->switchToExpertModeAction, &QAction::triggered, this,
            &Control::switchToExpertMode);
    connect(m_advancedDialog->switchToSimpleModeAction, &QAction::triggered, this,
            &Control::switchToSimpleMode);
}

void Control::initMode(bool simple) {
    const m_configuration config = fetchConfiguration();
    for (ControlId key : simple ? SIMPLE_KEYS : ADVANCED_KEYS) m_controls[key]->init(config);
}

void Control::switchToExpertMode() {
    GuiConfig* settings = GuiConfig::instance();
    if (settings->m_mode != MODE_SIMPLE) return;
    // A failed save keeps the user in this window with the edits.
    if (!static_cast<MainControlSimple*>(m_controls[CONTROL_SIMPLE])->askSaveChanges()) return;
    m_controls[CONTROL_SIMPLE]->hide();
    m_simpleDialog->hide();
    moveInPlaceOf(m_advancedDialog, m_simpleDialog);
    m_controls[CONTROL_ADVANCED]->show();
    initMode(false);
    settings->m_mode = MODE_EXPERT;
}

void Control::switchToSimpleMode() {
    GuiConfig* settings = GuiConfig::instance();
    if (settings->m_mode != MODE_EXPERT) return;
    // A failed save keeps the user in this window with the edits.
    if (!static_cast<MainControlAdvanced*>(m_controls[CONTROL_ADVANCED])->askSaveChanges()) return;
    m_controls[CONTROL_ADVANCED]->hide();
    m_advancedDialog->hide();
    moveInPlaceOf(m_simpleDialog, m_advancedDialog);
    m_controls[CONTROL_SIMPLE]->show();
    initMode(true);
    settings->m_mode = MODE_SIMPLE;
}

void Control::OKSlot() {
    if (m_poller) m_poller->stop();
}

void Control::reloadControls() {
    const m_configuration config = fetchConfiguration();
    for (auto& entry : m_controls) entry.second->init(config);
}

}  // namespace gui

#include "guiwindows/moc_control.cpp"
