// The simple window controller: appearance options, Apply/OK/Cancel, the
// login passphrase change, the About box and the manual update request.
#include <guiwindows/maincontrolsimple.h>

#include <guiaccounts/accountcontrol.h>
#include <guishell/controllericon.h>
#include <guishell/enginewait.h>

#include <guiwindows/profilefiles.h>

#include "mainwindowsteps.h"

#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogsimple.h>
#include <orvteli/assert.h>

#include <QAction>
#include <QEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace gui {

// The dialog, login dialog and account control stay null until setup runs; m_firstInit lets only
// the first init connect the change signals.
MainControlSimple::MainControlSimple(ConfigFileManager& manager)
    : m_manager(manager),
      m_dialog(nullptr),
      m_loginDialog(nullptr),
      m_accountControl(nullptr),
      m_firstInit(true),
      m_prompts(Prompts::standard()),
      m_profiles(manager, &staticMetaObject)
{
}

MainControlSimple::~MainControlSimple()
{
    // Only the account control is deleted here; the dialogs are not.
    delete m_accountControl;
    m_accountControl = nullptr;
}

void MainControlSimple::setup(QWidget* form)
{
    // Precondition: the form must be a MainDialogSimple, and setup must run before init, show or
    // any slot, since they all dereference m_dialog and m_accountControl.
    m_dialog = qobject_cast<MainDialogSimple*>(form);
    ORVTELI_ASSERT(m_dialog);
    m_dialog->setWindowIcon(QIcon(controllerIcon()));
    m_loginDialog = new LoginSettingsDialog(m_dialog, nullptr, false);
    keepLoginDialogOpenOnOk(m_loginDialog);
    m_accountControl = new AccountControl(m_manager);
    m_accountControl->setup(m_dialog);
    m_loginDialog->setWindowIcon(QIcon(controllerIcon()));
    // With the filter in place, a close from the title bar reaches eventFilter and can be refused
    // while edits are unsaved.
    m_dialog->installEventFilter(this);

    connectWindowButtons(this, m_dialog, m_loginDialog);
    connect(m_dialog->manualUpdate, &QAction::triggered, this,
            &MainControlSimple::triggerManualUpdate);
    // An account change the account control could not write marks the window as edited, so Apply
    // stays available to send it.
    connect(m_accountControl, &AccountControl::unwrittenChange, this,
            QOverload<>::of(&MainControlSimple::changedSlot));
}

void MainControlSimple::init(m_configuration config)
{
    ORVTELI_ASSERT(m_accountControl);
    m_accountControl->init(config);
    // The checkboxes show the inverse of the disable flags: m_disable_status_popups = 1 leaves the
    // popup box unchecked.
    m_dialog->display_status_popups_checkbox->setChecked(!config.m_disable_status_popups);
    m_dialog->tray_icon_animation_checkbox->setChecked(!config.m_disable_trayicon);
    // m_shownConfig is what the window was filled from; hasChanges, reloadKeepingEdits and the
    // discard path in askSaveChanges compare against it.
    m_shownConfig = config;
    // No first-time apply: nothing reaches the engine's configuration
    // until the user changes something and applies it.
    if (m_firstInit) {
        m_firstInit = false;
        // Connected once: every later init would otherwise add a further
        // connection of the same change signals.
        connect(m_dialog->encryptionStrategy, QOverload<int>::of(&QComboBox::activated), this,
                QOverload<int>::of(&MainControlSimple::changedSlot));
        connect(m_dialog->signingStrategy, QOverload<int>::of(&QComboBox::activated), this,
                QOverload<int>::of(&MainControlSimple::changedSlot));
        connect(m_dialog->buttonDefaults, &QPushButton::clicked, this,
                QOverload<>::of(&MainControlSimple::changedSlot));
        connect(m_dialog->display_status_popups_checkbox, &QCheckBox::clicked, this,
                QOverload<>::of(&MainControlSimple::changedSlot));
        connect(m_dialog->tray_icon_animation_checkbox, &QCheckBox::clicked, this,
                QOverload<>::of(&MainControlSimple::changedSlot));
    }
}

void MainControlSimple::gatherSettings(m_configuration& config)
{
    // Only the two disable flags are written; every other field of config is left as the caller
    // passed it.
    config.m_disable_status_popups = !m_dialog->display_status_popups_checkbox->isChecked();
    config.m_disable_trayicon = !m_dialog->tray_icon_animation_checkbox->isChecked();
}

void MainControlSimple::apply()
{
    applyChanges();
}

bool MainControlSimple::applyChanges()
{
    // Stays false on any failure path, which leaves Apply enabled and makes ok keep the window
    // open.
    bool written = false;
    // How far the accounts' settings went, when the write failed.
    AccountControl::AccountWrite accounts;
    try {
        m_accountControl->storeSelectedSettings();
        ConfigFileManager* cfm = &m_manager;
        m_configuration gathered;
        gatherSettings(gathered);
        // A primary account the account control chose and could not write
        // goes out with the window's changes.
        const std::optional<std::string> primary = m_accountControl->unwrittenPrimary();
        // Takes a configuration by value and overrides only the two flags, plus the primary
        // address when one is waiting; everything else comes from the record passed in.
        const auto withWindow = [&gathered, &primary](m_configuration config) {
            config.m_disable_status_popups = gathered.m_disable_status_popups;
            config.m_disable_trayicon = gathered.m_disable_trayicon;
            if (primary)
                config.m_primary_mail_addr = *primary;
            return config;
        };
        // Checked before anything goes out: a refused value sends nothing,
        // the accounts' texts neither.
        cfm->checkConfiguration(withWindow(cfm->copyConfiguration()));
        m_configuration config;
        const EngineWait::Outcome outcome = EngineWait::run(tr("Writing the configuration"), [&] {
            m_accountControl->writeAccountSettings(&accounts);
            // withWindow is applied to the record change passes in, not to the earlier copy, and
            // is checked again there.
            config = cfm->change([&](m_configuration& record) {
                record = withWindow(record);
                cfm->checkConfiguration(record);
            });
        });
        // Any outcome other than Done counts as not written; accounts then holds how far the
        // account write got, for the message.
        written = outcome == EngineWait::Done;
        if (written) {
            // Only a completed write moves the shown baseline, so hasChanges keeps reporting the
            // edits after a failure.
            m_shownConfig = config;
            m_accountControl->primaryWritten();
        } else {
            tellNotWritten(m_prompts, m_dialog, &staticMetaObject, outcome,
                           m_writeFailures.quiet, m_writeFailures.last, accounts);
        }
    } catch (const std::exception& e) {
        // Exceptions are reported rather than let out, since the callers are slots; accounts may
        // be partly filled if the account write threw.
        reportWriteFailure(QString::fromStdString(e.what()), accounts);
    } catch (...) {
        reportWriteFailure(QStringLiteral("Unknown exception in apply."), accounts);
    }
    // Still enabled after a failure: the edits are in the window, not sent.
    m_dialog->buttonApply->setEnabled(!written);
    return written;
}

void MainControlSimple::reportWriteFailure(const QString& reason,
                                           const AccountControl::AccountWrite& accounts)
{
    tellWriteFailure(m_prompts, m_dialog, &staticMetaObject,
                     withAccountLines(notWrittenBecause(reason, &staticMetaObject), accounts, false,
                                      &staticMetaObject),
                     m_writeFailures.quiet, m_writeFailures.last);
}

void MainControlSimple::show()
{
    // Account settings are loaded before the dialog appears, so it is never shown with stale
    // account fields.
    m_active = 1;
    m_accountControl->show();
    m_accountControl->loadAccountSettings();
    m_dialog->show();
}

void MainControlSimple::hide()
{
    m_dialog->hide();
    m_active = 0;
    m_accountControl->hide();
}

void MainControlSimple::cancel()
{
    // A false result means the user kept the window or saving failed; the window then stays open
    // and quit is not called.
    if (!askSaveChanges(true))
        return;
    // m_closing brackets the close so eventFilter lets it through without asking a second time.
    m_closing = true;
    m_dialog->close();
    m_closing = false;
    m_prompts.quit();
}

void MainControlSimple::ok()
{
    // The window stays open when the write failed: closing would drop the
    // edits the user was just told were not sent.
    if (!applyChanges())
        return;
    m_closing = true;
    m_dialog->close();
    m_closing = false;
    m_prompts.quit();
}

bool MainControlSimple::eventFilter(QObject* watched, QEvent* event)
{
    // Only a close of this dialog that did not come from ok or cancel is questioned; a refused
    // close is ignored and swallowed.
    if (watched == m_dialog && event->type() == QEvent::Close && !m_closing &&
        !askSaveChanges(true)) {
        event->ignore();
        return true;
    }
    return IControl::eventFilter(watched, event);
}

bool MainControlSimple::hasChanges()
{
    if (m_accountControl->hasChanges())
        return true;
    // gatherSettings touches only the two flags, so starting from m_shownConfig makes every other
    // field compare equal.
    m_configuration gathered = m_shownConfig;
    gatherSettings(gathered);
    return gathered.m_disable_status_popups != m_shownConfig.m_disable_status_popups ||
           gathered.m_disable_trayicon != m_shownConfig.m_disable_trayicon;
}

void MainControlSimple::reloadKeepingEdits(const m_configuration& config)
{
    const bool popups = m_dialog->display_status_popups_checkbox->isChecked();
    const bool tray = m_dialog->tray_icon_animation_checkbox->isChecked();
    // A box counts as edited when its state equals the shown disable flag, that is, when it
    // differs from what init shows. For example, with m_disable_trayicon = 0 init checks the tray
    // box; if the user unchecked it, tray false equals (0 != 0) false, so it is edited.
    const bool popupsEdited = popups == (m_shownConfig.m_disable_status_popups != 0);
    const bool trayEdited = tray == (m_shownConfig.m_disable_trayicon != 0);
    // Everything is captured before init, which overwrites the checkboxes and the account fields.
    const AccountControl::AccountEdits edits = m_accountControl->unsavedEdits();
    init(config);
    if (popupsEdited)
        m_dialog->display_status_popups_checkbox->setChecked(popups);
    if (trayEdited)
        m_dialog->tray_icon_animation_checkbox->setChecked(tray);
    m_accountControl->restoreEdits(edits);
    // init never disables Apply, so Apply is only enabled here when something is still edited.
    if (popupsEdited || trayEdited || m_accountControl->hasChanges())
        m_dialog->buttonApply->setEnabled(true);
}

void MainControlSimple::cancelSlot()
{
    cancel();
}

void MainControlSimple::okSlot()
{
    ok();
}

void MainControlSimple::applySlot()
{
    apply();
}

bool MainControlSimple::askSaveChanges(bool quitting)
{
    // With nothing edited, the close or quit goes ahead without a prompt.
    if (!hasChanges())
        return true;
    const UnsavedChanges changes =
        unsavedChangesOf(m_accountControl, m_dialog->buttonApply, [this] { return applyChanges(); }, [this] {
            // Discarding resets the boxes to the shown configuration, so a later hasChanges finds
            // no edits left in them.
            m_dialog->display_status_popups_checkbox->setChecked(!m_shownConfig.m_disable_status_popups);
            m_dialog->tray_icon_animation_checkbox->setChecked(!m_shownConfig.m_disable_trayicon);
        });
    return settleUnsavedChanges(m_prompts, m_dialog, &staticMetaObject, quitting,
                                m_writeFailures.quiet, m_writeFailures.last, changes);
}

void MainControlSimple::changedSlot(int)
{
    // The int from QComboBox::activated is ignored; any activation marks the window as edited.
    changedSlot();
}

void MainControlSimple::changedSlot()
{
    m_dialog->buttonApply->setEnabled(true);
}

void MainControlSimple::changePassphraseSlot()
{
    openLoginDialog(m_loginDialog, m_prompts);
}

void MainControlSimple::changePassphrase()
{
    changeLoginPassphrase(m_loginDialog, m_prompts, m_dialog, &staticMetaObject);
}

void MainControlSimple::displayAboutBox()
{
    showAboutBox(m_prompts, m_dialog);
}

void MainControlSimple::triggerManualUpdate()
{
    requestManualUpdate(&staticMetaObject);
}

void MainControlSimple::saveProfileSlot()
{
    m_profiles.save(m_prompts, m_dialog);
}

void MainControlSimple::saveProfileAsSlot()
{
    m_profiles.saveAs(m_prompts, m_dialog);
}

void MainControlSimple::openProfileSlot()
{
    // A loaded profile goes through init, so it becomes the new baseline for hasChanges rather
    // than an edit.
    m_profiles.open(m_prompts, m_dialog, [this](const m_configuration& config) { init(config); });
}

}  // namespace gui

#include "guiwindows/moc_maincontrolsimple.cpp"
