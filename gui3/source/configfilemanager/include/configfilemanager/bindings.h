// Bindings of the engine configuration keys to the fields of one
// m_configuration, for reading, and the write-back of the changed ones: which
// keys changed between two records and the value text each gets.
//
// The value texts are forms that the key's own value entry reads back to
// the same value: plain decimal numbers (time spans in seconds), "yes" and
// "no", mode and strategy words, lists joined with ";" (LSP_PORTS with ",",
// TR_PROXY_HTTP_PROXIES with ", ").
#ifndef CONFIGFILEMANAGER_BINDINGS_H
#define CONFIGFILEMANAGER_BINDINGS_H

#include <configfilemanager/config_keys.h>
#include <configfilemanager/config_text.h>
#include <configfilemanager/configuration.h>
#include <configfilemanager/value_entries.h>
#include <configfilemanager/value_refused.h>

#include <string>
#include <vector>

// The 36 engine keys that are bound for reading, in binding order.
const std::vector<ConfigKey>& engineBoundKeys();

// The 33 of them that are written back when changed, in the same order
// (TR_KEY_DB_CERT, TR_KEY_ARCHIVE and TR_SMTP_SERVER_AUTH are read only).
const std::vector<ConfigKey>& engineWrittenKeys();

// Puts one value entry per bound key into parsers, each writing into a
// field of config; an entry already under the same name is replaced. The
// entries keep config's field addresses: config must stay where it is while
// parsers is used (assigning a whole record to it keeps them valid).
void bindEngineKeys(ParserMap& parsers, m_configuration& config);

// The value text written back for key, one of engineWrittenKeys(). Mode
// indexes outside their word table are written as the word of the field's
// default. Throws std::invalid_argument for any other key, and
// mavrosi::invalid_argument for a list element whose texts hold the list's
// separators.
std::string engineValueText(ConfigKey key, const m_configuration& config);

// For each of the 33 written-back keys whose member differs between current
// and saved, sets changed[key] to its value text for current (inserting or
// replacing); keys whose members are equal are left alone, and nothing is
// ever removed. Members read but never written back (m_path_certdb,
// m_path_keyarchive, m_smtp_server_auth_vector) and members without a key
// are not compared. Throws as engineValueText does.
void collectChangedValues(const m_configuration& current, const m_configuration& saved,
                          ChangedValues& changed);

// How far collectCheckedChangedValues checks a value text: that the text
// writer can write it so that it reads back as written (a line break, a NUL
// byte or "#" in it, or a list element holding the list's separators, is
// refused), and optionally also that the key's own entry accepts it, as the
// engine reads the text back (for values a user typed).
enum class ValueCheck { Written, WrittenAndReadBack };

// As collectChangedValues, but every value text is checked before it is set.
// Throws ConfigValueRefused for the first refused key in binding order, with
// changed left exactly as it was.
void collectCheckedChangedValues(const m_configuration& current, const m_configuration& saved,
                                 ChangedValues& changed, ValueCheck check = ValueCheck::Written);

#endif // CONFIGFILEMANAGER_BINDINGS_H
