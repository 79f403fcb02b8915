// Configuration texts: lines of "key=value", "#" comments and an end marker
// line. The reader applies a text to a record through a parser map; the
// writer merges changed value texts into the text it read, leaving every
// other line byte for byte as it was.
//
// Reading never throws for a refused value: refusals are collected as
// ConfigParseError records with the message keys
// "#TAMBRIL:CONFPARSER_LOGICAL_ERROR %s" and
// "#TAMBRIL:CONFPARSER_BAD_CAST_ERROR %s".
#ifndef CONFIGFILEMANAGER_CONFIG_TEXT_H
#define CONFIGFILEMANAGER_CONFIG_TEXT_H

#include <configfilemanager/value_entries.h>

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The texts every configuration text of the program is made with.
extern const char* const CONFIG_SEPARATOR;       // "="
extern const char* const CONFIG_COMMENT_MARKER;  // "#"
extern const char* const CONFIG_END_MARKER;      // "# -- End of configuration file -- ..."
extern const char* const CONFIG_LINE_SEPARATOR;  // "\n"

// Key name to value text, ordered byte-wise: the values to write back.
typedef std::map<std::string, std::string> ChangedValues;

// One value that its entry refused while reading.
struct ConfigParseError {
    std::string key;      // as trimmed
    std::string value;    // as it stood in the line
    std::string message;  // the message key of the error kind
};

// The line syntax of a configuration text.
class ConfigSyntax {
public:
    ConfigSyntax(std::string separator, std::string commentMarker, std::string endMarker);

    // Splits one line into its trimmed key and untrimmed value and gives the
    // position of the comment marker (std::string::npos for none). Both stay
    // empty for a line without separator, and for the end marker line,
    // which sets m_endReached; once it is set every line splits to nothing.
    void splitLine(std::string line, std::string& key, std::string& value, std::size_t& commentPos);
    // The same over a view: value is a view into line.
    void splitView(std::string_view line, std::string& key, std::string_view& value, std::size_t& commentPos);
    // The same with the key as a view into line as well.
    void splitViews(std::string_view line, std::string_view& key, std::string_view& value, std::size_t& commentPos);

    std::string m_separator;
    std::string m_commentMarker;
    std::string m_endMarker;  // empty: no end-marker test
    bool m_endReached;
};

// Whether the reader of the key takes its value with the blanks in it (a
// text value such as a path or a URL); every other value is trimmed. The
// writer keeps the blanks in front of a line's comment only for the latter.
bool valueKeepsBlanks(const std::string& keyName);

// A configuration text with its syntax.
class ConfigText : public ConfigSyntax {
public:
    // The program's syntax ("=", "#", the end marker) and an empty text.
    ConfigText();
    ConfigText(std::string separator, std::string commentMarker, std::string endMarker,
               std::string text = std::string());

    // Applies every key line before the end marker through parsers, in text
    // order, appending refusals to errors (never cleared here). The text is
    // not changed. Exceptions of entries other than logic errors and bad
    // casts end the parse at their line and pass to the caller.
    void parse(const ParserMap& parsers, std::vector<ConfigParseError>& errors,
               const std::string& lineSeparator);

    // Merges changed (emptied by the call) into the text: the line that the
    // reader would take a key's value from (its last line before the end
    // marker) is rewritten, keys the text lacks are appended in key order,
    // lines from the end marker on are dropped and the end marker line is
    // written last. Throws mavrosi::invalid_argument, with the text left as
    // it was, for a value that would not read back as written (a line break,
    // a carriage return, a NUL byte or a comment marker in it);
    // std::bad_alloc when memory runs out. The text is read through views and
    // written once into a reserved buffer: no copy of each line is made.
    void merge(ChangedValues changed, const std::string& lineSeparator);

    // Writes key, separator, value, then the comment of line from commentPos
    // on (none for npos) with the blanks in front of it (none for a key
    // whose value keeps blanks, see valueKeepsBlanks), then lineSeparator.
    void writeLine(std::ostream& out, const std::pair<const std::string, std::string>& entry,
                   const std::string& lineSeparator, const std::string& line, std::size_t commentPos);
    // The same, appended to a text.
    void appendLine(std::string& out, const std::pair<const std::string, std::string>& entry,
                    const std::string& lineSeparator, std::string_view line, std::size_t commentPos);

    std::string m_text;
};

// Runs the entry of key (when there is one) on value and records a refusal.
void applyConfigEntry(const ParserMap& parsers, const std::string& key, const std::string& value,
                      std::vector<ConfigParseError>& errors);
// The same for an entry already found.
void runConfigEntry(const std::string& key, const ValueEntry& entry, const std::string& value,
                    std::vector<ConfigParseError>& errors);

// Throws mavrosi::invalid_argument when value cannot be written as the value
// of key so that it reads back unchanged: a line feed, a carriage return, a
// NUL byte or the comment marker "#" anywhere in it.
void checkWritableValue(const std::string& key, const std::string& value);

// Value formatters ------------------------------------------------------------
// The list formatters refuse (mavrosi::invalid_argument) an element whose
// texts hold a list separator ("," or ";") or the separator inside its item,
// since the list would then read back with other elements.

// Appends item to text, with separator first when text is not empty; an empty
// item appends nothing.
void joinNonEmpty(std::string& text, const std::string& separator, const std::string& item);

// host ":" port items (empty for an empty host with port 0), ", " before each
// item once the text is not empty.
std::string formatHostPortList(const std::vector<HostPort>& list);

// host ":" port items joined by ";" with joinNonEmpty (the TR_PROXIES form).
std::string formatProxyList(const std::vector<HostPort>& list);

// The characters an address of a strategy list item can never hold: the
// list separators and the item's own "=" or ":". The writers below refuse
// them (and the characters of their join separator).
extern const char* const STRATEGY_ADDRESS_FORBIDDEN;  // ",;=:"

// address "=" strategy word items joined with separator.
std::string formatStrategyList(const std::vector<AddressStrategy>& list, const std::string& separator);
std::string formatSigningStrategyList(const std::vector<AddressStrategy>& list, const std::string& separator);

// protocol name "=" port items joined by ";" (names SMTP, POP3, IMAP, SSMTP,
// SPOP3, SIMAP, unknown); protocol 0 with port 0 gives an empty item.
std::string formatProtocolList(const std::vector<ProtocolPort>& list);

// The ports in decimal joined by "," without blanks.
std::string formatPortList(const std::vector<int>& ports);

// Sorted ascending, runs of consecutive numbers as "first-last", joined by ", ".
std::string formatPortRanges(std::vector<int> ports);

// name ":" formatPortRanges(ports) items joined by ";".
std::string formatNamedPortRanges(const std::vector<std::pair<std::string, std::vector<int> > >& list);

// protocol name "=" port " " items (with the trailing blank) joined by ", ";
// names as formatProtocolList gives them. A listing form: it does not read
// back as a TR_PROTOCOLS value.
std::string formatProtocolPorts(const std::vector<ProtocolPort>& list);

// A host and port as "host:port"; empty for an empty host with port 0.
std::string formatHostPort(const HostPort& hostPort);

#endif // CONFIGFILEMANAGER_CONFIG_TEXT_H
