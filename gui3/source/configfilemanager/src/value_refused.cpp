// A value that a configuration text cannot hold.
#include <configfilemanager/value_refused.h>

#include <utility>

ConfigValueRefused::ConfigValueRefused(std::string keyName, std::string value, std::string reason)
    : std::runtime_error("The value of " + keyName + " was not stored: " + reason),
      m_keyName(std::move(keyName)),
      m_value(std::move(value)),
      m_reason(std::move(reason))
{
}
