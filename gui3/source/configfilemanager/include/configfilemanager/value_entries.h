// Value entries: function objects bound to one field of a configuration
// record that convert a value text and store the result.
//
// A parser map holds one entry per key name. Calling an entry either stores
// the converted value into its field, or throws and leaves the field as it
// was: mavrosi::invalid_argument for a refused value, boost::bad_lexical_cast
// for a number that does not convert. Entries never own their field; the
// record must stay at its address for as long as the map is used.
#ifndef CONFIGFILEMANAGER_VALUE_ENTRIES_H
#define CONFIGFILEMANAGER_VALUE_ENTRIES_H

#include <mavrosi/converters.h>

#include <boost/function.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

using mavrosi::AddressStrategy;
using mavrosi::HostPort;
using mavrosi::HostPortAuth;
using mavrosi::ProtocolPort;

// The callable a parser map holds: takes the value text as read (untrimmed).
typedef boost::function<void(std::string)> ValueEntry;

// Key name to value entry, ordered byte-wise, matched exactly.
// Ordered as std::less orders strings; found by string or by view.
typedef std::map<std::string, ValueEntry, std::less<> > ParserMap;

// Fixed word tables of the named modes, in index order. The write-back uses
// the same tables to turn an index back into a word.
const std::vector<std::string>& imapUploadModeWords();         // plain, asym, sym
const std::vector<std::string>& incomingCapabilityWords();     // never, always, normal
const std::vector<std::string>& headerReportIncomingWords();   // none, from-short, from-long, subject-short, subject-long
const std::vector<std::string>& headerReportOutgoingWords();   // none, short, long

// The word of index in words; an index outside the table gives the word at
// fallbackIndex (which must lie inside it).
const std::string& modeWord(const std::vector<std::string>& words, int index, int fallbackIndex);

// Scalar kinds --------------------------------------------------------------

// An entry that stores what Convert makes of the value text; the kinds that
// only wrap a converter are instances of it.
template <class T, T (*Convert)(std::string)>
class ConvertingEntry {
public:
    explicit ConvertingEntry(T* field) : m_field(field) {}
    void operator()(std::string value) const { *m_field = Convert(std::move(value)); }

private:
    T* m_field;
};

// "<host>:<port>", host an IPv4 address or host name, port 1..65535.
typedef ConvertingEntry<HostPort, &mavrosi::parseHostPort> HostPortEntry;
// static 0, dynamic 1, gateway 2.
typedef ConvertingEntry<int, &mavrosi::parseConnectionType> ConnectionTypeEntry;
// Mode letters: 'A' automatic, 'I' interactive (also for off).
typedef ConvertingEntry<int, &mavrosi::parseKeyRenewal> KeyRenewalEntry;
// Mode letters: 'f' fullauto, 'P' partial, 'M' minimal, 'N' never.
typedef ConvertingEntry<int, &mavrosi::parseFlpDownload> FlpDownloadEntry;
// yes/1/true, no/0/false.
typedef ConvertingEntry<bool, &mavrosi::parseBoolean> BooleanEntry;
// 0 none, 1 from-short, 2 from-long, 3 subject-short, 4 subject-long.
typedef ConvertingEntry<int, &mavrosi::parseHeaderReportIncoming> HeaderReportIncomingEntry;
// 0 none, 1 short, 2 long.
typedef ConvertingEntry<int, &mavrosi::parseHeaderReportOutgoing> HeaderReportOutgoingEntry;
// Mode letters: 'A' fullauto, 'N' notify, 'C' confirm, 'D' ondemand.
typedef ConvertingEntry<int, &mavrosi::parseSupMode> SupModeEntry;
// 0 refuse, 1 warn, 2 try, 3 never.
typedef ConvertingEntry<int, &mavrosi::parseStrategy> StrategyEntry;
// 0 never, 1 always.
typedef ConvertingEntry<int, &mavrosi::parseSigningStrategy> SigningStrategyEntry;

// A decimal integer, white space around it allowed.
class IntegerEntry {
public:
    explicit IntegerEntry(int* field) : m_field(field) {}
    void operator()(std::string value) const;

private:
    int* m_field;
};

// A time span such as "1h30m", stored in whole seconds; the unsigned form
// serves the key cache expiry.
class TimeSpanEntry {
public:
    explicit TimeSpanEntry(int* field) : m_signed(field), m_unsigned(nullptr) {}
    explicit TimeSpanEntry(unsigned int* field) : m_signed(nullptr), m_unsigned(field) {}
    void operator()(std::string value) const;

private:
    int* m_signed;
    unsigned int* m_unsigned;
};

// The value text unchanged, blanks and a trailing carriage return included.
class TextEntry {
public:
    explicit TextEntry(std::string* field) : m_field(field) {}
    void operator()(std::string value) const;

private:
    std::string* m_field;
};

// Empty for a blank value, else the canonical lower-case orvgic address.
class OrvgicAddressEntry {
public:
    explicit OrvgicAddressEntry(std::string* field) : m_field(field) {}
    void operator()(std::string value) const;

private:
    std::string* m_field;
};

// The index of one of the first count words of words (or the index itself).
class NamedModeEntry {
public:
    NamedModeEntry(int* field, const std::vector<std::string>* words, std::size_t count,
                   const char* modeName)
        : m_field(field), m_words(words), m_count(count), m_modeName(modeName)
    {
    }
    void operator()(std::string value) const;

private:
    int* m_field;
    const std::vector<std::string>* m_words;
    std::size_t m_count;
    const char* m_modeName;
};

// The two instances the engine keys use.
NamedModeEntry imapUploadModeEntry(int* field);         // "plain", "asym" only
NamedModeEntry incomingCapabilityEntry(int* field);     // "never", "always", "normal"

// A path directory that does not begin with "/".
class RelativePathEntry {
public:
    explicit RelativePathEntry(std::string* field) : m_field(field) {}
    void operator()(std::string value) const;

private:
    std::string* m_field;
};

// List kinds ----------------------------------------------------------------

// Splits text into the runs between characters of separators and returns
// every run that is not blank, untrimmed, in text order.
std::vector<std::string> splitListItems(const std::string& text, const std::string& separators);

// A separator set and an element converter. parse converts every item of a
// text; the first refused item throws its converter's exception.
template <class T>
class ListParser {
public:
    typedef T (*Converter)(const std::string& item);

    ListParser(std::string separators, Converter converter)
        : m_separators(std::move(separators)), m_converter(converter)
    {
    }

    std::vector<T> parse(const std::string& text) const
    {
        const std::vector<std::string> items = splitListItems(text, m_separators);
        std::vector<T> result;
        result.reserve(items.size());
        for (const std::string& item : items)
            result.push_back(m_converter(item));
        return result;
    }

private:
    std::string m_separators;
    Converter m_converter;
};

// Replaces the whole target list with the parsed items, or throws and leaves
// it untouched.
template <class T>
class ListEntry {
public:
    ListEntry(std::vector<T>* field, std::string separators, typename ListParser<T>::Converter converter)
        : m_field(field), m_parser(std::move(separators), converter)
    {
    }

    void operator()(std::string value) const
    {
        std::vector<T> items = m_parser.parse(value);
        m_field->swap(items);
    }

private:
    std::vector<T>* m_field;
    ListParser<T> m_parser;
};

// Element converters of the list kinds.
AddressStrategy convertAddressStrategy(const std::string& item);
AddressStrategy convertAddressSigningStrategy(const std::string& item);
HostPort convertBoundedHostPort(const std::string& item);   // port 0..65536
HostPort convertHostPort(const std::string& item);          // port 1..65535
ProtocolPort convertProtocolPort(const std::string& item);
int convertPort(const std::string& item);
HostPortAuth convertHostPortAuth(const std::string& item);

struct AddressStrategyListEntry : ListEntry<AddressStrategy> {
    AddressStrategyListEntry(std::vector<AddressStrategy>* field, std::string separators)
        : ListEntry(field, std::move(separators), &convertAddressStrategy) {}
};
struct AddressSigningStrategyListEntry : ListEntry<AddressStrategy> {
    AddressSigningStrategyListEntry(std::vector<AddressStrategy>* field, std::string separators)
        : ListEntry(field, std::move(separators), &convertAddressSigningStrategy) {}
};
struct BoundedHostPortListEntry : ListEntry<HostPort> {
    BoundedHostPortListEntry(std::vector<HostPort>* field, std::string separators)
        : ListEntry(field, std::move(separators), &convertBoundedHostPort) {}
};
struct HostPortListEntry : ListEntry<HostPort> {
    HostPortListEntry(std::vector<HostPort>* field, std::string separators)
        : ListEntry(field, std::move(separators), &convertHostPort) {}
};
struct ProtocolPortListEntry : ListEntry<ProtocolPort> {
    ProtocolPortListEntry(std::vector<ProtocolPort>* field, std::string separators)
        : ListEntry(field, std::move(separators), &convertProtocolPort) {}
};
struct PortListEntry : ListEntry<int> {
    PortListEntry(std::vector<int>* field, std::string separators)
        : ListEntry(field, std::move(separators), &convertPort) {}
};
struct HostPortAuthListEntry : ListEntry<HostPortAuth> {
    HostPortAuthListEntry(std::vector<HostPortAuth>* field, std::string separators)
        : ListEntry(field, std::move(separators), &convertHostPortAuth) {}
};

#endif // CONFIGFILEMANAGER_VALUE_ENTRIES_H
