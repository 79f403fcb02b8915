// The expert window controller: set-up and wiring, moving the engine
// configuration between record and widgets, change detection and applying.
// The list slots live in maincontroladvanced_lists.cpp, the remaining action
// slots in maincontroladvanced_actions.cpp.
#include <guiwindows/maincontroladvanced.h>

#include <guiaccounts/accountcontroladvanced.h>
#include <guishell/controllericon.h>
#include <guishell/guiconfig.h>
#include <guiutil/tableutils.h>

#include <guishell/filenames.h>
#include "mainwindowsteps.h"

#include <guishell/enginewait.h>

#include <configfilemanager/config_file_manager.h>
#include <configfilemanager/config_keys.h>
#include <configfilemanager/value_refused.h>
#include <guiforms/keyservereditdialog.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/protportdialog.h>
#include <guiforms/skindialog.h>
#include <guiutil/combotable.h>
#include <orvteli/assert.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QTreeWidget>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>
#include <stdexcept>

namespace gui {

namespace {

// Shown in an empty PAC URL field; a text beginning with it is no URL.
const char* const kExamplePacUrl = "http://www.example.com/proxy.pac";


// What each combo box of the window shows for which value.
using guiutil::ComboTable;
// "Report all states" first, the two least detailed last.
const ComboTable kIncomingStates{{4, 0}, {3, 1}, {2, 2}, {1, 3}};
const ComboTable kOutgoingStates{{2, 0}, {1, 1}};
const ComboTable kIncomingCapabilities{{1, 0}, {2, 1}};
const ComboTable kSupModes{{'N', 0}, {'C', 1}, {'A', 2}};
const ComboTable kRenewalModes{{'I', 0}, {'A', 1}};
// "never" has no item: it is shown in one of its own while in effect.
const ComboTable kFingerprintChecking{{'f', 0}, {'P', 1}, {'M', 2}};
const ComboTable kChainDepths{{0, 0}, {1, 1}};
const ComboTable kImapUploadModes{{1, 0}, {0, 1}};

// The text of an item for a value the window has no item for.
QString valueInEffect(int value)
{
    const QString shown = value >= 'A' && value <= 'z' ? QString(QChar(value)) : QString::number(value);
    return MainControlAdvanced::tr("Other value (%1)").arg(shown);
}

// A check box that switches a combo box: offValue unchecks it and disables
// the combo; any other value checks it, enables the combo and shows the
// value as it is (an item of its own for a value the table lacks).
void showSwitched(QCheckBox* box, QComboBox* combo, const ComboTable& table, int offValue,
                  int value)
{
    if (value == offValue) {
        box->setChecked(false);
        combo->setEnabled(false);
    } else {
        box->setChecked(true);
        combo->setEnabled(true);
        table.showInEffect(combo, value, valueInEffect(value));
    }
}

// The value of such a pair: offValue when unchecked, the combo's value when
// checked; field keeps its value for an item the table does not name.
template <class Field>
void readSwitched(const QCheckBox* box, const QComboBox* combo, const ComboTable& table,
                  int offValue, Field& field)
{
    if (!box->isChecked()) {
        field = static_cast<Field>(offValue);
        return;
    }
    if (const std::optional<int> value = table.read(combo))
        field = static_cast<Field>(*value);
}

// The value of a combo into field; field keeps its value for an item the
// table does not name.
template <class Field>
void readCombo(const QComboBox* combo, const ComboTable& table, Field& field)
{
    if (const std::optional<int> value = table.read(combo))
        field = static_cast<Field>(*value);
}

} // namespace

MainControlAdvanced::MainControlAdvanced(ConfigFileManager& manager)
    : m_manager(manager),
      m_dialog(nullptr),
      m_loginDialog(nullptr),
      m_keyServerDialog(nullptr),
      m_skinDialog(nullptr),
      m_protPortDialog(nullptr),
      m_accountControl(nullptr),
      m_skinManager(),
      m_prompts(Prompts::standard()),
      m_profiles(manager, &staticMetaObject)
{
}

MainControlAdvanced::~MainControlAdvanced()
{
    delete m_accountControl;
}

int MainControlAdvanced::message(Prompts::Icon icon, const QString& caption,
                                 const QString& text, const QStringList& buttons,
                                 int defaultButton, int escapeButton)
{
    return m_prompts.message(icon, m_dialog, caption, text, buttons, defaultButton,
                             escapeButton);
}

void MainControlAdvanced::setPrompts(const Prompts& prompts)
{
    m_prompts = prompts;
    if (m_accountControl)
        m_accountControl->setDialogs(prompts);
}

void MainControlAdvanced::setup(QWidget* form)
{
    m_dialog = qobject_cast<MainDialogAdvanced*>(form);
    ORVTELI_ASSERT(m_dialog);
    m_dialog->installEventFilter(this);

    m_loginDialog = new LoginSettingsDialog(m_dialog, nullptr, false, Qt::WindowFlags());
    keepLoginDialogOpenOnOk(m_loginDialog);
    m_keyServerDialog = new KeyServerEditDialog(m_dialog, nullptr, false, Qt::WindowFlags());
    m_skinDialog = new SkinDialog(m_dialog, nullptr, false, Qt::WindowFlags());
    m_protPortDialog = new ProtPortDialog(m_dialog, nullptr, false, Qt::WindowFlags());

    setupSkinArea();

    m_accountControl = new AccountControlAdvanced(m_manager);
    m_accountControl->setup(m_dialog);

    // The skin dialog keeps the icon of its own form.
    const QIcon icon(controllerIcon());
    m_dialog->setWindowIcon(icon);
    m_loginDialog->setWindowIcon(icon);
    m_keyServerDialog->setWindowIcon(icon);
    m_protPortDialog->setWindowIcon(icon);
    connectWindow();
}

void MainControlAdvanced::connectWindow()
{
    MainDialogAdvanced* d = m_dialog;
    connectWindowButtons(this, d, m_loginDialog);
    connect(d->buttonSetAsPrimary, &QPushButton::clicked, this,
            &MainControlAdvanced::setAsPrimarySlot);
    connect(m_accountControl, &AccountControl::unwrittenChange, this,
            QOverload<>::of(&MainControlAdvanced::changedSlot));
    connect(d->buttonChangePriv, &QPushButton::clicked, this,
            &MainControlAdvanced::changeDBFilePriv);
    connect(d->buttonAddProxy, &QPushButton::clicked, this,
            &MainControlAdvanced::addKeyserverEntry);
    connect(d->buttonEditProxy, &QPushButton::clicked, this,
            &MainControlAdvanced::editKeyserverEntry);
    connect(d->buttonDeleteProxy, &QPushButton::clicked, this,
            &MainControlAdvanced::deleteKeyserverEntry);
    connect(m_skinDialog->buttonSetAsSkin, &QPushButton::clicked, this,
            &MainControlAdvanced::setSkin);
    connect(m_skinDialog->buttonChange, &QPushButton::clicked, this,
            &MainControlAdvanced::setSkinDirectory);
    connect(d->buttonAddProtocol, &QPushButton::clicked, this,
            &MainControlAdvanced::addProtocolEntry);
    connect(d->buttonDeleteProtocol, &QPushButton::clicked, this,
            &MainControlAdvanced::deleteProtocolEntry);
    connect(d->buttonEditProtocol, &QPushButton::clicked, this,
            &MainControlAdvanced::editProtocolEntry);
    connect(d->viewDisplay_revoked_AddressesAction, &QAction::triggered, this,
            &MainControlAdvanced::setShowRevoked);
    connect(d->cacheTimeoutSlider, &QSlider::valueChanged, this,
            &MainControlAdvanced::cache_timeoutSlot);
    connect(d->buttonCacheDefault, &QPushButton::clicked, this,
            &MainControlAdvanced::cache_defaultSlot);
    connect(d->networkTimeoutSlider, &QSlider::valueChanged, this,
            &MainControlAdvanced::network_timeoutSlot);
    connect(d->buttonNetTimeoutDefault, &QPushButton::clicked, this,
            &MainControlAdvanced::network_timeout_defaultSlot);
    connect(d->incoming_report_Checkbox, &QCheckBox::clicked, this,
            &MainControlAdvanced::incoming_report_stateSlot);
    connect(d->outgoing_report_Checkbox, &QCheckBox::clicked, this,
            &MainControlAdvanced::outgoing_report_stateSlot);
    connect(d->incoming_report_Capability_checkbox, &QCheckBox::clicked, this,
            &MainControlAdvanced::incoming_report_capabilitiesSlot);
    connect(d->buttonDefault_report, &QPushButton::clicked, this,
            &MainControlAdvanced::default_reportSlot);
    connect(d->sup_Checkbox, &QCheckBox::clicked, this, &MainControlAdvanced::supSlot);
    connect(d->chaincheck_Checkbox, &QCheckBox::clicked, this, &MainControlAdvanced::chainSlot);
    connect(d->deleteRevoked, &QPushButton::clicked, m_accountControl,
            &AccountControlAdvanced::deleteAllRevokedKeys);
    connect(d->manualUpdate, &QPushButton::clicked, this,
            &MainControlAdvanced::triggerManualUpdate);
}

void MainControlAdvanced::init(m_configuration config)
{
    ORVTELI_ASSERT(m_dialog);
    ORVTELI_ASSERT(m_accountControl);
    m_accountControl->init(config);
    showConfiguration(config);
    // No first-time apply: what the window cannot show exactly stays as the
    // engine holds it until the user changes that control.
    rememberShown(config);
    restoreShowRevoked();
    connectChangeSlots();
}

void MainControlAdvanced::showConfiguration(const m_configuration& config)
{
    showFilesAndServers(config);
    showSignaturesAndReports(config);
    showUpdatesAndCertificates(config);
    showProtocols(config);
    showTimeouts(config);
    showAppearance(config);
}

void MainControlAdvanced::reloadKeepingEdits(const m_configuration& config)
{
    // What the user changed, put on the configuration as the engine has it
    // now; the controls then show that, and count as changed against it.
    m_configuration gathered = m_shown.record;
    QString noWarning;
    gatherInto(gathered, noWarning);
    const m_configuration edited = fromWindow(config, gathered);
    const AccountControl::AccountEdits accountEdits = m_accountControl->unsavedEdits();
    init(config);
    showConfiguration(edited);
    m_accountControl->restoreEdits(accountEdits);
    if (config != edited || m_accountControl->hasChanges())
        m_dialog->buttonApply->setEnabled(true);
}

bool MainControlAdvanced::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_dialog && event->type() == QEvent::Close && !askSaveChanges(true)) {
        event->ignore();
        return true;
    }
    return IControl::eventFilter(watched, event);
}

void MainControlAdvanced::showFilesAndServers(const m_configuration& config)
{
    MainDialogAdvanced* d = m_dialog;
    d->privateKeyringFile->setText(fileNameText(config.m_path_privkeydb));

    // The fields show the first proxy; with none they are emptied, so that
    // no proxy of an earlier fill is shown (and sent) as if it were stored.
    if (!config.m_http_proxy_vector.empty()) {
        const HostPort& proxy = config.m_http_proxy_vector.front();
        d->http_proxy_ip->setText(QString::fromLatin1(proxy.host.c_str()));
        d->http_proxy_port->setText(QString::number(proxy.port));
    } else {
        d->http_proxy_ip->clear();
        d->http_proxy_port->clear();
    }

    // The example is the empty field's placeholder: shown greyed, never a
    // value the user could take for his own.
    d->http_pac_url_Text->setPlaceholderText(QString::fromLatin1(kExamplePacUrl));
    d->http_pac_url_Text->setText(QString::fromLatin1(config.m_http_pac_url.c_str()));
    fillServerList(d->keyServerContainer, config.m_proxy_vector);
}

void MainControlAdvanced::showSignaturesAndReports(const m_configuration& config)
{
    MainDialogAdvanced* d = m_dialog;
    d->stripSignaturesFromIncoming->setChecked(config.m_strip_signatures);
    d->removeOldSignatures->setChecked(config.m_strip_old_signatures);
    d->detailedReport->setChecked(config.m_decryption_report_append);
    showSwitched(d->incoming_report_Checkbox, d->incoming_report_state, kIncomingStates, 0,
                 config.m_header_report_incoming_states);
    showSwitched(d->outgoing_report_Checkbox, d->outgoing_report_state, kOutgoingStates, 0,
                 config.m_header_report_outgoing_states);
    d->outgoing_report_Capability->setChecked(config.m_header_report_outgoing_capabilities);
    showSwitched(d->incoming_report_Capability_checkbox, d->incoming_report_Capability_Combo,
                 kIncomingCapabilities, 0, config.m_header_report_incoming_capabilities);
    d->logSignatures->setChecked(config.m_log_signatures_reports);
}

void MainControlAdvanced::showUpdatesAndCertificates(const m_configuration& config)
{
    MainDialogAdvanced* d = m_dialog;
    showSwitched(d->sup_Checkbox, d->sup_Combo, kSupModes, 'D', config.m_sup_mode);
    kRenewalModes.showInEffect(d->renewmode_Combo, config.m_key_renewal_mode,
                               valueInEffect(config.m_key_renewal_mode));
    kFingerprintChecking.showInEffect(d->FPListChecking, config.m_fpl_update_mode,
                                      config.m_fpl_update_mode == 'N'
                                          ? tr("Never")
                                          : valueInEffect(config.m_fpl_update_mode));
    d->chaincheck_Checkbox->setChecked(config.m_chain_checks);
    kChainDepths.showInEffect(d->chaindepth_Combo, config.m_chain_depth,
                              valueInEffect(config.m_chain_depth));
    d->chaindepth_Combo->setEnabled(config.m_chain_checks);
}

void MainControlAdvanced::showProtocols(const m_configuration& config)
{
    fillProtocolList(m_dialog->activeProtocols, config.m_protocols, config.m_protport_vector);
}

void MainControlAdvanced::showTimeouts(const m_configuration& config)
{
    showCacheSeconds(config.m_key_cache_expiry);
    showNetworkSeconds(config.m_network_timeout);
}

// The sliders stand at the nearest position below; the labels say the
// seconds in effect, and the window gives them back, also between two
// positions (30 s stays "30 seconds", not the 25 of its position), until
// the user moves a slider.
void MainControlAdvanced::showCacheSeconds(std::uint32_t seconds)
{
    m_timeouts.setting = true;
    m_dialog->cacheTimeoutSlider->setValue(
        static_cast<int>(std::sqrt(std::sqrt(static_cast<double>(seconds)))));
    m_timeouts.setting = false;
    m_timeouts.cacheSeconds = seconds;
    m_dialog->cacheTimeoutLabel->setText(formatCacheTimeout(seconds));
}

void MainControlAdvanced::showNetworkSeconds(int seconds)
{
    int position = 0;
    if (seconds == 600)
        position = 25;
    else if (seconds > 0)
        position = static_cast<int>(std::sqrt(static_cast<double>(seconds)));
    m_timeouts.setting = true;
    m_dialog->networkTimeoutSlider->setValue(position);
    m_timeouts.setting = false;
    m_timeouts.networkSeconds = seconds;
    m_dialog->networkTimeoutLabel->setText(formatNetworkTimeout(seconds));
}

int MainControlAdvanced::networkSecondsAt(int position)
{
    if (position <= 3)
        return 10;
    if (position >= 25)
        return 600;
    return position * position;
}

void MainControlAdvanced::showAppearance(const m_configuration& config)
{
    MainDialogAdvanced* d = m_dialog;
    d->display_status_popups_checkbox->setChecked(!config.m_disable_status_popups);
    d->tray_icon_animation_checkbox->setChecked(!config.m_disable_trayicon);
    kImapUploadModes.showInEffect(d->imap_upload_Combo, config.m_imap_upload_mode,
                                  valueInEffect(config.m_imap_upload_mode));
}

void MainControlAdvanced::restoreShowRevoked()
{
    GuiConfig* cfg = GuiConfig::instance();
    ORVTELI_ASSERT(cfg);
    m_accountControl->setShowRevoked(cfg->m_showRevoked);
    m_dialog->viewDisplay_revoked_AddressesAction->setChecked(cfg->m_showRevoked != 0);
}

void MainControlAdvanced::connectChangeSlots()
{
    MainDialogAdvanced* d = m_dialog;
    // Unique connections: a later init adds nothing that is already there,
    // with the same effect as connecting again.
    const auto unique = Qt::UniqueConnection;
    void (MainControlAdvanced::*onInt)(int) = &MainControlAdvanced::changedSlot;
    void (MainControlAdvanced::*onNone)() = &MainControlAdvanced::changedSlot;
    void (MainControlAdvanced::*onText)(const QString&) = &MainControlAdvanced::changedSlot;
    void (MainControlAdvanced::*onItem)(QTreeWidgetItem*) = &MainControlAdvanced::changedSlot;

    for (QComboBox* combo : {d->encryptionStrategy, d->signingStrategy, d->incoming_report_state,
                             d->outgoing_report_state, d->incoming_report_Capability_Combo,
                             d->sup_Combo, d->renewmode_Combo, d->FPListChecking,
                             d->chaindepth_Combo, d->imap_upload_Combo})
        connect(combo, qOverload<int>(&QComboBox::activated), this, onInt, unique);

    for (QAbstractButton* button :
         std::initializer_list<QAbstractButton*>{
             d->buttonDefaults, d->stripSignaturesFromIncoming, d->removeOldSignatures,
             d->incoming_report_Checkbox, d->outgoing_report_Checkbox,
             d->incoming_report_Capability_checkbox, d->outgoing_report_Capability,
             d->sup_Checkbox, d->buttonDefault_report, d->detailedReport, d->logSignatures,
             d->chaincheck_Checkbox, d->buttonAddProxy, d->buttonDeleteProxy,
             d->buttonEditProxy, d->buttonAddProtocol, d->buttonDeleteProtocol,
             d->buttonEditProtocol, d->display_status_popups_checkbox,
             d->tray_icon_animation_checkbox})
        connect(button, &QAbstractButton::clicked, this, onNone, unique);

    for (QLineEdit* edit :
         {d->privateKeyringFile, d->http_proxy_ip, d->http_proxy_port, d->http_pac_url_Text})
        connect(edit, &QLineEdit::textChanged, this, onText, unique);

    for (QSlider* slider : {d->cacheTimeoutSlider, d->networkTimeoutSlider})
        connect(slider, &QSlider::valueChanged, this, onInt, unique);

    for (QTreeWidget* view : {d->activeProtocols, d->keyServerContainer, d->behaviourWindow})
        connect(view, &QTreeWidget::itemClicked, this, onItem, unique);
}

namespace {

// A span of seconds told exactly, in whole units from the largest one
// given down to seconds, each unit with its number in the singular or the
// plural, units of 0 left out ("1 minute 4 seconds", "48 hours").
QString spanText(long long seconds, bool withDays)
{
    if (seconds <= 0)
        return MainControlAdvanced::tr("0 seconds");
    struct Unit {
        long long length;
        const char* one;
        const char* many;
    };
    static const Unit units[] = {
        {86400, QT_TR_NOOP("1 day"), QT_TR_NOOP("%1 days")},
        {3600, QT_TR_NOOP("1 hour"), QT_TR_NOOP("%1 hours")},
        {60, QT_TR_NOOP("1 minute"), QT_TR_NOOP("%1 minutes")},
        {1, QT_TR_NOOP("1 second"), QT_TR_NOOP("%1 seconds")},
    };
    QStringList parts;
    for (const Unit& unit : units) {
        if (unit.length == 86400 && !withDays)
            continue;
        const long long count = seconds / unit.length;
        seconds %= unit.length;
        if (count == 1)
            parts << MainControlAdvanced::tr(unit.one);
        else if (count > 1)
            parts << MainControlAdvanced::tr(unit.many).arg(count);
    }
    return parts.join(QLatin1Char(' '));
}

}  // namespace

QString MainControlAdvanced::formatCacheTimeout(std::uint32_t seconds)
{
    // Hours up to two days, as the default of 48 hours reads best; days
    // beyond.
    return spanText(seconds, seconds > 172800);
}

QString MainControlAdvanced::formatNetworkTimeout(int seconds)
{
    return spanText(seconds, false);
}

void MainControlAdvanced::gatherSettings(m_configuration& out)
{
    QString warning;
    gatherInto(out, warning);
    if (!warning.isEmpty())
        showSmtpWarning(warning);
}

void MainControlAdvanced::gatherInto(m_configuration& out, QString& smtpWarning)
{
    MainDialogAdvanced* d = m_dialog;

    // A path, in the file system's encoding: Latin-1 would turn other
    // letters into "?". The shown stored path, even one the encoding could
    // not show exactly, and a name it cannot carry keep the stored bytes.
    const QString keyring = d->privateKeyringFile->text();
    if (keyring != fileNameText(out.m_path_privkeydb)) {
        if (const std::optional<std::string> path = fileNameBytes(keyring))
            out.m_path_privkeydb = *path;
    }

    out.m_http_proxy_vector.clear();
    const QString proxyHost = d->http_proxy_ip->text();
    const int proxyPort = std::atoi(d->http_proxy_port->text().toLatin1().constData());
    if (!proxyHost.isEmpty() && proxyPort != 0) {
        HostPort proxy;
        proxy.host = proxyHost.toLatin1().toStdString();
        proxy.port = proxyPort;
        out.m_http_proxy_vector.push_back(proxy);
    }

    const QString pac = d->http_pac_url_Text->text();
    if (!pac.startsWith(QString::fromLatin1(kExamplePacUrl)))
        out.m_http_pac_url = pac.toLatin1().toStdString();

    out.m_disable_status_popups = !d->display_status_popups_checkbox->isChecked();
    out.m_disable_trayicon = !d->tray_icon_animation_checkbox->isChecked();
    readCombo(d->imap_upload_Combo, kImapUploadModes, out.m_imap_upload_mode);

    // What the labels say: the value shown, the default, or the position
    // the user moved a slider to.
    out.m_key_cache_expiry = m_timeouts.cacheSeconds;
    out.m_network_timeout = m_timeouts.networkSeconds;

    out.m_strip_signatures = d->stripSignaturesFromIncoming->isChecked();
    out.m_strip_old_signatures = d->removeOldSignatures->isChecked();
    readCombo(d->renewmode_Combo, kRenewalModes, out.m_key_renewal_mode);

    readSwitched(d->incoming_report_Checkbox, d->incoming_report_state, kIncomingStates, 0,
                 out.m_header_report_incoming_states);
    readSwitched(d->outgoing_report_Checkbox, d->outgoing_report_state, kOutgoingStates, 0,
                 out.m_header_report_outgoing_states);
    readSwitched(d->incoming_report_Capability_checkbox, d->incoming_report_Capability_Combo,
                 kIncomingCapabilities, 0, out.m_header_report_incoming_capabilities);
    out.m_header_report_outgoing_capabilities = d->outgoing_report_Capability->isChecked();
    readSwitched(d->sup_Checkbox, d->sup_Combo, kSupModes, 'D', out.m_sup_mode);

    out.m_decryption_report_append = d->detailedReport->isChecked();
    out.m_log_signatures_reports = d->logSignatures->isChecked();

    readCombo(d->FPListChecking, kFingerprintChecking, out.m_fpl_update_mode);

    out.m_chain_checks = d->chaincheck_Checkbox->isChecked();
    readCombo(d->chaindepth_Combo, kChainDepths, out.m_chain_depth);

    gatherServerList(out);
    collectProtocolList(out, smtpWarning);
}

void MainControlAdvanced::rememberShown(const m_configuration& shown)
{
    m_shown.record = shown;
    m_shown.gathered = shown;
    QString noWarning;
    gatherInto(m_shown.gathered, noWarning);
}

m_configuration MainControlAdvanced::fromWindow(const m_configuration& base,
                                                const m_configuration& gathered) const
{
    // A control whose value is what it gave when it was filled was not
    // changed by the user (or was changed back): its field keeps base, the
    // stored value, even where the control cannot show that value.
    const m_configuration& filled = m_shown.gathered;
    m_configuration out = base;
#define TAKE_IF_CHANGED(field) \
    if (!(gathered.field == filled.field)) \
        out.field = gathered.field
    TAKE_IF_CHANGED(m_path_privkeydb);
    TAKE_IF_CHANGED(m_http_pac_url);
    TAKE_IF_CHANGED(m_disable_status_popups);
    TAKE_IF_CHANGED(m_disable_trayicon);
    TAKE_IF_CHANGED(m_imap_upload_mode);
    TAKE_IF_CHANGED(m_key_cache_expiry);
    TAKE_IF_CHANGED(m_network_timeout);
    TAKE_IF_CHANGED(m_strip_signatures);
    TAKE_IF_CHANGED(m_strip_old_signatures);
    TAKE_IF_CHANGED(m_key_renewal_mode);
    TAKE_IF_CHANGED(m_header_report_incoming_states);
    TAKE_IF_CHANGED(m_header_report_outgoing_states);
    TAKE_IF_CHANGED(m_header_report_incoming_capabilities);
    TAKE_IF_CHANGED(m_header_report_outgoing_capabilities);
    TAKE_IF_CHANGED(m_sup_mode);
    TAKE_IF_CHANGED(m_decryption_report_append);
    TAKE_IF_CHANGED(m_log_signatures_reports);
    TAKE_IF_CHANGED(m_fpl_update_mode);
    TAKE_IF_CHANGED(m_chain_checks);
    TAKE_IF_CHANGED(m_chain_depth);
    TAKE_IF_CHANGED(m_proxy_vector);
    TAKE_IF_CHANGED(m_protocols);
#undef TAKE_IF_CHANGED

    // The two proxy fields are the first HTTP proxy: an edit replaces it, an
    // emptied host removes it, and the proxies after it stay.
    if (!(gathered.m_http_proxy_vector == filled.m_http_proxy_vector)) {
        HostPortVector proxies = base.m_http_proxy_vector;
        if (!proxies.empty())
            proxies.erase(proxies.begin());
        if (!gathered.m_http_proxy_vector.empty())
            proxies.insert(proxies.begin(), gathered.m_http_proxy_vector.front());
        out.m_http_proxy_vector = proxies;
    }

    // Active ports: a port keeps its place in the stored list; a port
    // switched off leaves it, one switched on is appended.
    const std::set<int> before(filled.m_protport_vector.begin(), filled.m_protport_vector.end());
    const std::set<int> after(gathered.m_protport_vector.begin(), gathered.m_protport_vector.end());
    if (before != after) {
        PortVector ports;
        for (int port : base.m_protport_vector) {
            if (after.count(port) || !before.count(port))
                ports.push_back(port);
        }
        for (int port : gathered.m_protport_vector) {
            if (!before.count(port) && std::find(ports.begin(), ports.end(), port) == ports.end())
                ports.push_back(port);
        }
        out.m_protport_vector = ports;
    }
    return out;
}

void MainControlAdvanced::checkTypedFields() const
{
    // The key database is a file: its path goes in the file system's
    // encoding (gatherInto), and only a name that encoding cannot carry is
    // refused.
    const QString keyring = m_dialog->privateKeyringFile->text();
    if (!fileNameBytes(keyring)) {
        throw ConfigValueRefused(configKeyName(TR_KEY_DB_PRIV), keyring.toStdString(),
                                 "'" + keyring.toStdString() +
                                     "' is no file name the file system can hold unchanged.");
    }

    // The configuration holds these texts as Latin-1: a character beyond it
    // would reach the engine as "?", a silent change of what was typed.
    const std::pair<const QLineEdit*, ConfigKey> texts[] = {
        {m_dialog->http_proxy_ip, TR_PROXY_HTTP_PROXIES},
        {m_dialog->http_proxy_port, TR_PROXY_HTTP_PROXIES},
        {m_dialog->http_pac_url_Text, TR_PROXY_PAC_URL},
    };
    for (const auto& [edit, key] : texts) {
        const QString text = edit->text();
        for (const QChar c : text) {
            if (c.unicode() > 0xff) {
                throw ConfigValueRefused(
                    configKeyName(key), text.toStdString(),
                    "'" + text.toStdString() + "' holds the character '" +
                        QString(c).toStdString() +
                        "', which the configuration cannot hold (Latin-1 characters only).");
            }
        }
    }

    // A proxy whose port is no port would be gathered as no proxy at all.
    const QString host = m_dialog->http_proxy_ip->text();
    const QString portText = m_dialog->http_proxy_port->text().trimmed();
    if (host.isEmpty())
        return;
    bool number = false;
    const int port = portText.toInt(&number);
    if (!number || port < 1 || port > 65535) {
        const std::string typed = portText.toStdString();
        throw ConfigValueRefused(configKeyName(TR_PROXY_HTTP_PROXIES),
                                 host.toStdString() + ":" + typed,
                                 "'" + typed + "' is not a port number from 1 to 65535.");
    }
}

QString MainControlAdvanced::fieldName(const std::string& key)
{
    static const std::pair<ConfigKey, const char*> names[] = {
        {TR_PROXY_PAC_URL, QT_TR_NOOP("Automatic Proxy Configuration URL")},
        {TR_PROXY_HTTP_PROXIES, QT_TR_NOOP("HTTP Proxy")},
        {TR_KEY_DB_PRIV, QT_TR_NOOP("Private Keys")},
        {TR_PROXIES, QT_TR_NOOP("Quorlix Server")},
        {TR_PROTOCOLS, QT_TR_NOOP("Active Protocols")},
        {LSP_PORTS, QT_TR_NOOP("Active Protocols")},
        {TR_KEY_PRIMARY_ADDRESS, QT_TR_NOOP("Primary Account")},
        {TR_RCPT_ENCR_STRATEGY, QT_TR_NOOP("Individual Recipient Strategies")},
        {TR_RCPT_DOMAIN_SIGN_STRATEGY, QT_TR_NOOP("Individual Recipient Strategies")},
    };
    for (const auto& name : names) {
        if (configKeyName(name.first) == key)
            return tr(name.second);
    }
    return QString::fromStdString(key);
}

void MainControlAdvanced::reportWriteFailure(const std::exception& e,
                                             const AccountControl::AccountWrite& accounts)
{
    QString text;
    if (const auto* refused = dynamic_cast<const ConfigValueRefused*>(&e)) {
        text = tr("The value of \"%1\" cannot be stored: %2\nNothing was sent. Correct the "
                  "field and apply again.")
                   .arg(fieldName(refused->keyName()), QString::fromStdString(refused->reason()));
    } else {
        text = notWrittenBecause(QString::fromStdString(e.what()), &staticMetaObject);
    }
    tellWriteFailure(m_prompts, m_dialog, &staticMetaObject,
                     withAccountLines(text, accounts, false, &staticMetaObject),
                     m_writeFailures.quiet, m_writeFailures.last);
}

bool MainControlAdvanced::hasChanges()
{
    m_configuration gathered = m_shown.record;
    QString noWarning;
    gatherInto(gathered, noWarning);
    const m_configuration base = m_manager.copyConfiguration();
    return base != fromWindow(base, gathered);
}

void MainControlAdvanced::apply()
{
    applyChanges();
}

bool MainControlAdvanced::applyChanges()
{
    ConfigFileManager* m = &m_manager;
    bool written = false;
    // How far the accounts' settings went, when the write failed.
    AccountControl::AccountWrite accounts;
    try {
        m_accountControl->storeSelectedSettings();
        checkTypedFields();
        // Gathering may show a box, so it runs on this thread without the
        // manager's lock; the changed fields then go into a fresh copy
        // under the lock, so that nothing the poller stored meanwhile is
        // lost.
        m_configuration gathered = m_shown.record;
        gatherSettings(gathered);
        // Checked before anything goes out: a refused value sends nothing,
        // the accounts' texts neither.
        m->checkConfiguration(fromWindow(m->copyConfiguration(), gathered));

        m_configuration merged;
        // A primary account the account control chose and could not write
        // goes out with the window's changes.
        const std::optional<std::string> primary = m_accountControl->unwrittenPrimary();
        const EngineWait::Outcome outcome = EngineWait::run(tr("Writing the configuration"), [&] {
            m_accountControl->writeAccountSettings(&accounts);
            merged = m->change([&](m_configuration& record) {
                record = fromWindow(record, gathered);
                if (primary)
                    record.m_primary_mail_addr = *primary;
                m->checkConfiguration(record);
            });
        });
        if (outcome == EngineWait::Done) {
            rememberShown(merged);
            m_accountControl->primaryWritten();
            written = true;
        } else {
            tellNotWritten(m_prompts, m_dialog, &staticMetaObject, outcome,
                           m_writeFailures.quiet, m_writeFailures.last, accounts);
        }
    } catch (const std::exception& e) {
        reportWriteFailure(e, accounts);
    } catch (...) {
        reportWriteFailure(std::runtime_error("Unknown exception in apply."), accounts);
    }
    // Still enabled after a failure: the edits are in the window, not sent.
    m_dialog->buttonApply->setEnabled(!written);
    return written;
}

} // namespace gui

#include "guiwindows/moc_maincontroladvanced.cpp"
