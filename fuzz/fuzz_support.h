// Shared helpers of the fuzz targets: a check that ends the run with a
// message (libFuzzer then saves the input), and a reader that splits the
// fuzzer's bytes into the pieces a target needs.
#ifndef QUORLIX_FUZZ_SUPPORT_H
#define QUORLIX_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#define FUZZ_CHECK(condition, what)                                                        \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, what); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace fuzz {

// For a value that decoded: its encoding decodes into again with no octets
// left over, and again encodes to the same octets.
template <class T>
void checkReencoding(T& value, T& again)
{
    std::vector<std::uint8_t> first;
    value.encoder().encode(first);
    std::vector<std::uint8_t> copy = first;
    again.encoder().decode(copy);
    FUZZ_CHECK(copy.empty(), "an encoding decodes with octets left over");
    std::vector<std::uint8_t> second;
    again.encoder().encode(second);
    FUZZ_CHECK(first == second, "decode of an encoding encodes differently");
}

// A fresh folder /tmp/<prefix>-XXXXXX, removed with the files in it when
// the process exits. Ends the run when it cannot be made.
inline std::string scratchFolder(const char* prefix)
{
    static std::string folder;
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        std::abort();
    folder = pattern;
    std::atexit([] {
        if (DIR* dir = opendir(folder.c_str())) {
            while (const dirent* entry = readdir(dir))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    unlink((folder + "/" + entry->d_name).c_str());
            closedir(dir);
        }
        rmdir(folder.c_str());
    });
    return folder;
}

// Takes bytes off the front of the input; what runs out reads as zero or
// empty.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t byte()
    {
        return m_pos < m_size ? m_data[m_pos++] : 0;
    }
    std::uint32_t u32()
    {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(byte()) << (8 * i);
        return v;
    }
    // Up to n bytes.
    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        if (n > m_size - m_pos)
            n = m_size - m_pos;
        std::vector<std::uint8_t> out(m_data + m_pos, m_data + m_pos + n);
        m_pos += n;
        return out;
    }
    // A piece whose length is given by the next byte.
    std::vector<std::uint8_t> piece() { return bytes(byte()); }
    std::vector<std::uint8_t> rest() { return bytes(m_size - m_pos); }
    std::string restText()
    {
        const std::vector<std::uint8_t> r = rest();
        return std::string(r.begin(), r.end());
    }
    std::size_t left() const { return m_size - m_pos; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

} // namespace fuzz

#endif
