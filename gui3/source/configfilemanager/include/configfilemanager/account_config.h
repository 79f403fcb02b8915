// m_account_config_t: one mail account's settings, with the thirteen account
// keys bound to it for reading and turned into value texts for writing.
#ifndef CONFIGFILEMANAGER_ACCOUNT_CONFIG_H
#define CONFIGFILEMANAGER_ACCOUNT_CONFIG_H

#include <configfilemanager/config_keys.h>
#include <configfilemanager/config_text.h>
#include <configfilemanager/value_entries.h>
#include <configfilemanager/value_refused.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct m_account_config_t {
    // Every member at its default (defaultAccountConfig).
    m_account_config_t();

    std::int32_t m_key_global_strategy;        // TR_GLOBAL_ENCR_STRATEGY, 0..3, default 2
    std::int32_t m_global_signing;             // TR_GLOBAL_SIGN_STRATEGY, 0 never, 1 always
    bool m_encrypt_from_to;                    // TR_KEY_ENCRYPT_FROM_TO
    bool m_layer_encrypt;                      // no key
    bool m_request_mail_server_to_layer;       // no key
    bool m_enable_decryption_passphrase;       // TR_DECRYPTION_PASSPHRASE_ENABLE
    std::int32_t m_decryption_passphrase_timeout;  // TR_DECRYPTION_PASSPHRASE_TIMEOUT, seconds
    bool m_enable_signing_passphrase;          // TR_SIGNING_PASSPHRASE_ENABLE
    std::int32_t m_signing_passphrase_timeout;  // TR_SIGNING_PASSPHRASE_TIMEOUT, seconds
    bool m_enable_emergency_revocation;        // TR_REVOCATION_ENABLE
    bool m_use_orvgic_servers;                 // no key
    bool m_use_special_revocation_passphrase;  // TR_REVOCATION_SPECIAL_PASSPHRASE
    bool m_trustee_revocation;                 // TR_REVOCATION_TRUSTEE_REVOCATION
    std::string m_trustee_account;             // TR_REVOCATION_TRUSTEE_ACCOUNT
    bool m_monthly_report;                     // TR_MONTHLY_REPORT
    bool m_log_signatures;                     // TR_LOG_SIGNATURES
    bool m_auto_cert_renewal;                  // no key
    std::uint32_t m_cert_renewal_period;       // no key, default 14
    std::int32_t m_reserved_value;             // no key, default 1
    std::string m_reserved_text;               // no key
};

// Member-wise comparison over all twenty members.
bool operator==(const m_account_config_t& a, const m_account_config_t& b);
bool operator!=(const m_account_config_t& a, const m_account_config_t& b);

// The thirteen account keys, TR_GLOBAL_ENCR_STRATEGY to TR_LOG_SIGNATURES.
const std::vector<ConfigKey>& accountKeys();

// Sets the entries of the thirteen account keys in parsers to entries bound
// to record's members; other entries stay. record must stay where it is
// while parsers is used.
void bindAccountKeys(ParserMap& parsers, m_account_config_t& record);

// Sets the value texts of all thirteen account keys in values from record
// ("try", "always", "yes"/"no", decimal seconds, the trustee text as it is);
// other entries stay. Never throws for a value; a text the writer cannot
// write is refused by the merge.
void changedAccountValues(ChangedValues& values, const m_account_config_t& record);

// As changedAccountValues, but every value text is first checked to be one
// the text writer can write so that it reads back as written; throws
// ConfigValueRefused for the first refused key, with values left as they
// were.
void checkedAccountValues(ChangedValues& values, const m_account_config_t& record);

// Prints the diagnostic listing of a record.
void dumpAccountConfig(std::ostream& out, const m_account_config_t& record);

#endif // CONFIGFILEMANAGER_ACCOUNT_CONFIG_H
