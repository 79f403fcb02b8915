// The engine's configuration text as its readers share it: lines of a key
// and its value separated by the first "=", and a listening address of a
// host and a port.
//
// The launcher, the redirector's bootstrap, the redirector and the
// configuration program's model all read this text; what each makes of a
// key's value (its limits, its errors) stays with it, but the lines and the
// address are taken apart here, the same way for all. Byte-wise; nothing is
// trimmed: a carriage return at the end of a line stays in its value.
#ifndef CPPUTILS_CONFIG_LINES_H
#define CPPUTILS_CONFIG_LINES_H

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace cpputils {

// One line: the text before its first "=" and the text after it.
struct ConfigLine {
    std::string_view key;
    std::string_view value;
};

// Splits `line` at its first `separator` (the engine's "=", unless a
// caller's syntax names another); false (and `out` untouched) when it has
// none, or the separator is empty. The views point into `line`.
bool splitConfigLine(std::string_view line, ConfigLine& out, std::string_view separator = "=");

// Calls visit(line) for every line of `text`, a view into it without its
// `lineSeparator` ("\n" unless a caller's syntax names another; an empty
// one makes the whole text one line). A last line without a separator is a
// line; a separator at the very end does not start another, empty one; an
// empty text has no lines. visit returns nothing, or false to stop.
template <class Visit>
void forEachConfigLine(std::string_view text, Visit visit, std::string_view lineSeparator = "\n")
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = lineSeparator.empty() ? std::string_view::npos : text.find(lineSeparator, pos);
        if (end == std::string_view::npos)
            end = text.size();
        if constexpr (std::is_same_v<decltype(visit(text.substr(pos, end - pos))), bool>) {
            if (!visit(text.substr(pos, end - pos)))
                return;
        } else {
            visit(text.substr(pos, end - pos));
        }
        pos = end + (end == text.size() ? 0 : lineSeparator.size());
    }
}

// A listening address "host:port" taken apart at its last ":", so that a
// host that holds colons itself (an IPv6 address) keeps them; a host in
// brackets ("[::1]:2525") is given without them. False when there is no
// port separator (no ":", or a bracketed host not followed by ":"). The
// port text is everything after the separator, unread: the caller reads
// it with its own rules. The views point into `value`.
bool splitHostPort(std::string_view value, std::string_view& host, std::string_view& port);

} // namespace cpputils

#endif
