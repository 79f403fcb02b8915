// One row per bound key: the value entry that reads the key into its member
// and, for a key that is written back, the member comparison and the value
// text. Reading, comparing and writing a key thus name its member once, and
// every list of keys is derived from one table.
#ifndef CONFIGFILEMANAGER_SRC_KEY_BINDING_H
#define CONFIGFILEMANAGER_SRC_KEY_BINDING_H

#include <configfilemanager/config_keys.h>
#include <configfilemanager/config_text.h>
#include <configfilemanager/value_entries.h>
#include <configfilemanager/value_refused.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

template <class Record>
struct KeyBinding {
    ConfigKey key;
    // The entry bound to the member of the given record.
    std::function<ValueEntry(Record&)> entry;
    // Both empty for a key that is read but never written back.
    std::function<bool(const Record&, const Record&)> differs;
    std::function<std::string(const Record&)> text;
    // The entry takes the value text as it stands, blanks included (a text
    // or a relative path, where a blank is part of the value or refuses
    // it); every other entry trims them.
    bool keepsBlanks = false;

    bool written() const { return static_cast<bool>(text); }
};

// A key read into member through the entry makeEntry builds over the
// member's address.
template <class Record, class T, class MakeEntry>
KeyBinding<Record> readOnlyKey(ConfigKey key, T Record::*member, MakeEntry makeEntry)
{
    KeyBinding<Record> binding;
    binding.key = key;
    binding.entry = [member, makeEntry](Record& record) { return ValueEntry(makeEntry(&(record.*member))); };
    using Entry = decltype(makeEntry(static_cast<T*>(nullptr)));
    binding.keepsBlanks =
        std::is_same<Entry, TextEntry>::value || std::is_same<Entry, RelativePathEntry>::value;
    return binding;
}

// A key read as above and written back as text(member) when the member
// differs (lists element by element, in order).
template <class Record, class T, class MakeEntry, class Text>
KeyBinding<Record> writtenKey(ConfigKey key, T Record::*member, MakeEntry makeEntry, Text text)
{
    KeyBinding<Record> binding = readOnlyKey(key, member, makeEntry);
    binding.differs = [member](const Record& a, const Record& b) { return !(a.*member == b.*member); };
    binding.text = [member, text](const Record& record) { return std::string(text(record.*member)); };
    return binding;
}

// Builds an Entry over a field address: the makeEntry of the entry kinds
// that take nothing else.
template <class Entry>
struct MakeEntry {
    template <class T>
    Entry operator()(T* field) const
    {
        return Entry(field);
    }
};

template <class Record>
std::vector<ConfigKey> keysOf(const std::vector<KeyBinding<Record> >& table, bool writtenOnly)
{
    std::vector<ConfigKey> keys;
    for (const KeyBinding<Record>& binding : table)
        if (!writtenOnly || binding.written())
            keys.push_back(binding.key);
    return keys;
}

// The names of the keys of table whose entries keep blanks.
template <class Record>
std::vector<std::string> blankKeepingKeysOf(const std::vector<KeyBinding<Record> >& table)
{
    std::vector<std::string> names;
    for (const KeyBinding<Record>& binding : table)
        if (binding.keepsBlanks)
            names.push_back(configKeyName(binding.key));
    return names;
}

// Those of the engine's and of the accounts' tables.
std::vector<std::string> engineBlankKeepingKeys();
std::vector<std::string> accountBlankKeepingKeys();

template <class Record>
void bindKeys(const std::vector<KeyBinding<Record> >& table, ParserMap& parsers, Record& record)
{
    for (const KeyBinding<Record>& binding : table)
        parsers[configKeyName(binding.key)] = binding.entry(record);
}

// The value text of a written-back key for record, checked: its formatter
// accepts the member and the writer can write the text so that it reads back
// as written; with readBack, also the key's own entry accepts the text (run
// on a copy of record, so record itself is not touched). Throws
// ConfigValueRefused naming the key otherwise.
template <class Record>
std::string checkedValueText(const KeyBinding<Record>& binding, const Record& record, bool readBack)
{
    const std::string name = configKeyName(binding.key);
    std::string text;
    try {
        text = binding.text(record);
    } catch (const std::logic_error& e) {
        throw ConfigValueRefused(name, std::string(), e.what());
    }
    try {
        checkWritableValue(name, text);
    } catch (const std::logic_error& e) {
        throw ConfigValueRefused(name, text, e.what());
    }
    if (!readBack)
        return text;
    Record scratch = record;
    try {
        binding.entry(scratch)(text);
    } catch (const std::logic_error& e) {
        throw ConfigValueRefused(name, text, e.what());
    } catch (const std::bad_cast&) {
        throw ConfigValueRefused(name, text, "'" + text + "' is not a number that " + name + " can hold.");
    }
    return text;
}

inline const char* yesNo(bool value)
{
    return value ? "yes" : "no";
}

inline std::string decimal(long long value)
{
    return std::to_string(value);
}

#endif // CONFIGFILEMANAGER_SRC_KEY_BINDING_H
