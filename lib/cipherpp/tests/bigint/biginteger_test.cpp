// Tests of BigInteger: byte forms, the sign and rounding rules of each
// division form, the 32-bit long conversions and the refused arguments.
#include <cipherpp/biginteger.h>
#include <cipherpp/exception.h>

#include "../../src/bigint/biginteger_impl.h"

#include <gtest/gtest.h>

#include "../common/crypto_test_util.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using crypto_test::Bytes;
using crypto_test::expectCode;

BigInteger fromBytes(const Bytes& bytes, bool negative = false)
{
    BigInteger v;
    v.setFromBigEndian(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    if (negative)
        v.negate();
    return v;
}

// Signed hex text of a value, for readable failures.
std::string hex(const BigInteger& v)
{
    static const char digits[] = "0123456789abcdef";
    std::string s = v.isNegative() ? "-" : "";
    const Bytes bytes = bigint_to_bytes(v);
    if (bytes.empty())
        return s + "0";
    for (std::uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}


TEST(BigInteger, SignificantBitsAndBytes)
{
    struct Case { int value; std::uint32_t bits, bytes; };
    const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {255, 8, 1}, {256, 9, 2}, {-5, 3, 1}};
    for (const Case& c : cases) {
        BigInteger v(c.value);
        EXPECT_EQ(v.significantBits(), c.bits) << c.value;
        EXPECT_EQ(v.significantBytes(), c.bytes) << c.value;
    }
}

TEST(BigInteger, SetFromBigEndianIsUnsigned)
{
    EXPECT_EQ(hex(fromBytes({0x00, 0x01})), "01");
    EXPECT_EQ(hex(fromBytes({})), "0");
    EXPECT_EQ(hex(fromBytes({0xFF})), "ff");
    EXPECT_EQ(hex(fromBytes({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 1})), "80000000000000000001");
    EXPECT_EQ(hex(fromBytes(Bytes(16, 0x00))), "0");
    EXPECT_EQ(hex(fromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7})), "07");

    BigInteger v(-9);
    v.setFromBigEndian(nullptr, 0, true);
    EXPECT_TRUE(v.isZero());

    // A long value with leading zero bytes, replacing a negative one, equals
    // the number built byte by byte with the class's own arithmetic, and
    // comes back without the leading zeros.
    Bytes longBytes(3, 0x00);
    for (int i = 0; i < 1021; ++i)
        longBytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    BigInteger expected;
    for (std::uint8_t b : longBytes)
        expected = expected * BigInteger(256) + BigInteger(b);
    BigInteger w(-5);
    w.setFromBigEndian(longBytes.data(), static_cast<std::uint32_t>(longBytes.size()));
    EXPECT_EQ(BigInteger::compare(w, expected), 0);
    EXPECT_EQ(bigint_to_bytes(w), Bytes(longBytes.begin() + 3, longBytes.end()));
}

TEST(BigInteger, WriteBigEndianRightAlignsAndZeroFills)
{
    const BigInteger v(0x1234);
    Bytes exact(2, 0xAA);
    EXPECT_EQ(v.writeBigEndian(exact.data(), 2), 2u);
    EXPECT_EQ(exact, (Bytes{0x12, 0x34}));

    // The leading bytes of a wider field are zero, not left as they were.
    Bytes wide(4, 0xAA);
    EXPECT_EQ(v.writeBigEndian(wide.data(), 4), 2u);
    EXPECT_EQ(wide, (Bytes{0x00, 0x00, 0x12, 0x34}));

    Bytes zero(4, 0xAA);
    EXPECT_EQ(BigInteger(0).writeBigEndian(zero.data(), 4), 0u);
    EXPECT_EQ(zero, Bytes(4, 0x00));

    // The sign is not encoded.
    Bytes negative(3, 0xAA);
    EXPECT_EQ(BigInteger(-0x1234).writeBigEndian(negative.data(), 3), 2u);
    EXPECT_EQ(negative, (Bytes{0x00, 0x12, 0x34}));

    EXPECT_EQ(v.writeBigEndian(nullptr, 4), 0u);
}

TEST(BigInteger, WriteBigEndianTooSmallRaises1000AndWritesNothing)
{
    Bytes one(1, 0xAA);
    expectCode([&] { BigInteger(0x1234).writeBigEndian(one.data(), 1); },
               cipherpp::ERR_BIGINT_BUFFER_TOO_SMALL);
    EXPECT_EQ(one, Bytes(1, 0xAA));
    expectCode([&] { BigInteger(1).writeBigEndian(one.data(), 0); },
               cipherpp::ERR_BIGINT_BUFFER_TOO_SMALL);
}

TEST(BigInteger, BigintToBytesIsMinimalMagnitude)
{
    EXPECT_EQ(bigint_to_bytes(BigInteger(0)), Bytes{});
    EXPECT_EQ(bigint_to_bytes(BigInteger(255)), Bytes{0xFF});
    EXPECT_EQ(bigint_to_bytes(BigInteger(256)), (Bytes{0x01, 0x00}));
    EXPECT_EQ(bigint_to_bytes(BigInteger(-255)), Bytes{0xFF});

    // The iterator form appends and returns the position after the bytes.
    Bytes out{0xEE};
    auto it = bigint_to_bytes(fromBytes({0x00, 0x00, 0x01, 0x02, 0x03}), std::back_inserter(out));
    *it = 0x77;
    EXPECT_EQ(out, (Bytes{0xEE, 0x01, 0x02, 0x03, 0x77}));
}

TEST(BigInteger, DivisionFormsFollowTheirRoundingRules)
{
    const BigInteger m7(-7);

    EXPECT_EQ(hex(BigInteger::nonNegativeMod(m7, 3)), "02");
    EXPECT_EQ(hex(m7 % BigInteger(-3)), "02");
    EXPECT_EQ(hex(BigInteger::quotient(m7, 2)), "-03");
    EXPECT_EQ(hex(BigInteger::quotientByInt(m7, 2u)), "-03");
    EXPECT_EQ(BigInteger::remainderByInt(m7, 3u), 1u);
    EXPECT_EQ(BigInteger::remainderByInt(BigInteger(7), 3u), 1u);
    EXPECT_EQ(hex(BigInteger::shiftedRight(m7, 1)), "-03");
    EXPECT_EQ(hex(BigInteger::shiftedLeft(m7, 4)), "-70");

    BigInteger a = m7;
    a %= 3u;
    EXPECT_EQ(hex(a), "02");
    a = m7;
    a %= BigInteger(-3);
    EXPECT_EQ(hex(a), "02");
    a = m7;
    a /= 2u;
    EXPECT_EQ(hex(a), "-03");
    a = m7;
    a /= BigInteger(2);
    EXPECT_EQ(hex(a), "-03");
    a = m7;
    a >>= 1;
    EXPECT_EQ(hex(a), "-04");
    a <<= 2;
    EXPECT_EQ(hex(a), "-10");

    BigInteger q, r;
    BigInteger::divide(r, q, m7, 2);
    EXPECT_EQ(hex(q), "-03");
    EXPECT_EQ(hex(r), "-01");

    std::uint32_t wordRemainder = 99;
    BigInteger::divideByInt(wordRemainder, q, m7, 3u);
    EXPECT_EQ(hex(q), "-02");
    EXPECT_EQ(wordRemainder, 1u);

    BigInteger::divideByPowerOf2(r, q, m7, 1);
    EXPECT_EQ(hex(q), "-03");
    EXPECT_EQ(hex(r), "-01");

    // The dividend may also be one of the results.
    BigInteger x(0x1235);
    BigInteger::divideByPowerOf2(r, x, x, 4);
    EXPECT_EQ(hex(x), "0123");
    EXPECT_EQ(hex(r), "05");
}

TEST(BigInteger, ModularInverseGcdAndPowers)
{
    struct Case { int a, m, inverse; };
    const Case inverses[] = {{3, 7, 5}, {2, 4, 0}, {5, 1, 0}, {0, 7, 0}, {-3, 7, 2}, {3, -7, 5}};
    for (const Case& c : inverses) {
        EXPECT_EQ(hex(BigInteger::modularInverse(c.a, c.m)), hex(c.inverse)) << c.a << " mod " << c.m;
        EXPECT_EQ(BigInteger::modularInverseInt(c.a, c.m), c.inverse) << c.a << " mod " << c.m;
    }

    EXPECT_EQ(hex(BigInteger::gcd(0, 0)), "0");
    EXPECT_EQ(hex(BigInteger::gcd(-12, 18)), "06");
    EXPECT_EQ(hex(BigInteger::productMod(-3, 4, 5)), "03");
    EXPECT_EQ(hex(BigInteger::powMod(4, 13, 497)), hex(445));
    EXPECT_EQ(hex(BigInteger::powMod(-2, 3, 5)), "02");
    // 2^127 - 1 is prime: Fermat gives 3^(p-1) = 1 mod p.
    BigInteger p(1);
    p <<= 127;
    p -= 1;
    EXPECT_TRUE(BigInteger::powMod(3, p - 1, p).isOne());
    EXPECT_EQ(hex(BigInteger::squareRoot(17)), "04");
    EXPECT_TRUE(BigInteger::isSquare(16));
    EXPECT_FALSE(BigInteger::isSquare(15));
    EXPECT_TRUE(BigInteger::isSquare(0));
    EXPECT_EQ(hex(BigInteger::multiplicativeInverse(1)), "01");
    EXPECT_EQ(hex(BigInteger::multiplicativeInverse(7)), "0");
}

TEST(BigInteger, BitAndByteAccess)
{
    EXPECT_EQ(BigInteger(255).getByte(10), 0);
    EXPECT_EQ(BigInteger(0x1234).getByte(0), 0x34);
    EXPECT_EQ(BigInteger(0x1234).getByte(1), 0x12);
    // Bits read in two's complement, but bytes stop at the magnitude.
    EXPECT_TRUE(BigInteger(-2).getBit(40));
    EXPECT_FALSE(BigInteger(-2).getBit(0));
    EXPECT_EQ(BigInteger(-2).getByte(0), 0x02);

    BigInteger v;
    v.setByte(2, 0xAB);
    EXPECT_EQ(hex(v), "ab0000");
    v.setByte(2, 0x01);
    EXPECT_EQ(hex(v), "010000");
    v.setBit(0, true);
    v.setBit(16, false);
    EXPECT_EQ(hex(v), "01");
    v.setBit(200, true);
    EXPECT_EQ(v.significantBits(), 201u);
}

TEST(BigInteger, LongMeansSigned32Bit)
{
    struct Case { BigInteger value; bool fits; std::int32_t asLong; };
    BigInteger two32(1);
    two32 <<= 32;
    const Case cases[] = {
        {BigInteger(INT32_MAX), true, INT32_MAX},
        {BigInteger(INT32_MAX) + 1, false, 0},        // low 31 bits of 2^31
        {BigInteger(INT32_MAX) + 8, false, 7},
        {BigInteger(INT32_MIN), true, INT32_MIN},
        {BigInteger(INT32_MIN) - 1, false, -1},       // GMP's rule for negatives
        {two32 + 5, false, 5},
        {-(two32 + 5), false, -5},
        {BigInteger(-1), true, -1},
        {BigInteger(0), true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.fitsLong(), c.fits) << hex(c.value);
        EXPECT_EQ(c.value.toLong(), c.asLong) << hex(c.value);
    }
}

TEST(BigInteger, PredicatesAndComparison)
{
    EXPECT_TRUE(BigInteger(1).isOne());
    EXPECT_FALSE(BigInteger(-1).isOne());
    EXPECT_TRUE(!BigInteger(0));
    EXPECT_TRUE(BigInteger(0).isEven());
    EXPECT_FALSE(BigInteger(0).isOdd());
    EXPECT_TRUE(BigInteger(-3).isOdd());
    EXPECT_TRUE(BigInteger(0).notNegative());
    EXPECT_TRUE(BigInteger(-1).isNegative());

    BigInteger big(1);
    big <<= 100;
    EXPECT_LT(BigInteger::compare(-big, 1), 0);
    EXPECT_EQ(BigInteger::compare(big, BigInteger::shiftedLeft(1, 100)), 0);
    EXPECT_TRUE(BigInteger(-1) < BigInteger(1));
    EXPECT_TRUE(big >= big);
    EXPECT_FALSE(big > big);
    EXPECT_TRUE(BigInteger(2) <= big);
}

TEST(BigInteger, ValueSemantics)
{
    BigInteger a(42);
    const BigInteger& same = a; // self-assignment, through a name the compiler does not see through
    a = same;
    EXPECT_EQ(hex(a), "2a");

    BigInteger b(a);
    b += 1;
    EXPECT_EQ(hex(a), "2a");
    EXPECT_EQ(hex(b), "2b");

    a.swap(b);
    EXPECT_EQ(hex(a), "2b");
    EXPECT_EQ(hex(b), "2a");

    b.assignInt(-5);
    EXPECT_EQ(hex(b.makeAbsolute()), "05");
    EXPECT_EQ(hex(b.makeNegative()), "-05");
    EXPECT_EQ(hex(b.makeNegative()), "-05");
    EXPECT_EQ(hex(BigInteger::doubled(b)), "-0a");
    EXPECT_EQ(hex(BigInteger::squared(b)), "19");
    EXPECT_EQ(hex(BigInteger::absoluteValue(b)), "05");
    EXPECT_EQ(hex(+b), "-05");
}

TEST(BigInteger, UndefinedArgumentsAreRefused)
{
    const BigInteger zero;
    BigInteger q, r;
    std::uint32_t w = 0;
    const std::vector<std::function<void()>> refused = {
        [&] { BigInteger x(5); x /= zero; },
        [&] { BigInteger x(5); x %= zero; },
        [&] { BigInteger x(5); x /= 0u; },
        [&] { BigInteger x(5); x %= 0u; },
        [&] { BigInteger::quotient(5, zero); },
        [&] { BigInteger::nonNegativeMod(5, zero); },
        [&] { BigInteger::quotientByInt(5, 0u); },
        [&] { BigInteger::remainderByInt(5, 0u); },
        [&] { BigInteger::divide(r, q, 5, zero); },
        [&] { BigInteger::divideByInt(w, q, 5, 0u); },
        [&] { BigInteger::productMod(2, 3, zero); },
        [&] { BigInteger::powMod(2, 3, zero); },
        [&] { BigInteger::powMod(2, -1, 7); },
        [&] { BigInteger::modularInverse(3, zero); },
        [&] { BigInteger::modularInverseInt(3, 0); },
        [&] { BigInteger::squareRoot(-4); },
        [&] { BigInteger::isSquare(-4); },
    };
    for (const auto& f : refused)
        expectCode(f, cipherpp::ERR_PRECONDITION);
}

} // namespace

// Big integers carry key material: GMP must hand its blocks back through the
// toolkit's wiping functions, and a reallocation must keep the value.
TEST(BigIntegerMemory, GmpUsesTheWipingAllocator)
{
    BigInteger value(7);
    void* (*alloc)(size_t) = nullptr;
    void* (*realloc)(void*, size_t, size_t) = nullptr;
    void (*release)(void*, size_t) = nullptr;
    mp_get_memory_functions(&alloc, &realloc, &release);
    EXPECT_EQ(alloc, &cipherpp_detail::wipingAlloc);
    EXPECT_EQ(realloc, &cipherpp_detail::wipingRealloc);
    EXPECT_EQ(release, &cipherpp_detail::wipingFree);

    auto* block = static_cast<unsigned char*>(cipherpp_detail::wipingAlloc(16));
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<unsigned char>(i + 1);
    block = static_cast<unsigned char*>(cipherpp_detail::wipingRealloc(block, 16, 4096));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(block[i], i + 1);
    cipherpp_detail::wipingFree(block, 4096);

    // Values that grow through many reallocations stay right.
    BigInteger big(1);
    for (int i = 0; i < 200; ++i)
        big = big * BigInteger(65537);
    BigInteger back(big);
    for (int i = 0; i < 200; ++i)
        back /= BigInteger(65537);
    EXPECT_FALSE(back < BigInteger(1));
    EXPECT_FALSE(back > BigInteger(1));
}
