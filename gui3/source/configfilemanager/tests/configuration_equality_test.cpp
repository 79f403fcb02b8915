// Record equality: every configuration value counts, the diagnostic lists do
// not. A member left out of operator== would let a window think an edit of
// it was no change.
#include <configfilemanager/configuration.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// member is only the text shown when an edit goes unnoticed; apply changes that one member of a
// copy of the default record.
struct Edit {
    const char* member;
    std::function<void(m_configuration&)> apply;
};

// #member turns the member expression into its text, so a failing check names the member whose
// edit went unnoticed.
#define EDIT(member, body) {#member, [](m_configuration& c) { body; }}

TEST(ConfigurationEquality, EveryValueMemberCounts)
{
    // Each edit changes one member whatever its default: it flips or increments the member, or
    // pushes onto a list. m_protocols.pop_back relies on the default m_protocols holding at least
    // one entry. m_listen and m_listen.host are edited separately, so the port and the host each
    // count.
    const Edit edits[] = {
        EDIT(m_http_proxy_vector, c.m_http_proxy_vector.push_back({"h.example.com", 8080})),
        EDIT(m_http_pac_url, c.m_http_pac_url = "http://pac.example.com/x.pac"),
        EDIT(m_key_renewal_mode, c.m_key_renewal_mode ^= 1),
        EDIT(m_fpl_update_mode, c.m_fpl_update_mode ^= 1),
        EDIT(m_fpl_db_directory, c.m_fpl_db_directory += "x"),
        EDIT(m_chain_checks, c.m_chain_checks = !c.m_chain_checks),
        EDIT(m_chain_depth, ++c.m_chain_depth),
        EDIT(m_listen, ++c.m_listen.port),
        EDIT(m_listen.host, c.m_listen.host += "x"),
        EDIT(m_max_out_connections, ++c.m_max_out_connections),
        EDIT(m_timeout, ++c.m_timeout),
        EDIT(m_server_timeout, ++c.m_server_timeout),
        EDIT(m_connection_type, ++c.m_connection_type),
        EDIT(m_key_global_strategy, ++c.m_key_global_strategy),
        EDIT(m_key_rcpt_specific_strategy, c.m_key_rcpt_specific_strategy.push_back({"a@example.com", 1})),
        EDIT(m_host_port_range_vector, c.m_host_port_range_vector.push_back({})),
        EDIT(m_global_signing, c.m_global_signing = !c.m_global_signing),
        EDIT(m_rcpt_sign_vector, c.m_rcpt_sign_vector.push_back({"example.net", 0})),
        EDIT(m_proxy_vector, c.m_proxy_vector.push_back({"p.example.com", 0})),
        EDIT(m_path_privkeydb, c.m_path_privkeydb += "x"),
        EDIT(m_path_certdb, c.m_path_certdb += "x"),
        EDIT(m_path_keyarchive, c.m_path_keyarchive += "x"),
        EDIT(m_spare_int1, ++c.m_spare_int1),
        EDIT(m_key_cache_expiry, ++c.m_key_cache_expiry),
        EDIT(m_network_timeout, ++c.m_network_timeout),
        EDIT(m_protport_vector, c.m_protport_vector.push_back(2525)),
        EDIT(m_primary_mail_addr, c.m_primary_mail_addr = "user@example.com"),
        EDIT(m_protocols, c.m_protocols.pop_back()),
        EDIT(m_header_report_incoming_states, ++c.m_header_report_incoming_states),
        EDIT(m_header_report_outgoing_states, ++c.m_header_report_outgoing_states),
        EDIT(m_header_report_incoming_capabilities, ++c.m_header_report_incoming_capabilities),
        EDIT(m_header_report_outgoing_capabilities,
             c.m_header_report_outgoing_capabilities = !c.m_header_report_outgoing_capabilities),
        EDIT(m_sup_mode, c.m_sup_mode ^= 1),
        EDIT(m_path_keycache, c.m_path_keycache += "x"),
        EDIT(m_spare_int2, ++c.m_spare_int2),
        EDIT(m_strip_signatures, c.m_strip_signatures = !c.m_strip_signatures),
        EDIT(m_decryption_report_append, c.m_decryption_report_append = !c.m_decryption_report_append),
        EDIT(m_strip_old_signatures, c.m_strip_old_signatures = !c.m_strip_old_signatures),
        EDIT(m_log_signatures_reports, c.m_log_signatures_reports = !c.m_log_signatures_reports),
        EDIT(m_smtp_server_auth_vector, c.m_smtp_server_auth_vector.push_back({"s.example.com", 25, 1})),
        EDIT(m_disable_status_popups, c.m_disable_status_popups = !c.m_disable_status_popups),
        EDIT(m_disable_trayicon, c.m_disable_trayicon = !c.m_disable_trayicon),
        EDIT(m_imap_upload_mode, ++c.m_imap_upload_mode),
    };
    const m_configuration base;
    // Two default records must compare equal; otherwise every != check below would pass whether or
    // not a member is compared.
    EXPECT_TRUE(base == m_configuration());
    for (const Edit& edit : edits) {
        m_configuration changed = base;
        edit.apply(changed);
        // Both operators are checked, because operator!= could be written apart from operator==
        // and miss a member of its own.
        EXPECT_FALSE(changed == base) << edit.member;
        EXPECT_TRUE(changed != base) << edit.member;
    }
}

TEST(ConfigurationEquality, ListsCompareInOrderAndElementsWhole)
{
    m_configuration a;
    a.m_key_rcpt_specific_strategy = {{"a@example.com", 1}, {"b@example.com", 2}};
    a.m_host_port_range_vector = {{"r.example.com", {25, 587}, 0, "", 0}};
    m_configuration b = a;
    EXPECT_EQ(a, b);

    // Same elements in another order: lists are compared element by element in order, not as sets.
    std::swap(b.m_key_rcpt_specific_strategy[0], b.m_key_rcpt_specific_strategy[1]);
    EXPECT_NE(a, b) << "a reordered list is another list";

    b = a;
    // Only one port of the range changes, so the range's port list is compared element by element,
    // not just by size.
    b.m_host_port_range_vector[0].ports.back() = 465;
    EXPECT_NE(a, b) << "a range's ports count";
    b = a;
    // spareText is set from an empty string to "x", which shows that even a spare field of a range
    // is compared.
    b.m_host_port_range_vector[0].spareText = "x";
    EXPECT_NE(a, b) << "every member of a range counts";
}

TEST(ConfigurationEquality, DiagnosticListsAreNoPartOfTheConfiguration)
{
    m_configuration a;
    m_configuration b;
    // The parse error list and the error list are filled on one side only, and the records still
    // compare equal, so neither list takes part in the comparison.
    b.m_parse_error_vector.push_back({"TR_TIMEOUT", "x", "#TAMBRIL:CONFPARSER_BAD_CAST_ERROR %s"});
    b.m_error_vector.emplace_back("refused");
    EXPECT_EQ(a, b);
}

}  // namespace
