// The expert window's action slots: the key database chooser, skins, the
// show-revoked toggle, the primary account, the passphrase change, the About
// box, the timeout sliders, the report and update check boxes, the manual
// update, the profile slots, the window's showing and hiding, OK, Cancel
// and Apply, and the slots that mark an edit.
#include <guiwindows/maincontroladvanced.h>

#include <guiaccounts/accountcontroladvanced.h>
#include <guishell/guiconfig.h>

#include <guishell/filenames.h>
#include "mainwindowsteps.h"

#include <guishell/enginewait.h>

#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/skindialog.h>
#include <orvteli/assert.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

namespace gui {

void MainControlAdvanced::changeDBFilePriv()
{
    const QString file =
        m_prompts.openFile(m_dialog, QString(), tr("Choose new file for private database"),
                           QString(), QStringLiteral("Database files (*.db)"));
    if (!file.isEmpty())
        m_dialog->privateKeyringFile->setText(file);
}

void MainControlAdvanced::setupSkinArea()
{
    m_skinDialog->skinContainer->clear();
    for (const std::string& name : m_skinManager.skinNames())
        m_skinDialog->skinContainer->addItem(QString::fromStdString(name));
}

void MainControlAdvanced::setSkin()
{
    const QListWidgetItem* current = m_skinDialog->skinContainer->currentItem();
    const QString name = current ? current->text() : QString();
    if (!name.isEmpty())
        m_skinManager.setSkin(name.toStdString());
}

void MainControlAdvanced::setSkinDirectory()
{
    const QString folder = m_prompts.existingDirectory(m_skinDialog->directory->text());
    if (folder.isEmpty())
        return;
    if (m_skinManager.setDirectory(folder.toStdString())) {
        m_skinDialog->directory->setText(folder);
        setupSkinArea();
    }
}

void MainControlAdvanced::setShowRevoked()
{
    const int on = m_dialog->viewDisplay_revoked_AddressesAction->isChecked() ? 1 : 0;
    m_accountControl->setShowRevoked(on);
    GuiConfig* cfg = GuiConfig::instance();
    ORVTELI_ASSERT(cfg);
    cfg->m_showRevoked = on;
}

void MainControlAdvanced::setAsPrimarySlot()
{
    QListWidget* list = m_dialog->addresses;
    const QListWidgetItem* current = list->currentItem();
    const QString address = current ? current->text() : QString();
    if (address.isEmpty()) {
        message(Prompts::Icon::Information, tr("No account selected"),
                tr("Please select an account!"));
        return;
    }

    // Written as the account area writes a primary account it chooses
    // itself, and told alike when it is not; it comes after any such choice
    // not written yet. Not written, it stays the window's: shown as the
    // primary account, and sent by Apply.
    bool shown = false;
    try {
        shown = m_accountControl->choosePrimary(address);
    } catch (const std::exception& e) {
        // An exception must not leave a slot: the toolkit cannot pass it on.
        reportWriteFailure(e);
        return;
    }
    if (shown && !list->selectedItems().isEmpty())
        m_dialog->paramBox->setTitle(address + tr(" (Primary Account)"));
}

void MainControlAdvanced::changePassphraseSlot()
{
    openLoginDialog(m_loginDialog, m_prompts);
}

void MainControlAdvanced::changePassphrase()
{
    changeLoginPassphrase(m_loginDialog, m_prompts, m_dialog, &staticMetaObject);
}

void MainControlAdvanced::displayAboutBox()
{
    showAboutBox(m_prompts, m_dialog);
}

void MainControlAdvanced::cache_timeoutSlot(int position)
{
    if (m_timeouts.setting)
        return;
    const auto p = static_cast<std::uint32_t>(position);
    m_timeouts.cacheSeconds = p * p * p * p;
    m_dialog->cacheTimeoutLabel->setText(formatCacheTimeout(m_timeouts.cacheSeconds));
}

void MainControlAdvanced::cache_defaultSlot()
{
    // The engine's own default, which lies between two slider positions.
    const std::uint32_t seconds = m_configuration().m_key_cache_expiry;
    if (seconds == m_timeouts.cacheSeconds)
        return;
    showCacheSeconds(seconds);
    changedSlot();
}

void MainControlAdvanced::network_timeoutSlot(int position)
{
    if (m_timeouts.setting)
        return;
    m_timeouts.networkSeconds = networkSecondsAt(position);
    m_dialog->networkTimeoutLabel->setText(formatNetworkTimeout(m_timeouts.networkSeconds));
}

void MainControlAdvanced::network_timeout_defaultSlot()
{
    const int seconds = m_configuration().m_network_timeout;
    if (seconds == m_timeouts.networkSeconds)
        return;
    showNetworkSeconds(seconds);
    changedSlot();
}

void MainControlAdvanced::incoming_report_stateSlot()
{
    m_dialog->incoming_report_state->setEnabled(m_dialog->incoming_report_Checkbox->isChecked());
}

void MainControlAdvanced::outgoing_report_stateSlot()
{
    m_dialog->outgoing_report_state->setEnabled(m_dialog->outgoing_report_Checkbox->isChecked());
}

void MainControlAdvanced::incoming_report_capabilitiesSlot()
{
    m_dialog->incoming_report_Capability_Combo->setEnabled(
        m_dialog->incoming_report_Capability_checkbox->isChecked());
}

void MainControlAdvanced::supSlot()
{
    m_dialog->sup_Combo->setEnabled(m_dialog->sup_Checkbox->isChecked());
}

void MainControlAdvanced::chainSlot()
{
    m_dialog->chaindepth_Combo->setEnabled(m_dialog->chaincheck_Checkbox->isChecked());
}

void MainControlAdvanced::default_reportSlot()
{
    MainDialogAdvanced* d = m_dialog;
    d->incoming_report_state->setEnabled(true);
    d->outgoing_report_state->setEnabled(true);
    d->incoming_report_Checkbox->setChecked(true);
    d->outgoing_report_Checkbox->setChecked(true);
    d->incoming_report_state->setCurrentIndex(0);
    d->outgoing_report_state->setCurrentIndex(0);
    d->detailedReport->setChecked(false);
}

void MainControlAdvanced::triggerManualUpdate()
{
    requestManualUpdate(&staticMetaObject);
}

void MainControlAdvanced::saveProfileSlot()
{
    m_profiles.save(m_prompts, m_dialog);
}

void MainControlAdvanced::saveProfileAsSlot()
{
    m_profiles.saveAs(m_prompts, m_dialog);
}

void MainControlAdvanced::openProfileSlot()
{
    m_profiles.open(m_prompts, m_dialog, [this](const m_configuration& config) { init(config); });
}

void MainControlAdvanced::addIncomingVPT() {}
void MainControlAdvanced::deleteIncomingVPT() {}
void MainControlAdvanced::addOutgoingVPT() {}
void MainControlAdvanced::deleteOutgoingVPT() {}
void MainControlAdvanced::addGatewayEntry() {}
void MainControlAdvanced::editGatewayEntry() {}
void MainControlAdvanced::deleteGatewayEntry() {}

bool MainControlAdvanced::askSaveChanges(bool quitting)
{
    if (!m_accountControl->hasChanges() && !hasChanges())
        return true;
    // Discarding shows the controls as they were filled: nothing of the
    // edits stays where the next Apply would send it.
    const UnsavedChanges changes =
        unsavedChangesOf(m_accountControl, m_dialog->buttonApply, [this] { return applyChanges(); },
                         [this] { showConfiguration(m_shown.record); });
    return settleUnsavedChanges(m_prompts, m_dialog, &staticMetaObject, quitting,
                                m_writeFailures.quiet, m_writeFailures.last, changes);
}

int MainControlAdvanced::showRevoked()
{
    return m_accountControl ? m_accountControl->showRevoked() : 0;
}

void MainControlAdvanced::show()
{
    m_active = 1;
    m_accountControl->show();
    m_accountControl->loadAccountSettings();
    m_dialog->show();
}

int MainControlAdvanced::isActive()
{
    return m_active;
}

void MainControlAdvanced::hide()
{
    m_active = 0;
    m_accountControl->hide();
    m_dialog->hide();
}

void MainControlAdvanced::okSlot()
{
    // The window stays open when the write failed: closing would drop the
    // edits the user was just told were not sent.
    if (!applyChanges())
        return;
    emit OK();
    m_prompts.quit();
}

void MainControlAdvanced::cancelSlot()
{
    if (!askSaveChanges(true))
        return;
    emit CANCEL();
    m_prompts.quit();
}

void MainControlAdvanced::applySlot()
{
    apply();
}

void MainControlAdvanced::changedSlot()
{
    m_dialog->buttonApply->setEnabled(true);
}

void MainControlAdvanced::changedSlot(int)
{
    m_dialog->buttonApply->setEnabled(true);
}

void MainControlAdvanced::changedSlot(const QString&)
{
    m_dialog->buttonApply->setEnabled(true);
}

void MainControlAdvanced::changedSlot(QTreeWidgetItem*)
{
    m_dialog->buttonApply->setEnabled(true);
}

} // namespace gui
