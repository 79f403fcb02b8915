// File names with letters outside Latin-1 reach the engine and the profile
// files unchanged, in the file system's encoding; a name that encoding
// cannot carry is refused with a message instead of being sent damaged.
#include <gui_test_support/account_test_support.h>

#include <guiaccounts/accountcontrol.h>
#include <guishell/guiconfig.h>
#include <guiwindows/maincontroladvanced.h>

#include <guiforms/maindialogadvanced.h>
#include <guiforms/maindialogsimple.h>

#include <QDir>
#include <QLineEdit>
#include <QFile>
#include <QListWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace {

const QString kCyrillicKey = QString::fromUtf8("/home/ольга/ключи/мой.txt");
const std::string kCyrillicKeyBytes = "/home/ольга/ключи/мой.txt";  // UTF-8, as written here
// A lone surrogate: no encoding of a file name can carry it.
const QString kBroken = QStringLiteral("/keys/") + QChar(0xD800) + QStringLiteral(".txt");

class AccountFileNameTest
    : public account_test::ControlFixture<MainDialogSimple, gui::AccountControl> {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        loadEngineConfig();
        listAccounts({{"CK", "a.x"}});
        control->init(ConfigFileManager::instance()->copyConfiguration());
        form->addresses->setCurrentRow(0);
    }
    void TearDown() override
    {
        GuiConfig::destroyInstance();
        ControlFixture::TearDown();
    }
};

TEST_F(AccountFileNameTest, ImportAndExportSendThePathInTheFileSystemsEncoding)
{
    GuiConfig* cfg = GuiConfig::instance();
    dialogs.openPath = kCyrillicKey;
    control->importKey();
    ASSERT_EQ(sent(CMD_IMPORT_ACCOUNT).size(), 1u);
    EXPECT_EQ(sent(CMD_IMPORT_ACCOUNT)[0].name, kCyrillicKeyBytes);
    EXPECT_EQ(cfg->m_lastImportPath, kCyrillicKeyBytes);

    dialogs.savePath = kCyrillicKey;
    control->exportKey();
    ASSERT_EQ(sent(CMD_EXPORT_ACCOUNT).size(), 1u);
    EXPECT_EQ(sent(CMD_EXPORT_ACCOUNT)[0].name, "a.x " + kCyrillicKeyBytes);

    // The next dialogs start where the last ones ended, letters intact.
    control->importKey();
    EXPECT_EQ(dialogs.lastStartPath, kCyrillicKey);
    control->exportKey();
    EXPECT_EQ(dialogs.lastStartPath, kCyrillicKey);
    EXPECT_TRUE(dialogs.shown.empty());
}

TEST_F(AccountFileNameTest, NameTheEncodingCannotCarryIsRefused)
{
    GuiConfig* cfg = GuiConfig::instance();
    cfg->m_lastImportPath = "/start";
    dialogs.openPath = kBroken;
    control->importKey();
    dialogs.savePath = kBroken;
    control->exportKey();

    EXPECT_TRUE(sent(CMD_IMPORT_ACCOUNT).empty());
    EXPECT_TRUE(sent(CMD_EXPORT_ACCOUNT).empty());
    EXPECT_EQ(cfg->m_lastImportPath, "/start");
    ASSERT_EQ(dialogs.shown.size(), 2u);
    for (const auto& shown : dialogs.shown)
        EXPECT_TRUE(shown.text.startsWith("The file name \"")) << shown.text.toStdString();
}

// Profiles in the expert window: saved under a Cyrillic name and read back
// from it; a name that cannot be carried writes nothing and says so.
TEST_F(AccountFileNameTest, ProfileKeepsItsCyrillicName)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString profile = folder.path() + QString::fromUtf8("/профиль.prfl");

    MainDialogAdvanced window;
    gui::MainControlAdvanced expert(*ConfigFileManager::instance());
    expert.setup(&window);
    QStringList said;
    QString chosen;
    gui::Prompts p = gui::Prompts::standard();
    p.message = [&said](gui::Prompts::Icon, QWidget*, const QString&, const QString& text,
                        const QStringList&, int, int) {
        said << text;
        return 0;
    };
    p.openFile = [&chosen](QWidget*, const QString&, const QString&, const QString&,
                           const QString&) { return chosen; };
    p.saveFile = [&chosen](QWidget*, const QString&, const QString&, const QString&,
                           const QString&, QString*) { return chosen; };
    expert.setPrompts(p);

    chosen = profile;
    expert.saveProfileAsSlot();
    EXPECT_TRUE(QFile::exists(profile));
    {
        QFile file(profile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("TR_PROXY_HTTP_PROXIES=proxy.example.com:8080\n");
    }
    expert.openProfileSlot();
    EXPECT_TRUE(said.isEmpty()) << said.join("\n").toStdString();
    EXPECT_EQ(window.http_proxy_ip->text(), "proxy.example.com");  // read from that file

    chosen = folder.path() + "/" + QChar(0xD800) + ".prfl";
    expert.saveProfileAsSlot();
    expert.openProfileSlot();
    ASSERT_EQ(said.size(), 2);
    EXPECT_TRUE(said[0].startsWith("The file name \""));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files), QStringList{QString::fromUtf8("профиль.prfl")});
}

}  // namespace
