// Taking the engine's configuration lines and listening addresses apart.
#include <cpputils/config_lines.h>

namespace cpputils {

bool splitConfigLine(std::string_view line, ConfigLine& out, std::string_view separator)
{
    if (separator.empty())
        return false;
    // The usual one-character separator is looked for as a character.
    const std::size_t at = separator.size() == 1 ? line.find(separator[0]) : line.find(separator);
    if (at == std::string_view::npos)
        return false;
    out.key = line.substr(0, at);
    out.value = line.substr(at + separator.size());
    return true;
}

bool splitHostPort(std::string_view value, std::string_view& host, std::string_view& port)
{
    if (!value.empty() && value[0] == '[') {
        // The colons inside the brackets are the host's own.
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':')
            return false;
        host = value.substr(1, close - 1);
        port = value.substr(close + 2);
        return true;
    }
    // The port never holds a colon; the host may.
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    return true;
}

} // namespace cpputils
