// White-space trimming and character removal, with white space as
// cpputils::isWhiteSpace decides it.
#include <cpputils/cpputils.h>

namespace cpputils {

std::string& trimLeft(std::string& s)
{
    std::string::size_type i = 0;
    while (i < s.size() && isWhiteSpace(&s[i]))
        ++i;
    s.erase(0, i);
    return s;
}

std::string& trimRight(std::string& s)
{
    std::string::size_type n = s.size();
    while (n > 0 && isWhiteSpace(&s[n - 1]))
        --n;
    s.erase(n);
    return s;
}

std::string& trim(std::string& s)
{
    return trimRight(trimLeft(s));
}

std::string& trimTrailingWhitespace(std::string& s)
{
    return trimRight(s);
}

std::string& removeCharacters(std::string& s, const std::string& set)
{
    for (char c : set) {
        std::string::size_type out = 0;
        for (std::string::size_type in = 0; in < s.size(); ++in)
            if (s[in] != c)
                s[out++] = s[in];
        s.erase(out);
    }
    return s;
}

} // namespace cpputils
