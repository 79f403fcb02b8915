// cpputils: small byte-wise text helpers of the foundation library.
//
// String lists mirrored into argv-shaped C arrays, white-space trimming,
// character removal and path normalisation. Every function treats
// std::string as a sequence of bytes. White space is the isspace class of the
// C locale, independent of the global locale; bytes 0x80 to 0xFF never count.
#ifndef CPPUTILS_CPPUTILS_H
#define CPPUTILS_CPPUTILS_H

#include <cstdint>
#include <string>
#include <vector>

namespace cpputils {

// A list of strings mirrored into a NULL-terminated array of malloc'ed C
// strings (the shape of an argument vector). The array is a snapshot of the
// list taken by rebuild(); append() does not touch it. The object owns the
// array and every element copy.
class c_vector {
public:
    c_vector();
    virtual ~c_vector();

    c_vector(const c_vector&) = delete;
    c_vector& operator=(const c_vector&) = delete;

    // Appends a copy of s to the list; the array and the count stay as they are.
    void append(const std::string& s);

    // Builds the array afresh from the list. Throws std::runtime_error when
    // memory runs out; the object then holds a null array, or a
    // NULL-terminated partial array, and count 0; the list is unchanged.
    void rebuild();

    // Frees the element copies and the array; array becomes null, count 0.
    // The list is kept.
    void release();

    // Read access for callers: the array (null while none is built) and the
    // number of strings in it.
    char** const& array;
    const std::int32_t& count;

private:
    std::vector<std::string> m_list;
    char** m_array;
    std::int32_t m_count;
};

// Appends the non-empty tokens of text, split at any character of separators,
// to list, then rebuilds its array.
void splitList(const std::string& text, c_vector& list, const std::string& separators);

// True when *c is white space in the C locale (blank, \t, \n, \v, \f, \r).
// Decided here rather than with isspace(), so that the result does not
// depend on the global locale; bytes with the top bit set never count.
// Inline: readers call it for every character.
inline bool isWhiteSpace(const char* c)
{
    switch (*c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        return true;
    default:
        return false;
    }
}

// Trimming, in place; each returns s.
std::string& trimLeft(std::string& s);
std::string& trimRight(std::string& s);
std::string& trim(std::string& s);
std::string& trimTrailingWhitespace(std::string& s);

// Removes every occurrence of every character of set from s; returns s.
std::string& removeCharacters(std::string& s, const std::string& set);

// Normalises path in place: drops "./" and "/./" segments, resolves "dir/../",
// expands a leading "~/" and makes names beginning with "./", "." or "../"
// absolute against the current folder. ".." at the root stays at the root.
// The file system is not consulted. Throws std::runtime_error (from
// currentAbsolutePath) when the current folder is needed and cannot be had.
void normalisePath(std::string& path);

// path with a leading "~/" replaced by $HOME (unchanged when HOME is unset or
// empty, or the path does not begin with "~/").
std::string expandHomeDir(const std::string& path);

// Absolute path of the current folder. Throws std::runtime_error
// "Cannot determine current absolute path (errno=N): <strerror>" on failure.
std::string currentAbsolutePath();

// The steps of normalisePath.
bool startsWithCurrentDir(const std::string& path);
void removeDotSegments(std::string& path);
void resolveParentSegments(std::string& path);
bool startsWithParentDir(const std::string& path);

} // namespace cpputils

#endif // CPPUTILS_CPPUTILS_H
