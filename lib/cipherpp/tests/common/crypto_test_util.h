// Helpers shared by the crypto toolkit's test programs: hex text both ways
// and the checks of cipherpp::exception codes.
#ifndef CIPHERPP_TESTS_COMMON_CRYPTO_TEST_UTIL_H
#define CIPHERPP_TESTS_COMMON_CRYPTO_TEST_UTIL_H

#include <cipherpp/exception.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace crypto_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string& text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ')
            continue;
        else
            throw std::invalid_argument("bad hex digit in test data");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd hex length in test data");
    return out;
}

inline std::string toHex(const std::uint8_t* data, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

inline std::string toHex(const Bytes& b) { return toHex(b.data(), b.size()); }

inline Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// n bytes of a simple pattern that differs with the seed.
inline Bytes patterned(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(seed + 37 * i);
    return b;
}

// Runs f and returns the cipherpp::exception code it throws, or -1 when it
// throws nothing (any other exception type fails the test).
template <class F>
int codeOf(F&& f)
{
    try {
        f();
    } catch (const cipherpp::exception& e) {
        EXPECT_EQ(e.message, std::to_string(e.code));
        return e.code;
    }
    return -1;
}

// Expects f to throw cipherpp::exception with exactly this code (and its
// decimal text as the message).
inline void expectCode(const std::function<void()>& f, std::int32_t code)
{
    const int got = codeOf(f);
    if (got == -1)
        ADD_FAILURE() << "no exception, expected code " << code;
    else
        EXPECT_EQ(got, code);
}

} // namespace crypto_test

#endif
