// The expert window controller's list dialogs: the key server list, the
// protocol list and the warning of a disabled SMTP port.
#include "maincontroladvanced_fixture.h"

using namespace advanced_control_test;

namespace {

// --- server list -------------------------------------------------------------

TEST_F(MainControlAdvancedTest, AddServerChecksHostAndPort)
{
    // Starts from the two key servers read from the engine text.
    initFromManager();
    // Builds one dialog step that types the host and port and presses OK.
    auto fill = [](const char* host, const char* port) {
        return [host, port](QDialog* d) {
            auto* dialog = static_cast<KeyServerEditDialog*>(d);
            dialog->specialKSProxy->setText(host);
            dialog->specialPort->setText(port);
            return static_cast<int>(QDialog::Accepted);
        };
    };
    // The row's host and port, or the error said.
    struct Case { const char* host; const char* port; const char* rowHost; const char* rowPort; const char* error; };
    // The cases run in order against one growing list: "0" and "defaults" both show as "default",
    // " 25 " is trimmed, and the four accepted cases take the list from 2 to 6 rows.
    const Case cases[] = {
        {"a.example.com", "0", "a.example.com", "default", nullptr},
        {"b.example.com", "defaults", "b.example.com", "default", nullptr},
        {"c.example.com", "65535", "c.example.com", "65535", nullptr},
        {"d.example.com", " 25 ", "d.example.com", "25", nullptr},
        {"e.example.com", "65536", nullptr, nullptr, "Port: '65536' must be within [0,65535]"},
        {"f.example.com", "-1", nullptr, nullptr, "Port: '-1' must be within [0,65535]"},
        {"g.example.com", "abc", nullptr, nullptr, "Port: 'abc' must be within [0,65535]"},
        {"a..b", "25", nullptr, nullptr, "Host: 'a..b' is not a valid hostname."},
        {"bad host", "25", nullptr, nullptr, "Host: 'bad host' is not a valid hostname."},
    };
    QTreeWidget* list = m_window->keyServerContainer;
    for (const Case& c : cases) {
        m_messages.clear();
        m_execs = 0;
        const int rows = list->topLevelItemCount();
        QString reopenedWith;
        // A reopened dialog is looked at, then rejected.
        m_dialogScript = {fill(c.host, c.port), [&reopenedWith](QDialog* d) {
                              auto* dialog = static_cast<KeyServerEditDialog*>(d);
                              reopenedWith = dialog->specialKSProxy->text() + ":" +
                                             dialog->specialPort->text();
                              return static_cast<int>(QDialog::Rejected);
                          }};
        m_window->buttonAddProxy->click();
        if (c.error) {
            ASSERT_EQ(m_messages.size(), 1u) << c.host;
            EXPECT_EQ(m_messages[0].caption, "Quorlix Mail Configuration");
            EXPECT_EQ(m_messages[0].text, c.error);
            // The first exec takes the typed values and the second is the reopened dialog.
            EXPECT_EQ(m_execs, 2) << "the dialog reopens";
            // With what was typed, to be corrected.
            EXPECT_EQ(reopenedWith, QString(c.host) + ":" + c.port);
            EXPECT_EQ(list->topLevelItemCount(), rows);
        } else {
            EXPECT_TRUE(m_messages.empty()) << c.host;
            ASSERT_EQ(list->topLevelItemCount(), rows + 1);
            EXPECT_EQ(list->topLevelItem(rows)->text(0), c.rowHost);
            EXPECT_EQ(list->topLevelItem(rows)->text(1), c.rowPort);
        }
    }
    // A rejected dialog leaves nothing behind for the next one.
    auto* dialog = m_window->findChild<KeyServerEditDialog*>();
    // The last case was rejected, and the next open still starts with an empty host.
    EXPECT_TRUE(dialog->specialKSProxy->text().isEmpty());

    // Duplicates are kept and gathered alike.
    m_dialogScript = {fill("a.example.com", "0")};
    m_window->buttonAddProxy->click();
    m_configuration out = ConfigFileManager::instance()->copyConfiguration();
    m_control->gatherSettings(out);
    // There are 2 read rows plus 4 accepted plus this duplicate, 7 in all; index 2 is
    // a.example.com stored with port 0 for "default", index 4 is c.example.com with 65535 and
    // index 6 is the duplicate.
    ASSERT_EQ(out.m_proxy_vector.size(), 7u);
    EXPECT_EQ(out.m_proxy_vector[2].host, "a.example.com");
    EXPECT_EQ(out.m_proxy_vector[2].port, 0);
    EXPECT_EQ(out.m_proxy_vector[6].host, "a.example.com");
    EXPECT_EQ(out.m_proxy_vector[4].port, 65535);
}

TEST_F(MainControlAdvancedTest, EditServerRowReopensWithTheRefusedTextOnError)
{
    initFromManager();
    QTreeWidget* list = m_window->keyServerContainer;
    list->topLevelItem(1)->setSelected(true);
    QStringList seen;
    // The first step sees row 1 and types 70000, which is refused; the reopened dialog still shows
    // 70000, and the second step types 0, which is accepted and shown as "default".
    m_dialogScript = {
        [&](QDialog* d) {
            auto* dialog = static_cast<KeyServerEditDialog*>(d);
            seen << dialog->specialKSProxy->text() + ":" + dialog->specialPort->text();
            dialog->specialPort->setText("70000");
            return static_cast<int>(QDialog::Accepted);
        },
        [&](QDialog* d) {
            auto* dialog = static_cast<KeyServerEditDialog*>(d);
            seen << dialog->specialKSProxy->text() + ":" + dialog->specialPort->text();
            dialog->specialPort->setText("0");
            return static_cast<int>(QDialog::Accepted);
        }};
    m_window->buttonEditProxy->click();
    // Reopened with the refused text, to be corrected.
    EXPECT_EQ(seen, (QStringList{"pgp.example.org:11371", "pgp.example.org:70000"}));
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(list->topLevelItem(1)->text(1), "default");

    // Deleting the selected row leaves 1 of the 2 rows.
    m_window->buttonDeleteProxy->click();
    EXPECT_EQ(list->topLevelItemCount(), 1);
}

// --- protocol list and the SMTP warning -------------------------------------

TEST_F(MainControlAdvancedTest, ProtocolRowsAddEditAndGather)
{
    initFromManager();
    auto add = [](const char* prot, int port, bool active) {
        return [=](QDialog* d) {
            auto* dialog = static_cast<ProtPortDialog*>(d);
            dialog->prot->setCurrentText(prot);
            dialog->port->setText(QString::number(port));
            dialog->active->setChecked(active);
            return static_cast<int>(QDialog::Accepted);
        };
    };
    QTreeWidget* list = m_window->activeProtocols;
    // The list then holds 3 + 1 = 4 rows.
    m_dialogScript = {add("ssmtp", 465, true)};  // differs in case from "SSMTP": allowed
    m_window->buttonAddProtocol->click();
    EXPECT_TRUE(m_messages.empty());
    m_dialogScript = {add("ssmtp", 465, false)};
    m_window->buttonAddProtocol->click();
    // Same protocol and port, only inactive: still refused as a duplicate, and the row count stays
    // at 4.
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].text, "Entry already inserted.");
    ASSERT_EQ(list->topLevelItemCount(), 4);

    // Editing shows the row and writes the dialog back.
    list->setCurrentItem(list->topLevelItem(1));
    // Row 1 is POP3 on 110 and active, as read from the engine text.
    m_dialogScript = {[](QDialog* d) {
        auto* dialog = static_cast<ProtPortDialog*>(d);
        EXPECT_EQ(dialog->prot->currentText(), "POP3");
        EXPECT_EQ(dialog->port->text(), "110");
        EXPECT_TRUE(dialog->active->isChecked());
        dialog->prot->setCurrentText("IMAP");
        dialog->port->setText("143");
        dialog->active->setChecked(false);
        return static_cast<int>(QDialog::Accepted);
    }};
    m_window->buttonEditProtocol->click();

    m_configuration out = ConfigFileManager::instance()->copyConfiguration();
    m_control->gatherSettings(out);
    // Row 1 now gathers as protocol 3 on 143, and the added ssmtp row as 4 on 465.
    ASSERT_EQ(out.m_protocols.size(), 4u);
    EXPECT_EQ(out.m_protocols[1].protocol, 3);
    EXPECT_EQ(out.m_protocols[1].port, 143);
    EXPECT_EQ(out.m_protocols[3].protocol, 4);
    EXPECT_EQ(out.m_protocols[3].port, 465);
    // Active rows are SMTP 25, SSMTP 465 and ssmtp 465, while row 1 is now off, so 465 appears
    // once.
    EXPECT_EQ(out.m_protport_vector, (PortVector{25, 465}));  // each active port once

    list->setCurrentItem(list->topLevelItem(0));
    // Deletes the current row, taking 4 rows to 3.
    m_window->buttonDeleteProtocol->click();
    EXPECT_EQ(list->topLevelItemCount(), 3);
}

// A port the configuration cannot store is refused at the dialog's OK, in
// adding and in editing, naming what the user typed (letters and an empty
// field included, never a number the field made up): the dialog reopens
// with what was typed, and the list takes the corrected entry only.
TEST_F(MainControlAdvancedTest, ProtocolPortOutsideOneTo65535IsRefusedAtOk)
{
    initFromManager();
    QTreeWidget* list = m_window->activeProtocols;
    // Row 1 is POP3; columns 1 and 2 hold protocol and port, and its text must survive every
    // refused edit.
    QTreeWidgetItem* edited = list->topLevelItem(1);
    const QString editedText = edited->text(1) + ":" + edited->text(2);
    // Builds a step that sets IMAP and types the given port text.
    auto enter = [](const QString& port) {
        return [=](QDialog* d) {
            auto* dialog = static_cast<ProtPortDialog*>(d);
            dialog->prot->setCurrentText("IMAP");
            dialog->port->setText(port);
            return static_cast<int>(QDialog::Accepted);
        };
    };
    // Each refused text and the exact message it gets; an empty field has its own wording.
    const struct {
        const char* typed;
        const char* told;
    } refused[] = {
        {"0", "Port: '0' is not a valid portnumber [1, 65535]."},
        {"65536", "Port: '65536' is not a valid portnumber [1, 65535]."},
        {"abc", "Port: 'abc' is not a valid portnumber [1, 65535]."},
        {"25x", "Port: '25x' is not a valid portnumber [1, 65535]."},
        {"", "Port: no port number was typed [1, 65535]."},
    };
    for (const auto& bad : refused) {
        // Every bad text is tried once by adding and once by editing row 1.
        for (bool editing : {false, true}) {
            SCOPED_TRACE(testing::Message() << "'" << bad.typed << (editing ? "' edit" : "' add"));
            m_messages.clear();
            m_execs = 0;
            const int rows = list->topLevelItemCount();
            // Starts as "-" so that a dialog that never reopened is not taken for one reopened
            // with an empty field.
            QString reopenedWith = "-";
            QString reopenedProtocol;
            m_dialogScript = {enter(bad.typed), [&](QDialog* d) {
                                  auto* dialog = static_cast<ProtPortDialog*>(d);
                                  reopenedWith = dialog->port->text();
                                  reopenedProtocol = dialog->prot->currentText();
                                  return static_cast<int>(QDialog::Rejected);
                              }};
            if (editing) {
                list->setCurrentItem(edited);
                m_window->buttonEditProtocol->click();
            } else {
                m_window->buttonAddProtocol->click();
            }
            ASSERT_EQ(m_messages.size(), 1u);
            EXPECT_EQ(m_messages[0].caption, "Quorlix Mail Configuration");
            EXPECT_EQ(m_messages[0].text, bad.told);
            EXPECT_EQ(m_execs, 2) << "the dialog reopens";
            EXPECT_EQ(reopenedWith, bad.typed);
            EXPECT_EQ(reopenedProtocol, "IMAP");
            // Neither a refused add nor a refused edit changes the list.
            EXPECT_EQ(list->topLevelItemCount(), rows);
            EXPECT_EQ(edited->text(1) + ":" + edited->text(2), editedText);
        }
    }

    // Corrected after the refusal: the row is added with the valid port.
    m_messages.clear();
    const int rows = list->topLevelItemCount();
    // 0 is refused with one message, the dialog reopens, and 65535 is then accepted as a new row
    // at the end.
    m_dialogScript = {enter("0"), enter("65535")};
    m_window->buttonAddProtocol->click();
    ASSERT_EQ(m_messages.size(), 1u);
    ASSERT_EQ(list->topLevelItemCount(), rows + 1);
    EXPECT_EQ(list->topLevelItem(rows)->text(1), "IMAP");
    EXPECT_EQ(list->topLevelItem(rows)->text(2), "65535");
}

TEST_F(MainControlAdvancedTest, DisabledSmtpPortWarnsWithAuthenticationEntries)
{
    initFromManager();
    QTreeWidget* list = m_window->activeProtocols;
    const QString intro =
        "You have disabled at least one SMTP-port. In order to have \nsecure authentification "
        "with your mail servers, please\nre-configure the sending options (SMTP) in your mail "
        "clients\nto use the following authentification methods:\n\n";

    // Switching off POP3 warns about nothing.
    list->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    // Only the active states are gathered here; POP3 on 110 being off brings no message.
    m_configuration out = ConfigFileManager::instance()->copyConfiguration();
    m_control->gatherProtocolList(out);
    EXPECT_TRUE(m_messages.empty());

    // Switching off SMTP on 25 lists the authentication entry on 25.
    list->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    out = ConfigFileManager::instance()->copyConfiguration();
    // With row 0 (SMTP 25) off as well, only the entry on port 25 is listed, its method shown in
    // upper case, and 465 alone stays active.
    m_control->gatherProtocolList(out);
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].caption, "Disabled SMTP Port");
    EXPECT_EQ(m_messages[0].text,
              intro + "Host: mail.example.com\tPort: 25\tAuth Method: CRAM-MD5\n");
    EXPECT_EQ(out.m_protport_vector, (PortVector{465}));

    // Once applied, the same lists warn no more.
    m_control->apply();
    m_messages.clear();
    out = ConfigFileManager::instance()->copyConfiguration();
    m_control->gatherProtocolList(out);
    EXPECT_TRUE(m_messages.empty());
}

TEST_F(MainControlAdvancedTest, SmtpWarningListsEntriesOncePerMatchingPair)
{
    m_configuration config = ConfigFileManager::instance()->copyConfiguration();
    // Two protocol entries share port 465 and only 465 is active.
    config.m_protocols = {{1, 465}, {4, 465}};
    config.m_protport_vector = {465};
    initFromManager();
    m_control->init(config);
    // The emptied list leaves no port active, so 465 counts as disabled.
    m_window->activeProtocols->clear();
    m_control->gatherProtocolList(config);
    ASSERT_EQ(m_messages.size(), 1u);
    const QString line = "Host: relay.example.com\tPort: 465\tAuth Method: PLAIN\n";
    // The relay entry on 465 matches both protocol entries and so appears twice, once per matching
    // pair.
    EXPECT_TRUE(m_messages[0].text.endsWith(line + line)) << m_messages[0].text.toStdString();
}

} // namespace
