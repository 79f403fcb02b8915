// Value entries: each converts its value text completely before it touches
// its field, so a refused value leaves the field as it was.
#include <configfilemanager/value_entries.h>

#include <mavrosi/converters.h>
#include <mavrosi/validators.h>
#include <orvexcept/orvexcept.h>

#include <cpputils/cpputils.h>

#include <boost/lexical_cast.hpp>

const std::vector<std::string>& imapUploadModeWords()
{
    static const std::vector<std::string> words = {"plain", "asym", "sym"};
    return words;
}

const std::vector<std::string>& incomingCapabilityWords()
{
    static const std::vector<std::string> words = {"never", "always", "normal"};
    return words;
}

const std::vector<std::string>& headerReportIncomingWords()
{
    static const std::vector<std::string> words = {"none", "from-short", "from-long", "subject-short",
                                                   "subject-long"};
    return words;
}

const std::vector<std::string>& headerReportOutgoingWords()
{
    static const std::vector<std::string> words = {"none", "short", "long"};
    return words;
}

const std::string& modeWord(const std::vector<std::string>& words, int index, int fallbackIndex)
{
    if (index < 0 || static_cast<std::size_t>(index) >= words.size())
        index = fallbackIndex;
    return words.at(static_cast<std::size_t>(index));
}

void IntegerEntry::operator()(std::string value) const
{
    cpputils::trimLeft(value);
    cpputils::trimTrailingWhitespace(value);
    *m_field = boost::lexical_cast<int>(value);
}

void TimeSpanEntry::operator()(std::string value) const
{
    if (m_unsigned)
        *m_unsigned = mavrosi::parseTimeSpanUnsigned(std::move(value));
    else
        *m_signed = mavrosi::parseTimeSpan(std::move(value));
}

void TextEntry::operator()(std::string value) const
{
    m_field->swap(value);
}

void OrvgicAddressEntry::operator()(std::string value) const
{
    *m_field = mavrosi::validateOrvgicAddress(value);
}

void NamedModeEntry::operator()(std::string value) const
{
    *m_field = mavrosi::parseNamedMode(std::move(value), *m_words, m_count, m_modeName);
}

NamedModeEntry imapUploadModeEntry(int* field)
{
    // The table also names "sym", which the engine key does not take.
    return NamedModeEntry(field, &imapUploadModeWords(), 2, "IMAP-upload-mode");
}

NamedModeEntry incomingCapabilityEntry(int* field)
{
    return NamedModeEntry(field, &incomingCapabilityWords(), 3, "incoming capability mode");
}

void RelativePathEntry::operator()(std::string value) const
{
    std::string path = mavrosi::validatePathDirectory(value);
    if (!path.empty() && path[0] == '/')
        throw mavrosi::invalid_argument("'" + value + "' is not a relative path.");
    m_field->swap(path);
}

std::vector<std::string> splitListItems(const std::string& text, const std::string& separators)
{
    // The items are the runs between separators (empty runs dropped, as a
    // tokenizer that drops its delimiters would); runs of blanks only are
    // dropped too. An item keeps its blanks: the converters trim.
    std::vector<std::string> items;
    // Room for the lists the engine's configuration holds without growing.
    items.reserve(8);
    bool isSeparator[256] = {};
    for (char c : separators)
        isSeparator[static_cast<unsigned char>(c)] = true;
    auto separatorAt = [&](std::size_t i) { return isSeparator[static_cast<unsigned char>(text[i])]; };
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        while (start < text.size() && separatorAt(start))
            ++start;
        if (start == text.size())
            break;
        std::size_t end = start;
        while (end < text.size() && !separatorAt(end))
            ++end;
        for (std::size_t i = start; i < end; ++i) {
            if (!cpputils::isWhiteSpace(&text[i])) {
                items.emplace_back(text, start, end - start);
                break;
            }
        }
        pos = end;
    }
    return items;
}

AddressStrategy convertAddressStrategy(const std::string& item)
{
    return mavrosi::parseAddressStrategy(item);
}

AddressStrategy convertAddressSigningStrategy(const std::string& item)
{
    return mavrosi::parseAddressSigningStrategy(item);
}

HostPort convertBoundedHostPort(const std::string& item)
{
    return mavrosi::parseHostPortInRange(item);
}

HostPort convertHostPort(const std::string& item)
{
    return mavrosi::parseHostPort(item);
}

ProtocolPort convertProtocolPort(const std::string& item)
{
    return mavrosi::parseProtocolPort(item);
}

int convertPort(const std::string& item)
{
    return mavrosi::validatePort(item);
}

HostPortAuth convertHostPortAuth(const std::string& item)
{
    return mavrosi::parseHostPortAuth(item);
}
