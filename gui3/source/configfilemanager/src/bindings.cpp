// The engine keys bound to the fields of m_configuration, with the value
// texts written back for them: one row per key. Every text written here is
// one that the key's entry reads back to the same value.
#include <configfilemanager/bindings.h>

#include "key_binding.h"

#include <mavrosi/converters.h>

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

namespace {

typedef KeyBinding<m_configuration> EngineKey;
typedef m_configuration C;

// The list separators of every list key: "," and ";" in either order.
const char* const COMMA_SEMICOLON = ",;";
const char* const SEMICOLON_COMMA = ";,";

template <class Entry>
struct MakeListEntry {
    const char* separators;
    template <class T>
    Entry operator()(T* field) const
    {
        return Entry(field, separators);
    }
};

std::string asIs(const std::string& text)
{
    return text;
}

// A mode that the member holds as a letter, written as its word; any letter
// the table lacks as the fallback word.
struct LetterWord {
    int letter;
    const char* word;
};

std::string letterWord(int mode, std::initializer_list<LetterWord> words, const char* fallback)
{
    for (const LetterWord& entry : words)
        if (entry.letter == mode)
            return entry.word;
    return fallback;
}

std::string keyRenewalWord(int mode)
{
    return letterWord(mode, {{'A', "automatic"}}, "interactive");
}

std::string fplUpdateWord(int mode)
{
    // The member holds 'f' for "fullauto".
    return letterWord(mode, {{'M', "minimal"}, {'N', "never"}, {'P', "partial"}}, "fullauto");
}

std::string supModeWord(int mode)
{
    // The member holds 'A' for "fullauto".
    return letterWord(mode, {{'C', "confirm"}, {'D', "ondemand"}, {'N', "notify"}}, "fullauto");
}

// A mode index written as its word; an index outside the table as the word
// of the field's default, never a read beyond the table.
struct ModeWord {
    const std::vector<std::string>& (*words)();
    int defaultIndex;
    std::string operator()(int index) const { return modeWord(words(), index, defaultIndex); }
};

// The 36 bindings, in binding order; 33 of them are written back.
const std::vector<EngineKey>& engineKeyTable()
{
    static const std::vector<EngineKey> table = {
        writtenKey(TR_ADDRESS_TO_LISTEN, &C::m_listen, MakeEntry<HostPortEntry>(), &formatHostPort),
        writtenKey(TR_MAX_OUT_CONNECTIONS, &C::m_max_out_connections, MakeEntry<IntegerEntry>(), &decimal),
        writtenKey(TR_THREAD_TIMEOUT, &C::m_timeout, MakeEntry<TimeSpanEntry>(), &decimal),
        writtenKey(TR_SERVER_TIMEOUT, &C::m_server_timeout, MakeEntry<TimeSpanEntry>(), &decimal),
        writtenKey(TR_CONNECTION_TYPE, &C::m_connection_type, MakeEntry<ConnectionTypeEntry>(), &decimal),
        writtenKey(TR_RCPT_ENCR_STRATEGY, &C::m_key_rcpt_specific_strategy,
                   MakeListEntry<AddressStrategyListEntry>{COMMA_SEMICOLON},
                   [](const RecipientStrategyVector& list) { return formatStrategyList(list, ";"); }),
        writtenKey(TR_RCPT_DOMAIN_SIGN_STRATEGY, &C::m_rcpt_sign_vector,
                   MakeListEntry<AddressSigningStrategyListEntry>{COMMA_SEMICOLON},
                   [](const std::vector<AddressStrategy>& list) { return formatSigningStrategyList(list, ";"); }),
        writtenKey(TR_PROXIES, &C::m_proxy_vector, MakeListEntry<BoundedHostPortListEntry>{COMMA_SEMICOLON},
                   &formatProxyList),
        writtenKey(TR_PROXY_HTTP_PROXIES, &C::m_http_proxy_vector, MakeListEntry<HostPortListEntry>{COMMA_SEMICOLON},
                   &formatHostPortList),
        writtenKey(TR_PROXY_PAC_URL, &C::m_http_pac_url, MakeEntry<TextEntry>(), &asIs),
        writtenKey(TR_KEY_DB_PRIV, &C::m_path_privkeydb, MakeEntry<TextEntry>(), &asIs),
        writtenKey(TR_KEY_PRIMARY_ADDRESS, &C::m_primary_mail_addr, MakeEntry<OrvgicAddressEntry>(),
                   &asIs),
        readOnlyKey(TR_KEY_DB_CERT, &C::m_path_certdb, MakeEntry<TextEntry>()),
        readOnlyKey(TR_KEY_ARCHIVE, &C::m_path_keyarchive, MakeEntry<TextEntry>()),
        writtenKey(TR_PROTOCOLS, &C::m_protocols, MakeListEntry<ProtocolPortListEntry>{SEMICOLON_COMMA},
                   &formatProtocolList),
        writtenKey(LSP_PORTS, &C::m_protport_vector, MakeListEntry<PortListEntry>{COMMA_SEMICOLON}, &formatPortList),
        writtenKey(TR_KEY_CACHE_EXPIRY, &C::m_key_cache_expiry, MakeEntry<TimeSpanEntry>(), &decimal),
        writtenKey(TR_NETWORK_TIMEOUT, &C::m_network_timeout, MakeEntry<TimeSpanEntry>(), &decimal),
        writtenKey(TR_KEY_RENEWAL_MODE, &C::m_key_renewal_mode, MakeEntry<KeyRenewalEntry>(), &keyRenewalWord),
        writtenKey(TR_FPL_UPDATE_MODE, &C::m_fpl_update_mode, MakeEntry<FlpDownloadEntry>(), &fplUpdateWord),
        writtenKey(TR_CHAIN_CHECKS, &C::m_chain_checks, MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_CHAIN_DEPTH, &C::m_chain_depth, MakeEntry<IntegerEntry>(), &decimal),
        writtenKey(TR_GUI_DISABLE_STATUS_POPUP, &C::m_disable_status_popups, MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_GUI_DISABLE_TRAY_ICON, &C::m_disable_trayicon, MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_IMAP_UPLOAD_MODE, &C::m_imap_upload_mode, &imapUploadModeEntry,
                   ModeWord{&imapUploadModeWords, 0}),
        writtenKey(TR_KEY_CACHE, &C::m_path_keycache, MakeEntry<RelativePathEntry>(),
                   &asIs),
        writtenKey(TR_HEADER_REPORT_INCOMING_STATES, &C::m_header_report_incoming_states,
                   MakeEntry<HeaderReportIncomingEntry>(), ModeWord{&headerReportIncomingWords, 4}),
        writtenKey(TR_HEADER_REPORT_OUTGOING_STATES, &C::m_header_report_outgoing_states,
                   MakeEntry<HeaderReportOutgoingEntry>(), ModeWord{&headerReportOutgoingWords, 2}),
        writtenKey(TR_HEADER_REPORT_INCOMING_CAPABILITIES, &C::m_header_report_incoming_capabilities,
                   &incomingCapabilityEntry, ModeWord{&incomingCapabilityWords, 2}),
        writtenKey(TR_HEADER_REPORT_OUTGOING_CAPABILITIES, &C::m_header_report_outgoing_capabilities,
                   MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_SUP_MODE, &C::m_sup_mode, MakeEntry<SupModeEntry>(), &supModeWord),
        writtenKey(TR_DECRYPTION_REPORT_APPEND, &C::m_decryption_report_append, MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_STRIP_OLD_SIGNATURES, &C::m_strip_old_signatures, MakeEntry<BooleanEntry>(), &yesNo),
        writtenKey(TR_LOG_SIGNATURES_REPORTS, &C::m_log_signatures_reports, MakeEntry<BooleanEntry>(), &yesNo),
        readOnlyKey(TR_SMTP_SERVER_AUTH, &C::m_smtp_server_auth_vector,
                    MakeListEntry<HostPortAuthListEntry>{SEMICOLON_COMMA}),
        writtenKey(TR_STRIP_SIGNATURES, &C::m_strip_signatures, MakeEntry<BooleanEntry>(), &yesNo),
    };
    return table;
}

} // namespace

std::vector<std::string> engineBlankKeepingKeys()
{
    return blankKeepingKeysOf(engineKeyTable());
}

const std::vector<ConfigKey>& engineBoundKeys()
{
    static const std::vector<ConfigKey> keys = keysOf(engineKeyTable(), false);
    return keys;
}

const std::vector<ConfigKey>& engineWrittenKeys()
{
    static const std::vector<ConfigKey> keys = keysOf(engineKeyTable(), true);
    return keys;
}

void bindEngineKeys(ParserMap& parsers, m_configuration& config)
{
    bindKeys(engineKeyTable(), parsers, config);
}

std::string engineValueText(ConfigKey key, const m_configuration& config)
{
    const std::vector<EngineKey>& table = engineKeyTable();
    const auto row = std::find_if(table.begin(), table.end(),
                                  [key](const EngineKey& binding) { return binding.key == key; });
    if (row == table.end() || !row->written())
        throw std::invalid_argument("No value text is written back for the key " + configKeyName(key) + ".");
    return row->text(config);
}

void collectChangedValues(const m_configuration& current, const m_configuration& saved, ChangedValues& changed)
{
    // Every key touches only its own entry, so the order does not matter.
    for (const EngineKey& binding : engineKeyTable()) {
        if (binding.written() && binding.differs(current, saved))
            changed[configKeyName(binding.key)] = binding.text(current);
    }
}

void collectCheckedChangedValues(const m_configuration& current, const m_configuration& saved,
                                 ChangedValues& changed, ValueCheck check)
{
    // Into a copy first: a refusal must leave the caller's map untouched.
    ChangedValues result = changed;
    for (const EngineKey& binding : engineKeyTable()) {
        if (binding.written() && binding.differs(current, saved))
            result[configKeyName(binding.key)] =
                checkedValueText(binding, current, check == ValueCheck::WrittenAndReadBack);
    }
    changed.swap(result);
}
