// gui::AccountControlAdvanced: the account tab of the expert main window.
//
// The simple window's account control with the expert form's widgets, the
// key-deletion dialog in front of disabling and deleting, and the expert
// commands: renew a certificate, delete every revoked account's data, and
// the default strategies. Threads and failures as in gui::AccountControl.
#ifndef GUIACCOUNTS_ACCOUNTCONTROLADVANCED_H
#define GUIACCOUNTS_ACCOUNTCONTROLADVANCED_H

#include <guiaccounts/accountcontrol.h>

class MainDialogAdvanced;
class QListWidgetItem;

namespace gui {

class AccountControlAdvanced : public AccountControl {
    Q_OBJECT

public:
    explicit AccountControlAdvanced(ConfigFileManager& manager);
    ~AccountControlAdvanced() override;

    // init needs setup first; setup takes a MainDialogAdvanced. A record
    // the manager lacks is compared as a default record (strategyChanged).
    void setup(QWidget* form) override;

    // Values outside the combo boxes' items leave them unchanged.
    void showAccountSettings(const m_account_config_t& record) override;
    void selectAddress(const QString& address) override;

    // 1 while the selected account is revoked.
    int selectedRevoked() const { return m_selectedRevoked; }

public slots:
    void deleteAddress() override;
    void deleteKey() override;
    void revokeKey() override;
    void importKey() override;
    void exportKey() override;
    void addressChangedSlot() override;
    void addressChangedSlot(QListWidgetItem* item);
    void deleteAllRevokedKeys();
    void renewKey();
    void infoKey();
    void setDefaultsPageOne();
    void setDefaultsPageTwo();
    void setDefaultsPageThree();
    void setDefaultsPageFour();

protected:
    void redrawStates(const AccountList& list) override;
    void showNoAccount() override;

private:
    MainDialogAdvanced* m_dialog = nullptr;
    int m_selectedRevoked = 0;
};

}  // namespace gui

#endif  // GUIACCOUNTS_ACCOUNTCONTROLADVANCED_H
