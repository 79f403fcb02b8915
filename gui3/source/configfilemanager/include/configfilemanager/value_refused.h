// ConfigValueRefused: a value that a configuration text cannot hold.
//
// A value is refused when the text writer cannot write it so that it reads
// back as written (a line break, a NUL byte or the comment marker "#" in it,
// a list element holding the list's separators), or when the key's own entry
// would refuse it as the text is read back (the engine reads the text the
// same way). The error names the key, so that a window can name its field.
#ifndef CONFIGFILEMANAGER_VALUE_REFUSED_H
#define CONFIGFILEMANAGER_VALUE_REFUSED_H

#include <stdexcept>
#include <string>

class ConfigValueRefused : public std::runtime_error {
public:
    // what(): "The value of <key> was not stored: <reason>".
    ConfigValueRefused(std::string keyName, std::string value, std::string reason);

    // The key text, as in the configuration text ("TR_PROXY_PAC_URL").
    const std::string& keyName() const { return m_keyName; }
    // The value text that was refused.
    const std::string& value() const { return m_value; }
    // Why, in a sentence of its own.
    const std::string& reason() const { return m_reason; }

private:
    std::string m_keyName;
    std::string m_value;
    std::string m_reason;
};

#endif // CONFIGFILEMANAGER_VALUE_REFUSED_H
