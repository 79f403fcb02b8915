// Every entry point through which a configuration value reaches the
// recognisers: the front ends, the validators and converters built on them,
// and the configuration reader for the keys whose values they check. Each
// decides the value it is given and throws nothing: a refusal is an answer.
#ifndef VALUE_DECISIONS_H
#define VALUE_DECISIONS_H

#include <configfilemanager/bindings.h>
#include <configfilemanager/config_text.h>
#include <configfilemanager/configuration.h>
#include <mavrosi/converters.h>
#include <mavrosi/recognisers.h>
#include <mavrosi/validators.h>

#include <exception>
#include <string>
#include <vector>

namespace value_decisions {

struct EntryPoint {
    const char* name;
    void (*decide)(const std::string& value);
};

template <class F>
void answer(F f)
{
    try {
        f();
    } catch (const std::exception&) {
    }
}

// One line of the engine's configuration text, read into a fresh record.
inline void readConfigLine(const std::string& key, const std::string& value)
{
    m_configuration record;
    ParserMap parsers;
    bindEngineKeys(parsers, record);
    ConfigText config(CONFIG_SEPARATOR, CONFIG_COMMENT_MARKER, CONFIG_END_MARKER,
                      key + "=" + value + "\n" + CONFIG_END_MARKER + "\n");
    std::vector<ConfigParseError> errors;
    config.parse(parsers, errors, CONFIG_LINE_SEPARATOR);
}

// The compound forms get the value as their address or host part.
inline const std::vector<EntryPoint>& entryPoints()
{
    using namespace mavrosi;
    static const std::vector<EntryPoint> list = {
        {"parseAddrSpec", [](const std::string& v) { std::string r; parseAddrSpec(r, v.c_str(), v.c_str() + v.size(), 1); }},
        {"parseAddrSpec, prefix", [](const std::string& v) { std::string r; parseAddrSpec(r, v.c_str(), v.c_str() + v.size(), 0); }},
        {"parseDomain", [](const std::string& v) { std::string r; parseDomain(r, v.c_str(), v.c_str() + v.size(), 1); }},
        {"parseDomain, prefix", [](const std::string& v) { std::string r; parseDomain(r, v.c_str(), v.c_str() + v.size(), 0); }},
        {"skipCfws", [](const std::string& v) { RecogniserState s{}; skipCfws(v.c_str(), v.c_str() + v.size(), s); }},
        {"validateAddress", [](const std::string& v) { answer([&] { validateAddress(v); }); }},
        {"validateHostname", [](const std::string& v) { answer([&] { validateHostname(v); }); }},
        {"validateEmailAddress", [](const std::string& v) { answer([&] { validateEmailAddress(v); }); }},
        {"validatePartialAddress", [](const std::string& v) { answer([&] { validatePartialAddress(v); }); }},
        {"checkOrvgicAddress", [](const std::string& v) { std::string o; checkOrvgicAddress(o, v.c_str(), v.c_str() + v.size()); }},
        {"validateOrvgicAddress", [](const std::string& v) { answer([&] { validateOrvgicAddress(v); }); }},
        {"parseAddressStrategy", [](const std::string& v) { answer([&] { parseAddressStrategy(v + "=try"); }); }},
        {"parseAddressSigningStrategy", [](const std::string& v) { answer([&] { parseAddressSigningStrategy(v + "=always"); }); }},
        {"parseHostPort", [](const std::string& v) { answer([&] { parseHostPort(v + ":25"); }); }},
        {"parseHostPortInRange", [](const std::string& v) { answer([&] { parseHostPortInRange(v + ":25"); }); }},
        {"parseHostPortAuth", [](const std::string& v) { answer([&] { parseHostPortAuth(v + ":25:login"); }); }},
        {"parseTimeSpan", [](const std::string& v) { answer([&] { parseTimeSpan(v); }); }},
        {"validatePathDirectory", [](const std::string& v) { answer([&] { validatePathDirectory(v); }); }},
        {"TR_RCPT_ENCR_STRATEGY", [](const std::string& v) { readConfigLine("TR_RCPT_ENCR_STRATEGY", v + "=try"); }},
        {"TR_RCPT_DOMAIN_SIGN_STRATEGY", [](const std::string& v) { readConfigLine("TR_RCPT_DOMAIN_SIGN_STRATEGY", v + "=always"); }},
        {"TR_KEY_PRIMARY_ADDRESS", [](const std::string& v) { readConfigLine("TR_KEY_PRIMARY_ADDRESS", v); }},
        {"TR_ADDRESS_TO_LISTEN", [](const std::string& v) { readConfigLine("TR_ADDRESS_TO_LISTEN", v + ":25"); }},
    };
    return list;
}

} // namespace value_decisions

#endif // VALUE_DECISIONS_H
