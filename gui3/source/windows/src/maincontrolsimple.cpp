// The simple window controller: appearance options, Apply/OK/Cancel, the
// login passphrase change, the About box and the manual update request.
#include <guiwindows/maincontrolsimple.h>

#include <guiaccounts/accountcontrol.h>
#include <guishell/controllericon.h>

#include <guishell/filenames.h>
#include "loginpassphrase.h"

#include <configfilemanager/config_file_manager.h>
#include <guichannel/transformer_interface.h>
#include <guiforms/loginsettingsdialog.h>
#include <guiforms/maindialogsimple.h>
#include <orvteli/assert.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace gui {

namespace {

int showMessage(QWidget* parent, SimplePrompts::Kind kind, const QString& caption,
                const QString& text, const QStringList& buttons, int defaultButton,
                int escapeButton)
{
    QMessageBox box(kind == SimplePrompts::Critical ? QMessageBox::Critical
                                                    : QMessageBox::Information,
                    caption, text, QMessageBox::NoButton, parent);
    if (buttons.isEmpty()) {
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
        return 0;
    }
    QList<QAbstractButton*> made;
    for (const QString& label : buttons)
        made.append(box.addButton(label, QMessageBox::AcceptRole));
    if (defaultButton >= 0 && defaultButton < made.size())
        box.setDefaultButton(qobject_cast<QPushButton*>(made[defaultButton]));
    if (escapeButton >= 0 && escapeButton < made.size())
        box.setEscapeButton(made[escapeButton]);
    box.exec();
    return static_cast<int>(made.indexOf(box.clickedButton()));
}

} // namespace

SimplePrompts SimplePrompts::standard()
{
    SimplePrompts p;
    p.message = &showMessage;
    p.exec = [](QDialog* dialog) { return dialog->exec(); };
    p.openFileName = [](QWidget* parent, const QString& caption, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
    };
    p.saveFileName = [](QWidget* parent, const QString& caption, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, caption, QString(), filter);
    };
    p.exitProgram = [](int status) { endProgramNow(status); };
    p.quit = [] { QApplication::quit(); };
    return p;
}

MainControlSimple::MainControlSimple()
    : m_dialog(nullptr),
      m_loginDialog(nullptr),
      m_accountControl(nullptr),
      m_firstInit(true),
      m_prompts(SimplePrompts::standard())
{
}

MainControlSimple::~MainControlSimple()
{
    delete m_accountControl;
    m_accountControl = nullptr;
}

int MainControlSimple::message(SimplePrompts::Kind kind, const QString& caption,
                               const QString& text, const QStringList& buttons,
                               int defaultButton, int escapeButton)
{
    return m_prompts.message(m_dialog, kind, caption, text, buttons, defaultButton, escapeButton);
}

void MainControlSimple::setup(QWidget* form)
{
    m_dialog = qobject_cast<MainDialogSimple*>(form);
    ORVTELI_ASSERT(m_dialog);
    m_dialog->setWindowIcon(QIcon(controllerIcon()));
    m_loginDialog = new LoginSettingsDialog(m_dialog, nullptr, false);
    keepLoginDialogOpenOnOk(m_loginDialog);
    m_accountControl = new AccountControl();
    m_accountControl->setup(m_dialog);
    m_loginDialog->setWindowIcon(QIcon(controllerIcon()));

    connect(m_dialog->buttonCancel, &QPushButton::clicked, this, &MainControlSimple::cancelSlot);
    connect(m_dialog->buttonOk, &QPushButton::clicked, this, &MainControlSimple::okSlot);
    connect(m_dialog->buttonApply, &QPushButton::clicked, this, &MainControlSimple::applySlot);
    connect(m_loginDialog->buttonOk, &QPushButton::clicked, this,
            &MainControlSimple::changePassphrase);
    connect(m_dialog->buttonLoginSettings, &QPushButton::clicked, this,
            &MainControlSimple::changePassphraseSlot);
    connect(m_dialog->helpAboutAction, &QAction::triggered, this,
            &MainControlSimple::displayAboutBox);
    connect(m_dialog->manualUpdate, &QAction::triggered, this,
            &MainControlSimple::triggerManualUpdate);
}

void MainControlSimple::init(m_configuration config)
{
    ORVTELI_ASSERT(m_accountControl);
    m_accountControl->init(config);
    m_dialog->display_status_popups_checkbox->setChecked(!config.m_disable_status_popups);
    m_dialog->tray_icon_animation_checkbox->setChecked(!config.m_disable_trayicon);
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
    config.m_disable_status_popups = !m_dialog->display_status_popups_checkbox->isChecked();
    config.m_disable_trayicon = !m_dialog->tray_icon_animation_checkbox->isChecked();
}

void MainControlSimple::apply()
{
    applyChanges();
}

bool MainControlSimple::applyChanges()
{
    bool written = false;
    try {
        m_accountControl->apply();
        ConfigFileManager* cfm = ConfigFileManager::instance();
        // One lock over copy, check, assignment, flag and write: the
        // poller's reads must not slip in between.
        auto lock = cfm->lock();
        m_configuration config = cfm->copyConfiguration();
        gatherSettings(config);
        cfm->checkConfiguration(config);
        cfm->assignConfiguration(config);
        cfm->m_modified = 1;
        cfm->writeConfig();
        written = true;
    } catch (const std::exception& e) {
        reportWriteFailure(QString::fromStdString(e.what()));
    } catch (...) {
        reportWriteFailure(QStringLiteral("Unknown exception in apply."));
    }
    // Still enabled after a failure: the edits are in the window, not sent.
    m_dialog->buttonApply->setEnabled(!written);
    return written;
}

void MainControlSimple::reportWriteFailure(const QString& reason)
{
    message(SimplePrompts::Critical, tr("Error writing configuration"),
            tr("The configuration was not written: %1").arg(reason));
}

void MainControlSimple::show()
{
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
    m_dialog->close();
    m_prompts.quit();
}

void MainControlSimple::ok()
{
    // The window stays open when the write failed: closing would drop the
    // edits the user was just told were not sent.
    if (!applyChanges())
        return;
    m_dialog->close();
    m_prompts.quit();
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

bool MainControlSimple::askSaveChanges()
{
    if (!m_accountControl->hasChanges())
        return true;
    const int answer = message(SimplePrompts::Information, QStringLiteral("Quorlix Mail"),
                               tr("Do you want to save your changes?"),
                               QStringList{tr("&Save"), tr("&Discard")}, 1, -1);
    if (answer == 0)
        return applyChanges();
    m_accountControl->loadAccountSettings();
    return true;
}

void MainControlSimple::changedSlot(int)
{
    changedSlot();
}

void MainControlSimple::changedSlot()
{
    m_dialog->buttonApply->setEnabled(true);
}

void MainControlSimple::changePassphraseSlot()
{
    m_loginDialog->oldPass->setFocus();
    m_prompts.exec(m_loginDialog);
}

void MainControlSimple::changePassphrase()
{
    PassphraseChangeHooks hooks;
    hooks.texts = &staticMetaObject;
    hooks.inform = [this](const QString& caption, const QString& text, const QStringList& buttons,
                          int defaultButton, int escapeButton) {
        message(SimplePrompts::Information, caption, text, buttons, defaultButton, escapeButton);
    };
    hooks.exitProgram = [this](int status) { m_prompts.exitProgram(status); };
    changeLoginPassphrase(m_loginDialog, hooks);
}

void MainControlSimple::displayAboutBox()
{
    message(SimplePrompts::Information, QStringLiteral("About Quorlix Mail"),
            QString::fromLatin1(kAboutText));
}

void MainControlSimple::triggerManualUpdate()
{
    TransformerInterface* channel = TransformerInterface::instance();
    const int sent = channel ? channel->sendCommand(CMD_SOFTWARE_UPDATE, nullptr, 0, 1) : -1;
    if (sent < 0) {
        std::cerr << "Sending SUP command failed\n" << std::flush;
        m_prompts.exitProgram(1);
    }
}

void MainControlSimple::saveProfileSlot()
{
    if (m_profileFile.isEmpty())
        m_profileFile = m_prompts.saveFileName(m_dialog, tr("Choose a filename to save under"),
                                               tr("Profiles *.prfl"));
    if (m_profileFile.isEmpty())
        return;
    const std::optional<std::string> path = fileNameBytes(m_profileFile);
    if (!path) {
        refuseFileName(m_profileFile);
        m_profileFile.clear();
        return;
    }
    try {
        ConfigFileManager::instance()->exportProfile(*path);
    } catch (const std::runtime_error& e) {
        message(SimplePrompts::Critical, tr("Error"),
                tr("The profile was not saved: %1").arg(QString::fromStdString(e.what())));
    }
}

void MainControlSimple::saveProfileAsSlot()
{
    const QString file = m_prompts.saveFileName(m_dialog, tr("Choose a filename to save under"),
                                                tr("Profiles *.prfl"));
    if (file.isEmpty())
        return;
    m_profileFile = file;
    saveProfileSlot();
}

void MainControlSimple::openProfileSlot()
{
    const QString file = m_prompts.openFileName(m_dialog, tr("Choose a filename to open"),
                                                tr("Profiles *.prfl"));
    if (file.isEmpty())
        return;
    const std::optional<std::string> path = fileNameBytes(file);
    if (!path) {
        refuseFileName(file);
        return;
    }
    ConfigFileManager* cfm = ConfigFileManager::instance();
    int imported = 0;
    try {
        imported = cfm->importProfile(*path);
    } catch (const std::runtime_error&) {
        imported = 0;
    }
    if (imported)
        init(cfm->copyConfiguration());
    else
        message(SimplePrompts::Critical, tr("Error"), tr("There were errors reading this profile!"));
}

void MainControlSimple::refuseFileName(const QString& path)
{
    message(SimplePrompts::Critical, tr("Error"),
            tr("The file name \"%1\" cannot be passed on unchanged; nothing was done. Please "
               "choose a file with another name.")
                .arg(path));
}

}  // namespace gui

#include "guiwindows/moc_maincontrolsimple.cpp"
