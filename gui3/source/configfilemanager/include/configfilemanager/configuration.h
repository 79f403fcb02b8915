// m_configuration: the configuration program's typed picture of the engine
// configuration, with the element records and list types of its lists.
//
// A plain value record: every member public, copies are member-wise and
// independent (the implicit copy operations). Mode letters are held as the
// letter's character code in an int, time spans in whole seconds.
#ifndef CONFIGFILEMANAGER_CONFIGURATION_H
#define CONFIGFILEMANAGER_CONFIGURATION_H

#include <configfilemanager/config_text.h>
#include <configfilemanager/value_entries.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

typedef std::vector<int> PortVector;
typedef std::vector<HostPort> HostPortVector;
typedef std::vector<AddressStrategy> RecipientStrategyVector;
typedef std::vector<ProtocolPort> ProtPortVector;
typedef std::vector<HostPortAuth> HostPortAuthVector;

// Never filled by the program; kept so that records copy alike.
struct HostPortRange {
    std::string host;
    PortVector ports;
    std::int32_t spareInt1 = 0;
    std::string spareText;
    std::int32_t spareInt2 = 0;
};
typedef std::vector<HostPortRange> HostPortRangeVector;

// Default texts of the keyed lists that do not start empty.
extern const char* const DEFAULT_PROXIES;       // two proxy hosts with port 0
extern const char* const DEFAULT_LSP_PORTS;     // "25,110,143,220,465,587,993,995"
extern const char* const DEFAULT_PROTOCOLS;     // "SMTP=25;SMTP=587;...;IMAPS=993"

struct m_configuration {
    // Every field at its default. Throws only when memory runs out (or when a
    // default list text would not convert, which would be a build fault).
    m_configuration();

    HostPortVector m_http_proxy_vector;               // TR_PROXY_HTTP_PROXIES
    std::string m_http_pac_url;                       // TR_PROXY_PAC_URL
    std::int32_t m_key_renewal_mode;                  // TR_KEY_RENEWAL_MODE, 'A' or 'I'
    std::int32_t m_fpl_update_mode;                   // TR_FPL_UPDATE_MODE, 'f', 'P', 'M', 'N'
    std::string m_fpl_db_directory;                   // no key
    bool m_chain_checks;                              // TR_CHAIN_CHECKS
    std::int32_t m_chain_depth;                       // TR_CHAIN_DEPTH
    HostPort m_listen;                                // TR_ADDRESS_TO_LISTEN
    std::int32_t m_max_out_connections;               // TR_MAX_OUT_CONNECTIONS
    std::int32_t m_timeout;                           // TR_THREAD_TIMEOUT, seconds
    std::int32_t m_server_timeout;                    // TR_SERVER_TIMEOUT, seconds
    std::int32_t m_connection_type;                   // TR_CONNECTION_TYPE, 0 static, 1 dynamic, 2 gateway
    std::int32_t m_key_global_strategy;               // no key
    RecipientStrategyVector m_key_rcpt_specific_strategy;  // TR_RCPT_ENCR_STRATEGY
    HostPortRangeVector m_host_port_range_vector;     // no key
    bool m_global_signing;                            // no key
    std::vector<AddressStrategy> m_rcpt_sign_vector;  // TR_RCPT_DOMAIN_SIGN_STRATEGY
    HostPortVector m_proxy_vector;                    // TR_PROXIES, port 0 allowed
    std::string m_path_privkeydb;                     // TR_KEY_DB_PRIV
    std::string m_path_certdb;                        // TR_KEY_DB_CERT, read only
    std::string m_path_keyarchive;                    // TR_KEY_ARCHIVE, read only
    std::int32_t m_spare_int1;                        // no key
    std::uint32_t m_key_cache_expiry;                 // TR_KEY_CACHE_EXPIRY, seconds
    std::int32_t m_network_timeout;                   // TR_NETWORK_TIMEOUT, seconds
    PortVector m_protport_vector;                     // LSP_PORTS
    std::string m_primary_mail_addr;                  // TR_KEY_PRIMARY_ADDRESS
    ProtPortVector m_protocols;                       // TR_PROTOCOLS
    std::int32_t m_header_report_incoming_states;     // TR_HEADER_REPORT_INCOMING_STATES, 0..4
    std::int32_t m_header_report_outgoing_states;     // TR_HEADER_REPORT_OUTGOING_STATES, 0..2
    std::int32_t m_header_report_incoming_capabilities;  // TR_HEADER_REPORT_INCOMING_CAPABILITIES, 0..2
    bool m_header_report_outgoing_capabilities;       // TR_HEADER_REPORT_OUTGOING_CAPABILITIES
    std::int32_t m_sup_mode;                          // TR_SUP_MODE, 'A', 'N', 'C', 'D'
    std::string m_path_keycache;                      // TR_KEY_CACHE, relative
    std::int32_t m_spare_int2;                        // no key
    bool m_strip_signatures;                          // TR_STRIP_SIGNATURES
    bool m_decryption_report_append;                  // TR_DECRYPTION_REPORT_APPEND
    bool m_strip_old_signatures;                      // TR_STRIP_OLD_SIGNATURES
    bool m_log_signatures_reports;                    // TR_LOG_SIGNATURES_REPORTS
    HostPortAuthVector m_smtp_server_auth_vector;     // TR_SMTP_SERVER_AUTH, read only
    bool m_disable_status_popups;                     // TR_GUI_DISABLE_STATUS_POPUP
    bool m_disable_trayicon;                          // TR_GUI_DISABLE_TRAY_ICON
    std::int32_t m_imap_upload_mode;                  // TR_IMAP_UPLOAD_MODE, 0 plain, 1 asym
    std::vector<ConfigParseError> m_parse_error_vector;  // no key
    std::vector<std::runtime_error> m_error_vector;   // no key
};

// Member-wise equality of the element records (all members compared).
namespace mavrosi {
bool operator==(const HostPort& a, const HostPort& b);
bool operator!=(const HostPort& a, const HostPort& b);
bool operator==(const AddressStrategy& a, const AddressStrategy& b);
bool operator!=(const AddressStrategy& a, const AddressStrategy& b);
bool operator==(const ProtocolPort& a, const ProtocolPort& b);
bool operator!=(const ProtocolPort& a, const ProtocolPort& b);
bool operator==(const HostPortAuth& a, const HostPortAuth& b);
bool operator!=(const HostPortAuth& a, const HostPortAuth& b);
} // namespace mavrosi

// Equality of the configuration values, member by member in declaration
// order; lists compare element by element, so a reordered list differs. The
// two diagnostic lists (what went wrong reading a text) are no part of the
// configuration and are not compared.
bool operator==(const HostPortRange& a, const HostPortRange& b);
bool operator!=(const HostPortRange& a, const HostPortRange& b);
bool operator==(const m_configuration& a, const m_configuration& b);
bool operator!=(const m_configuration& a, const m_configuration& b);

// Writes the diagnostic listing of a record (the fields the listing names).
void dumpConfiguration(std::ostream& out, const m_configuration& config);

#endif // CONFIGFILEMANAGER_CONFIGURATION_H
