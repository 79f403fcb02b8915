// Converters of configuration value texts into typed values and back.
//
// Numbers are read here by hand rather than with boost::lexical_cast: the
// configuration files rely on exact rules (trailing blanks after a port pass,
// fractions of a second are refused) that the installed Boost does not give.
// Where a refusal is a cast error, the Boost exception type and text are kept
// because the configuration model files those apart from value errors.
#include <mavrosi/converters.h>

#include <mavrosi/recognisers.h>
#include <mavrosi/validators.h>

#include "text.h"

#include <cpputils/config_lines.h>
#include <cpputils/cpputils.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <typeinfo>

namespace mavrosi {

using detail::readDecimal32;
using detail::readInt32;
using detail::toLowerAscii;
using detail::trimBoth;

namespace {

struct WordRow {
    const char* word;
    int result;
};

// The copy that word tables are compared with and refusals show.
std::string prepared(std::string value)
{
    toLowerAscii(value);
    trimBoth(value);
    return value;
}

template <std::size_t N>
int lookUpWord(std::string value, const WordRow (&rows)[N], const char* suffix)
{
    const std::string copy = prepared(std::move(value));
    for (const WordRow& row : rows)
        if (copy == row.word)
            return row.result;
    throw invalid_argument("'" + copy + suffix);
}

int lookUpNamedIndex(std::string value, const std::vector<std::string>& names, std::size_t count,
                     const std::string& head)
{
    const std::string copy = prepared(std::move(value));
    if (count > names.size())
        count = names.size();
    std::string nameList;
    std::string indexList;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string index = std::to_string(i);
        if (copy == names[i] || copy == index)
            return static_cast<int>(i);
        if (i > 0) {
            nameList += ",";
            indexList += ",";
        }
        nameList += names[i];
        indexList += index;
    }
    throw invalid_argument("'" + copy + head + nameList + "]|[" + indexList + "]).");
}

[[noreturn]] void throwBadCast(const std::type_info& source, const std::type_info& target)
{
    throw boost::bad_lexical_cast(source, target);
}

const std::vector<std::string>& outgoingReportNames()
{
    static const std::vector<std::string> names{"none", "short", "long"};
    return names;
}

const std::vector<std::string>& incomingReportNames()
{
    static const std::vector<std::string> names{"none", "from-short", "from-long",
                                                "subject-short", "subject-long"};
    return names;
}

// atof in the C locale, whatever locale the program has set.
double readDouble(const char* text)
{
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr))
        return std::strtod(text, nullptr);
    return strtod_l(text, nullptr, cLocale);
}

constexpr char kUnits[] = "wdhms";
constexpr int kUnitFactors[] = {604800, 86400, 3600, 60, 1};

// Sums the tokens of a time span; the result is a double of seconds.
double timeSpanTotal(std::string& copy)
{
    trimBoth(copy);
    double total = 0.0;
    std::size_t cursor = 0;
    const char* position = copy.c_str();
    const char* const end = position + copy.size();
    for (;;) {
        TimeSpanToken token;
        const std::size_t length = parseTimeSpanToken(token, position, end);
        if (length == 0)
            break;
        double factor = 1.0;
        if (token.unitBegin != nullptr) {
            std::string unit(token.unitBegin, token.unitEnd);
            trimBoth(unit);
            const std::string::size_type found = std::string(kUnits).find(unit, cursor);
            if (found == std::string::npos) {
                if (std::string(kUnits).find(unit) != std::string::npos)
                    throw invalid_argument("Invalid order of time units in '" + copy + "'.");
                throw invalid_argument("'" + copy + "' has an unknown time unit '" + unit
                                       + "'. Valid units: [s,m,h,d,w].");
            }
            cursor = found;
            factor = kUnitFactors[found];
        }
        total += token.number * factor;
        position += length;
    }
    return total;
}

// The total as a whole number: written with 10 significant digits and read
// back, so that a fraction, an exponent or a value beyond the type fails.
bool totalToInteger(double total, bool isUnsigned, std::int64_t& out)
{
    // A whole number that both types hold prints as its own digits and reads
    // back unchanged: no need to go through the text.
    if (total >= 0.0 && total <= 2147483647.0 && total == std::floor(total)) {
        out = static_cast<std::int64_t>(total);
        return true;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", total);
    if (!isUnsigned) {
        std::int32_t value = 0;
        if (!readInt32(text, value))
            return false;
        out = value;
        return true;
    }
    bool negative = false;
    std::uint32_t magnitude = 0;
    // A negative span is refused rather than wrapped to a huge one.
    if (!readDecimal32(text, negative, magnitude) || (negative && magnitude != 0))
        return false;
    out = magnitude;
    return true;
}

std::int64_t convertTimeSpan(std::string value, bool isUnsigned)
{
    const double total = timeSpanTotal(value);
    std::int64_t seconds = 0;
    if (!totalToInteger(total, isUnsigned, seconds)) {
        const boost::bad_lexical_cast error(typeid(double),
                                            isUnsigned ? typeid(unsigned int) : typeid(int));
        throw invalid_argument(error.what());
    }
    return seconds;
}

} // namespace

// ---- word converters -----------------------------------------------------

bool parseBoolean(std::string value)
{
    static const WordRow rows[] = {{"yes", 1}, {"1", 1}, {"true", 1},
                                   {"no", 0},  {"0", 0}, {"false", 0}};
    return lookUpWord(std::move(value), rows,
                      "' is not a boolean expression ([yes,no]|[1,0]|[true,false]).")
        != 0;
}

int parseStrategy(std::string value)
{
    static const WordRow rows[] = {{"refuse", 0}, {"0", 0}, {"warn", 1},  {"1", 1},
                                   {"try", 2},    {"2", 2}, {"never", 3}, {"3", 3}};
    return lookUpWord(std::move(value), rows,
                      "' is not a valid strategy ([refuse,warn,try,never]|[0,1,2,3]).");
}

int parseSigningStrategy(std::string value)
{
    static const WordRow rows[] = {{"never", 0},  {"0", 0}, {"no", 0},  {"false", 0},
                                   {"always", 1}, {"1", 1}, {"yes", 1}, {"true", 1}};
    return lookUpWord(std::move(value), rows,
                      "' is not a valid signing strategy ([never,always]|[0,1]).");
}

int parseConnectionType(std::string value)
{
    static const WordRow rows[] = {{"static", 0}, {"0", 0},  {"dynamic", 1},
                                   {"1", 1},      {"gateway", 2}, {"2", 2}};
    return lookUpWord(std::move(value), rows,
                      "' is not a valid connection type ([static,dynamic,gateway]|[0,1,2]).");
}

int parseFlpDownload(std::string value)
{
    static const WordRow rows[] = {{"fullauto", 'f'}, {"f", 'f'}, {"partial", 'P'}, {"p", 'P'},
                                   {"minimal", 'M'},  {"m", 'M'}, {"never", 'N'},   {"n", 'N'}};
    return lookUpWord(
        std::move(value), rows,
        "' is not a valid flp download option ([fullauto,partial,minimal,never]|[f,p,m,n]).");
}

int parseKeyRenewal(std::string value)
{
    // "off" has no letter of its own and reads as interactive.
    static const WordRow rows[] = {{"automatic", 'A'}, {"a", 'A'}, {"interactive", 'I'},
                                   {"i", 'I'},         {"off", 'I'}, {"o", 'I'}};
    return lookUpWord(std::move(value), rows,
                      "' is not a valid key-renewal option ([automatic,interactive,off]|[a,i,o]).");
}

int parseSupMode(std::string value)
{
    static const WordRow rows[] = {{"fullauto", 'A'}, {"f", 'A'}, {"notify", 'N'},   {"n", 'N'},
                                   {"confirm", 'C'},  {"c", 'C'}, {"ondemand", 'D'}, {"d", 'D'}};
    return lookUpWord(std::move(value), rows,
                      "' is not a valid SUP mode ([fullauto,notify,confirm,ondemand]|[f,n,c,d]).");
}

int parseAuthMode(std::string value)
{
    static const WordRow rows[] = {{"plain", 1},    {"p", 1}, {"login", 2},      {"l", 2},
                                   {"cram-md5", 3}, {"c", 3}, {"digest-md5", 4}, {"d", 4}};
    return lookUpWord(
        std::move(value), rows,
        "' is not a valid Authentification mode ([plain,login,cram-md5,digest-md5]|[p,l,c,d]).");
}

// ---- index-or-name converters --------------------------------------------

int parseHeaderReportOutgoing(std::string value)
{
    return lookUpNamedIndex(std::move(value), outgoingReportNames(), outgoingReportNames().size(),
                            "' is not a valid header-report-outgoing mode ([");
}

int parseHeaderReportIncoming(std::string value)
{
    return lookUpNamedIndex(std::move(value), incomingReportNames(), incomingReportNames().size(),
                            "' is not a valid header-report-incoming mode ([");
}

int parseNamedMode(std::string value, const std::vector<std::string>& names, std::size_t count,
                   const std::string& modeName)
{
    return lookUpNamedIndex(std::move(value), names, count,
                            "' is not a valid " + modeName + " ([");
}

// ---- compound values -----------------------------------------------------

namespace {

// "<partial address>=<strategy>" or with ":"; the signing form lower-cases
// the whole value once the separator is found.
AddressStrategy parseAddressPair(std::string value, bool lowerCase, int (*strategy)(std::string))
{
    const std::string::size_type separator = value.find_first_of("=:");
    if (separator == std::string::npos)
        throw invalid_argument("No separator found in '" + value + "'.");
    if (lowerCase)
        toLowerAscii(value);
    AddressStrategy result;
    result.address = validatePartialAddress(value.substr(0, separator));
    result.strategy = strategy(value.substr(separator + 1));
    return result;
}

// "<host>:<port>": split as every reader of the engine's configuration
// splits a listening address (at the last ":"; a host in brackets without
// them), the host checked as an address, the port text read by port.
HostPort parseHostAndPort(const std::string& value, int (*port)(const std::string&))
{
    std::string_view host, portText;
    if (!cpputils::splitHostPort(value, host, portText))
        throw invalid_argument("No separator ':' found in '" + value + "'.");
    HostPort result;
    result.host = validateAddress(std::string(host));
    result.port = port(std::string(portText));
    return result;
}

// The port step of parseHostPortInRange: an optional sign and decimal
// digits, trailing white space allowed, nothing else.
int parseBoundedPort(const std::string& portText)
{
    // As a lexical cast to int reads it: trailing white space is allowed,
    // leading white space is not.
    std::string number = portText;
    cpputils::trimTrailingWhitespace(number);
    std::int32_t port = 0;
    if (!readInt32(number, port))
        throwBadCast(typeid(std::string), typeid(int));
    // Port 0 and 65536 are accepted here on purpose: proxy entries use 0 for
    // "default port".
    if (port < 0 || port > 65536)
        throw invalid_argument("'" + portText + "' must be within [0,65536]");
    return port;
}

// The name lookup of parseProtocolPort: any letter case, white space around
// allowed; 0 for an unknown name.
int protocolIdFromName(std::string name)
{
    static const WordRow rows[] = {{"smtp", 1},  {"pop3", 2},  {"imap", 3}, {"ssmtp", 4},
                                   {"spop3", 5}, {"pop3s", 5}, {"simap", 6}, {"imaps", 6}};
    const std::string copy = prepared(std::move(name));
    for (const WordRow& row : rows)
        if (copy == row.word)
            return row.result;
    return 0;
}

} // namespace

AddressStrategy parseAddressStrategy(std::string value)
{
    return parseAddressPair(std::move(value), false, parseStrategy);
}

AddressStrategy parseAddressSigningStrategy(std::string value)
{
    return parseAddressPair(std::move(value), true, parseSigningStrategy);
}

HostPort parseHostPort(std::string value)
{
    return parseHostAndPort(value, validatePort);
}

HostPort parseHostPortInRange(std::string value)
{
    return parseHostAndPort(value, parseBoundedPort);
}

HostPortAuth parseHostPortAuth(std::string value)
{
    const std::string::size_type first = value.find(':');
    const std::string::size_type second =
        first == std::string::npos ? std::string::npos : value.find(':', first + 1);
    if (second == std::string::npos)
        throw invalid_argument("No separator found in '" + value + "'.");
    const HostPort hostPort = parseHostPort(value.substr(0, second));
    HostPortAuth result;
    result.host = hostPort.host;
    result.port = hostPort.port;
    result.auth = parseAuthMode(value.substr(second + 1));
    return result;
}

ProtocolPort parseProtocolPort(std::string value)
{
    const std::string::size_type separator = value.find('=');
    if (separator == std::string::npos)
        throw invalid_argument("No separator found in '" + value + "'.");
    ProtocolPort result;
    result.protocol = protocolIdFromName(value.substr(0, separator));
    result.port = validatePort(value.substr(separator + 1));
    return result;
}

// ---- names ---------------------------------------------------------------

std::string protocolName(const int& protocol, bool sForm)
{
    switch (protocol) {
    case 1:
        return "SMTP";
    case 2:
        return "POP3";
    case 3:
        return "IMAP";
    case 4:
        return "SSMTP";
    case 5:
        return sForm ? "SPOP3" : "POP3S";
    case 6:
        return sForm ? "SIMAP" : "IMAPS";
    default:
        return "unknown";
    }
}

void protocolName(std::string& out, int protocol, bool sForm)
{
    out = protocolName(protocol, sForm);
}

int protocolId(const std::string& text)
{
    static const WordRow rows[] = {
        {"SMTP", 1},  {"smtp", 1},  {"POP3", 2},  {"pop3", 2},  {"IMAP", 3},  {"imap", 3},
        {"SSMTP", 4}, {"ssmtp", 4}, {"POP3S", 5}, {"pop3s", 5}, {"SPOP3", 5}, {"spop3", 5},
        {"IMAPS", 6}, {"imaps", 6}, {"SIMAP", 6}, {"simap", 6}};
    for (const WordRow& row : rows)
        if (text == row.word)
            return row.result;
    return 0;
}

std::string strategyName(const int& strategy)
{
    switch (strategy) {
    case 1:
        return "warn";
    case 2:
        return "try";
    case 3:
        return "never";
    default:
        return "refuse";
    }
}

void strategyName(std::string& out, int strategy) { out = strategyName(strategy); }

std::string signingStrategyName(const int& strategy)
{
    return strategy == 1 ? "always" : "never";
}

void signingStrategyName(std::string& out, int strategy) { out = signingStrategyName(strategy); }

// ---- time spans ----------------------------------------------------------

std::size_t parseTimeSpanToken(TimeSpanToken& token, const char* start, const char* end)
{
    RecogniserState state{};
    state.skipper = skipSpaces;
    if (!matchNumber(start, end, state, 1))
        return 0;
    // atof stops at the first blank or comma, so "1 2" counts as 1 and
    // "1,000" as 1, although the recogniser took them whole.
    token.number = readDouble(start);
    const char* numberEnd = state.position;
    if (matchLetter(state.position, end, state, 1)) {
        token.unitBegin = numberEnd;
        token.unitEnd = state.position;
    } else {
        token.unitBegin = nullptr;
        token.unitEnd = nullptr;
    }
    return static_cast<std::size_t>(state.position - start);
}

int parseTimeSpan(std::string value)
{
    return static_cast<int>(convertTimeSpan(std::move(value), false));
}

unsigned int parseTimeSpanUnsigned(std::string value)
{
    return static_cast<unsigned int>(convertTimeSpan(std::move(value), true));
}

unsigned int parseTimeSpanUnsigned(const char* value)
{
    return parseTimeSpanUnsigned(std::string(value != nullptr ? value : ""));
}

} // namespace mavrosi
