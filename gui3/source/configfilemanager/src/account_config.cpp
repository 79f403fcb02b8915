// The account configuration record, its key bindings and its value texts.
#include <configfilemanager/account_config.h>

#include "key_binding.h"

#include <mavrosi/converters.h>

m_account_config_t::m_account_config_t()
    : m_key_global_strategy(2),
      m_global_signing(1),
      m_encrypt_from_to(true),
      m_layer_encrypt(false),
      m_request_mail_server_to_layer(false),
      m_enable_decryption_passphrase(false),
      m_decryption_passphrase_timeout(0),
      m_enable_signing_passphrase(false),
      m_signing_passphrase_timeout(0),
      m_enable_emergency_revocation(true),
      m_use_orvgic_servers(true),
      m_use_special_revocation_passphrase(false),
      m_trustee_revocation(false),
      m_trustee_account(),
      m_monthly_report(false),
      m_log_signatures(false),
      m_auto_cert_renewal(false),
      m_cert_renewal_period(14),
      m_reserved_value(1),
      m_reserved_text()
{
}

bool operator==(const m_account_config_t& a, const m_account_config_t& b)
{
    return a.m_key_global_strategy == b.m_key_global_strategy && a.m_global_signing == b.m_global_signing &&
           a.m_encrypt_from_to == b.m_encrypt_from_to && a.m_layer_encrypt == b.m_layer_encrypt &&
           a.m_request_mail_server_to_layer == b.m_request_mail_server_to_layer &&
           a.m_enable_decryption_passphrase == b.m_enable_decryption_passphrase &&
           a.m_decryption_passphrase_timeout == b.m_decryption_passphrase_timeout &&
           a.m_enable_signing_passphrase == b.m_enable_signing_passphrase &&
           a.m_signing_passphrase_timeout == b.m_signing_passphrase_timeout &&
           a.m_enable_emergency_revocation == b.m_enable_emergency_revocation &&
           a.m_use_orvgic_servers == b.m_use_orvgic_servers &&
           a.m_use_special_revocation_passphrase == b.m_use_special_revocation_passphrase &&
           a.m_trustee_revocation == b.m_trustee_revocation && a.m_trustee_account == b.m_trustee_account &&
           a.m_monthly_report == b.m_monthly_report && a.m_log_signatures == b.m_log_signatures &&
           a.m_auto_cert_renewal == b.m_auto_cert_renewal && a.m_cert_renewal_period == b.m_cert_renewal_period &&
           a.m_reserved_value == b.m_reserved_value && a.m_reserved_text == b.m_reserved_text;
}

bool operator!=(const m_account_config_t& a, const m_account_config_t& b)
{
    return !(a == b);
}

namespace {

typedef m_account_config_t R;

std::string strategyWord(int strategy)
{
    return mavrosi::strategyName(strategy);
}

std::string signingStrategyWord(int strategy)
{
    return mavrosi::signingStrategyName(strategy);
}

std::string asIs(const std::string& text)
{
    return text;
}

// The thirteen account keys, TR_GLOBAL_ENCR_STRATEGY to TR_LOG_SIGNATURES,
// each with its entry and its value text. Every key is written on every
// write, so the member comparisons go unused here.
const std::vector<KeyBinding<R> >& accountKeyTable()
{
    static const std::vector<KeyBinding<R> > table = {
        writtenKey(TR_GLOBAL_ENCR_STRATEGY, &R::m_key_global_strategy, MakeEntry<StrategyEntry>(), &strategyWord),
        writtenKey(TR_GLOBAL_SIGN_STRATEGY, &R::m_global_signing, MakeEntry<SigningStrategyEntry>(),
                   &signingStrategyWord),
        writtenKey(TR_KEY_ENCRYPT_FROM_TO, &R::m_encrypt_from_to, MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_DECRYPTION_PASSPHRASE_ENABLE, &R::m_enable_decryption_passphrase, MakeEntry<BooleanEntry>(),
                   &yesNo),
        writtenKey(TR_DECRYPTION_PASSPHRASE_TIMEOUT, &R::m_decryption_passphrase_timeout, MakeEntry<TimeSpanEntry>(),
                   &decimal),
        writtenKey(TR_SIGNING_PASSPHRASE_ENABLE, &R::m_enable_signing_passphrase, MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_SIGNING_PASSPHRASE_TIMEOUT, &R::m_signing_passphrase_timeout, MakeEntry<TimeSpanEntry>(),
                   &decimal),
        writtenKey(TR_REVOCATION_ENABLE, &R::m_enable_emergency_revocation, MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_REVOCATION_SPECIAL_PASSPHRASE, &R::m_use_special_revocation_passphrase,
                   MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_REVOCATION_TRUSTEE_REVOCATION, &R::m_trustee_revocation, MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_REVOCATION_TRUSTEE_ACCOUNT, &R::m_trustee_account, MakeEntry<TextEntry>(), &asIs),
        writtenKey(TR_MONTHLY_REPORT, &R::m_monthly_report, MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_LOG_SIGNATURES, &R::m_log_signatures, MakeEntry<BooleanEntry>(), &yesNo),
    };
    return table;
}

} // namespace

std::vector<std::string> accountBlankKeepingKeys()
{
    return blankKeepingKeysOf(accountKeyTable());
}

const std::vector<ConfigKey>& accountKeys()
{
    static const std::vector<ConfigKey> keys = keysOf(accountKeyTable(), false);
    return keys;
}

void bindAccountKeys(ParserMap& parsers, m_account_config_t& record)
{
    bindKeys(accountKeyTable(), parsers, record);
}

void changedAccountValues(ChangedValues& values, const m_account_config_t& record)
{
    for (const KeyBinding<R>& binding : accountKeyTable())
        values[configKeyName(binding.key)] = binding.text(record);
}

void checkedAccountValues(ChangedValues& values, const m_account_config_t& record)
{
    ChangedValues result = values;
    for (const KeyBinding<R>& binding : accountKeyTable())
        result[configKeyName(binding.key)] = checkedValueText(binding, record, false);
    values.swap(result);
}

void dumpAccountConfig(std::ostream& out, const m_account_config_t& t)
{
    const char* const dashes = "---------------------------------------------------";
    out << "-----------------m_account_config_t----------------\n" << dashes << "\n";
    out << "t.m_key_global_strategy: " << mavrosi::strategyName(t.m_key_global_strategy) << "\n";
    out << "t.m_encrypt_from_to: " << t.m_encrypt_from_to << "\n";
    out << "t.m_layer_encrypt: " << t.m_layer_encrypt << "\n";
    out << "t.m_request_mail_server_to_layer: " << t.m_request_mail_server_to_layer << "\n";
    out << "t.m_enable_decryption_passphrase: " << t.m_enable_decryption_passphrase << "\n";
    out << "t.m_decryption_passphrase_timeout: " << t.m_decryption_passphrase_timeout << "\n";
    out << "t.m_enable_signing_passphrase: " << t.m_enable_signing_passphrase << "\n";
    out << "t.m_signing_passphrase_timeout: " << t.m_signing_passphrase_timeout << "\n";
    out << "t.m_enable_emergency_revocation: " << t.m_enable_emergency_revocation << "\n";
    out << "t.m_use_orvgic_servers: " << t.m_use_orvgic_servers << "\n";
    out << "t.m_use_special_revocation_passphrase: " << t.m_use_special_revocation_passphrase << "\n";
    out << "t.m_trustee_revocation: " << t.m_trustee_revocation << "\n";
    out << "t.m_trustee_account: " << t.m_trustee_account << "\n";
    out << "t.m_monthly_report: " << t.m_monthly_report << "\n";
    out << "t.m_log_signatures: " << t.m_log_signatures << "\n";
    out << "t.m_auto_cert_renewal: " << t.m_auto_cert_renewal << "\n";
    out << "t.m_cert_renewal_period: " << t.m_cert_renewal_period << "\n";
    out << dashes << "\n" << dashes << "\n\n";
}
