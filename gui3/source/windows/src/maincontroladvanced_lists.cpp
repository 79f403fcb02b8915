// The expert window's server and protocol lists: row editing in the key
// server and protocol dialogs, and gathering the rows back into the
// configuration lists (with the warning about disabled SMTP ports).
#include <guiwindows/maincontroladvanced.h>

#include <guiutil/tableutils.h>

#include <guiforms/keyservereditdialog.h>
#include <guiforms/maindialogadvanced.h>
#include <guiforms/protportdialog.h>
#include <mavrosi/converters.h>
#include <mavrosi/validators.h>
#include <orvexcept/orvexcept.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QTreeWidget>

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace gui {

namespace {

const char* const kConfigurationCaption = "Quorlix Mail Configuration";

// The host as validateHostname makes it canonical; throws
// mavrosi::invalid_argument "'<host>' is not a valid hostname." also for a
// text the canonical form would change other than in letter case ("bad
// host" is no "badhost"): what the user typed is taken as it is or not at
// all.
QString checkedHost(const QString& host)
{
    const std::string typed = host.toStdString();
    std::string canonical;
    try {
        canonical = mavrosi::validateHostname(host.toLatin1().toStdString());
    } catch (const mavrosi::invalid_argument&) {
        canonical.clear();
    }
    const QString result = QString::fromStdString(canonical);
    if (canonical.empty() || result.compare(host, Qt::CaseInsensitive) != 0)
        throw mavrosi::invalid_argument("'" + typed + "' is not a valid hostname.");
    return result;
}

// A text beginning with "default" is port 0; otherwise the whole text
// (blanks around it allowed) as a number in 0..65535. Anything else throws
// mavrosi::invalid_argument "'<text>' must be within [0,65535]".
int checkedPort(const QString& text)
{
    if (text.startsWith(QLatin1String("default")))
        return 0;
    const std::string typed = text.toLatin1().toStdString();
    const std::string rangeError = "'" + typed + "' must be within [0,65535]";
    int value = 0;
    try {
        value = boost::lexical_cast<int>(text.trimmed().toLatin1().toStdString());
    } catch (const boost::bad_lexical_cast&) {
        // Not a whole number (empty, letters): reported like a value out of
        // range, so the dialog reopens as for any other bad port.
        throw mavrosi::invalid_argument(rangeError);
    }
    if (static_cast<unsigned>(value) > 65535u)
        throw mavrosi::invalid_argument(rangeError);
    return value;
}

int atoiText(const QString& text)
{
    return std::atoi(text.toLatin1().constData());
}

const char* authMethodText(int code)
{
    switch (code) {
    case 1: return "PLAIN\n";
    case 3: return "CRAM-MD5\n";
    case 4: return "DIGEST-MD5\n";
    default: return "LOGIN\n";
    }
}

} // namespace

bool MainControlAdvanced::runKeyServerDialog()
{
    const int result = m_prompts.exec(m_keyServerDialog);
    if (result == QDialog::Rejected) {
        // A cancelled entry leaves nothing behind for the next one.
        m_keyServerDialog->specialKSProxy->clear();
        m_keyServerDialog->specialPort->clear();
    }
    return result == QDialog::Accepted;
}

std::optional<HostPort> MainControlAdvanced::runServerDialogUntilValid()
{
    // A refused entry reopens the dialog with what was typed, the refused
    // field focused, to be corrected rather than typed again.
    while (runKeyServerDialog()) {
        QLineEdit* field = m_keyServerDialog->specialKSProxy;
        try {
            HostPort entry;
            entry.host = checkedHost(field->text()).toStdString();
            field = m_keyServerDialog->specialPort;
            entry.port = checkedPort(field->text());
            return entry;
        } catch (const mavrosi::invalid_argument& e) {
            const QString name = field == m_keyServerDialog->specialPort ? tr("Port") : tr("Host");
            message(Prompts::Icon::Information, QString::fromLatin1(kConfigurationCaption),
                    tr("%1: %2").arg(name, QString::fromStdString(e.what())));
            field->setFocus();
            field->selectAll();
        }
    }
    return std::nullopt;
}

void MainControlAdvanced::addKeyserverEntry()
{
    m_keyServerDialog->specialKSProxy->clear();
    m_keyServerDialog->specialPort->clear();
    if (const std::optional<HostPort> entry = runServerDialogUntilValid())
        addServerRow(m_dialog->keyServerContainer, *entry);
}

void MainControlAdvanced::editKeyserverEntry()
{
    const QList<QTreeWidgetItem*> selected = m_dialog->keyServerContainer->selectedItems();
    if (selected.isEmpty())
        return;
    QTreeWidgetItem* row = selected.first();

    m_keyServerDialog->specialPort->setText(row->text(1));
    m_keyServerDialog->specialKSProxy->setText(row->text(0));
    if (const std::optional<HostPort> entry = runServerDialogUntilValid()) {
        row->setText(0, QString::fromStdString(entry->host));
        row->setText(1, entry->port == 0 ? tr("default")
                                         : QString::fromStdString(intToString(entry->port)));
    }
}

void MainControlAdvanced::deleteKeyserverEntry()
{
    deleteSelectedItem(m_dialog->keyServerContainer);
}

void MainControlAdvanced::gatherServerList(m_configuration& out)
{
    HostPortVector list;
    QTreeWidget* view = m_dialog->keyServerContainer;
    for (int i = 0; i < view->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = view->topLevelItem(i);
        HostPort entry;
        entry.host = row->text(0).toLatin1().toStdString();
        const QString port = row->text(1);
        entry.port = port.startsWith(QLatin1String("default")) ? 0 : atoiText(port);
        list.push_back(entry);
    }
    out.m_proxy_vector = list;
}

std::optional<int> MainControlAdvanced::runProtocolDialogUntilValid()
{
    // The list takes no port the configuration cannot store: refused at the
    // dialog's OK, naming the text as the user typed it, with the dialog
    // reopened as it was, the port selected.
    while (m_prompts.exec(m_protPortDialog) == QDialog::Accepted) {
        QLineEdit* port = m_protPortDialog->port;
        try {
            return mavrosi::validatePort(port->text().toStdString());
        } catch (const mavrosi::invalid_argument& e) {
            // An empty field is named as such, not as the quotes of a text.
            const QString why = port->text().trimmed().isEmpty()
                                    ? tr("no port number was typed [1, 65535].")
                                    : QString::fromStdString(e.what());
            message(Prompts::Icon::Information, QString::fromLatin1(kConfigurationCaption),
                    tr("%1: %2").arg(tr("Port"), why));
            port->setFocus();
            port->selectAll();
        }
    }
    return std::nullopt;
}

void MainControlAdvanced::addProtocolEntry()
{
    const std::optional<int> port = runProtocolDialogUntilValid();
    if (!port)
        return;
    try {
        addProtocolRow(m_dialog->activeProtocols, m_protPortDialog->prot->currentText(), *port,
                       m_protPortDialog->active->isChecked());
    } catch (const std::runtime_error& e) {
        message(Prompts::Icon::Information, tr("Quorlix Mail Configuration"),
                QString::fromStdString(e.what()));
    }
}

void MainControlAdvanced::editProtocolEntry()
{
    QTreeWidgetItem* row = m_dialog->activeProtocols->currentItem();
    if (!row)
        return;
    try {
        m_protPortDialog->port->setText(row->text(2));
        // The row may spell its protocol otherwise than the dialog's items
        // ("POP3S" for "SPOP3"): choose the item by protocol, not by text, and
        // leave no item chosen for one the dialog does not offer.
        QComboBox* prot = m_protPortDialog->prot;
        const int rowProtocol = mavrosi::protocolId(row->text(1).toLatin1().toStdString());
        int shown = -1;
        for (int i = 0; i < prot->count() && rowProtocol != 0; ++i) {
            if (mavrosi::protocolId(prot->itemText(i).toLatin1().toStdString()) == rowProtocol) {
                shown = i;
                break;
            }
        }
        prot->setCurrentIndex(shown);
        m_protPortDialog->active->setChecked(row->checkState(0) == Qt::Checked);
        const std::optional<int> port = runProtocolDialogUntilValid();
        const int chosen = prot->currentIndex();
        // The dialog keeps its fields for the next Add, which needs a protocol.
        if (chosen < 0)
            prot->setCurrentIndex(0);
        if (!port)
            return;
        // The row keeps its own text unless another protocol was chosen.
        if (chosen != shown && chosen >= 0)
            row->setText(1, prot->currentText());
        row->setText(2, QString::fromStdString(intToString(*port)));
        row->setCheckState(0, m_protPortDialog->active->isChecked() ? Qt::Checked : Qt::Unchecked);
    } catch (const std::runtime_error& e) {
        message(Prompts::Icon::Information, tr("Quorlix Mail Configuration"),
                QString::fromStdString(e.what()));
    }
}

void MainControlAdvanced::deleteProtocolEntry()
{
    deleteCurrentItem(m_dialog->activeProtocols);
}

void MainControlAdvanced::gatherProtocolList(m_configuration& out)
{
    QString warning;
    collectProtocolList(out, warning);
    if (!warning.isEmpty())
        showSmtpWarning(warning);
}

void MainControlAdvanced::collectProtocolList(m_configuration& out, QString& smtpWarning)
{
    ProtPortVector protocols;
    PortVector activePorts;
    QTreeWidget* view = m_dialog->activeProtocols;
    for (int i = 0; i < view->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* row = view->topLevelItem(i);
        ProtocolPort entry;
        entry.protocol = mavrosi::protocolId(row->text(1).toLatin1().toStdString());
        entry.port = atoiText(row->text(2));
        // A row shown for an active port without a protocol entry stands for
        // the port alone: it adds no "unknown" entry to the protocols.
        if (!isPortOnlyRow(row))
            protocols.push_back(entry);
        if (row->checkState(0) == Qt::Checked &&
            std::find(activePorts.begin(), activePorts.end(), entry.port) == activePorts.end())
            activePorts.push_back(entry.port);
    }

    // Compare with the lists as they were before this gathering: an SMTP
    // port that was active and is no longer leaves the mail clients' SMTP
    // authentication on it unprotected.
    std::string lines;
    for (int port : out.m_protport_vector) {
        for (const ProtocolPort& entry : out.m_protocols) {
            if (entry.port != port)
                continue;
            if (mavrosi::protocolName(entry.protocol, false).find("SMTP") == std::string::npos)
                continue;
            if (std::find(activePorts.begin(), activePorts.end(), entry.port) != activePorts.end())
                continue;
            for (const HostPortAuth& auth : out.m_smtp_server_auth_vector) {
                if (auth.port != entry.port)
                    continue;
                lines += "Host: " + auth.host + "\tPort: " + intToString(auth.port) +
                         "\tAuth Method: " + authMethodText(auth.auth);
            }
        }
    }
    if (!lines.empty())
        smtpWarning += QString::fromLatin1(lines.c_str());

    out.m_protport_vector = activePorts;
    out.m_protocols = protocols;
}

void MainControlAdvanced::showSmtpWarning(const QString& lines)
{
    message(Prompts::Icon::Information, tr("Disabled SMTP Port"),
            QStringLiteral("You have disabled at least one SMTP-port. In order to have \n"
                           "secure authentification with your mail servers, please\n"
                           "re-configure the sending options (SMTP) in your mail clients\n"
                           "to use the following authentification methods:\n\n") +
                lines);
}

} // namespace gui
