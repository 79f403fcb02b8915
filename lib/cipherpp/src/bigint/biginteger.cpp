// BigInteger over GMP's mpz layer.
//
// Each operation names the GMP call whose rounding and sign rule it has;
// callers depend on those rules (for example %= gives [0, abs(b)) while
// divide gives a remainder with the sign of the dividend). Divisions by
// zero are refused here because GMP would raise SIGFPE.
#include "cipherpp/biginteger.h"

#include "bigint/biginteger_impl.h"
#include "cipherpp/exception.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void requireNonZero(mpz_srcptr value) { cipherpp::require(mpz_sgn(value) != 0); }

std::uint64_t bitIndex(std::uint32_t byteIndex, unsigned k)
{
    return static_cast<std::uint64_t>(byteIndex) * 8u + k;
}

} // namespace

namespace cipherpp_detail {

namespace {

[[noreturn]] void outOfMemory(std::size_t size)
{
    // Not GMP's own words: lintian takes those for a copy of GMP built in.
    std::fprintf(stderr, "big integer: out of memory for %zu bytes\n", size);
    std::abort();
}

} // namespace

void* wipingAlloc(std::size_t size)
{
    void* block = std::malloc(size);
    if (block == nullptr)
        outOfMemory(size);
    return block;
}

void* wipingRealloc(void* block, std::size_t oldSize, std::size_t newSize)
{
    void* moved = wipingAlloc(newSize);
    if (block != nullptr) {
        std::memcpy(moved, block, oldSize < newSize ? oldSize : newSize);
        wipingFree(block, oldSize);
    }
    return moved;
}

void wipingFree(void* block, std::size_t size)
{
    if (block == nullptr)
        return;
    explicit_bzero(block, size);
    std::free(block);
}

void installWipingAllocator()
{
    static const bool installed = [] {
        mp_set_memory_functions(wipingAlloc, wipingRealloc, wipingFree);
        return true;
    }();
    (void)installed;
}

} // namespace cipherpp_detail

// Construction, assignment, destruction ------------------------------------

BigInteger::BigInteger() : impl_(new BigIntegerImpl) {}

BigInteger::BigInteger(const BigInteger& other) : impl_(new BigIntegerImpl)
{
    mpz_set(impl_->z, other.impl_->z);
}

BigInteger::BigInteger(int value) : impl_(new BigIntegerImpl)
{
    if (value != 0)
        mpz_set_si(impl_->z, value);
}

BigInteger::~BigInteger()
{
    delete impl_;
    impl_ = nullptr;
}

BigInteger& BigInteger::operator=(const BigInteger& other)
{
    if (impl_ != other.impl_)
        mpz_set(impl_->z, other.impl_->z);
    return *this;
}

void BigInteger::assignInt(int value)
{
    mpz_set_si(impl_->z, value);
}

// Size, bytes and bits -----------------------------------------------------

std::uint32_t BigInteger::significantBits() const
{
    if (mpz_sgn(impl_->z) == 0)
        return 0;
    return static_cast<std::uint32_t>(mpz_sizeinbase(impl_->z, 2));
}

std::uint32_t BigInteger::significantBytes() const
{
    return (significantBits() + 7) / 8;
}

void BigInteger::setFromBigEndian(const std::uint8_t* bytes, std::uint32_t length, bool /*flag*/)
{
    mpz_set_ui(impl_->z, 0);
    if (length == 0)
        return;
    cipherpp::require(bytes != nullptr);
    // The same value as multiplying by 256 and adding each byte in turn.
    // The limbs are assembled here from the bytes, the last bytes making
    // the lowest limb: mpz_import of single bytes takes a slow path.
    constexpr std::size_t LIMB_BYTES = sizeof(mp_limb_t);
    static_assert(GMP_NAIL_BITS == 0 && GMP_NUMB_BITS == 8 * LIMB_BYTES, "limbs of whole bytes");
    const std::size_t limbs = (length + LIMB_BYTES - 1) / LIMB_BYTES;
    mp_limb_t* out = mpz_limbs_write(impl_->z, static_cast<mp_size_t>(limbs));
    const std::uint8_t* end = bytes + length;
    for (std::size_t i = 0; i + 1 < limbs; ++i) {
        end -= LIMB_BYTES;
        mp_limb_t limb = 0;
        for (std::size_t b = 0; b < LIMB_BYTES; ++b)
            limb = (limb << 8) | end[b];
        out[i] = limb;
    }
    mp_limb_t top = 0;
    for (const std::uint8_t* p = bytes; p < end; ++p)
        top = (top << 8) | *p;
    out[limbs - 1] = top;
    mpz_limbs_finish(impl_->z, static_cast<mp_size_t>(limbs));
}

std::uint32_t BigInteger::writeBigEndian(std::uint8_t* buffer, std::uint32_t length) const
{
    if (buffer == nullptr)
        return 0;
    const std::uint32_t needed = significantBytes();
    if (needed > length)
        throw cipherpp::exception(cipherpp::ERR_BIGINT_BUFFER_TOO_SMALL);
    // Leading bytes are part of a fixed-width field on the wire: a caller
    // that reuses a buffer must not see its old contents there.
    std::memset(buffer, 0, length - needed);
    if (needed != 0) {
        size_t count = 0;
        mpz_export(buffer + (length - needed), &count, 1, 1, 0, 0, impl_->z);
    }
    return needed;
}

bool BigInteger::getBit(std::uint32_t n) const
{
    return mpz_tstbit(impl_->z, n) != 0;
}

void BigInteger::setBit(std::uint32_t n, bool value)
{
    if (value)
        mpz_setbit(impl_->z, n);
    else
        mpz_clrbit(impl_->z, n);
}

std::uint8_t BigInteger::getByte(std::uint32_t n) const
{
    const std::uint64_t bits = significantBits();
    std::uint8_t result = 0;
    for (unsigned k = 0; k < 8; ++k) {
        const std::uint64_t bit = bitIndex(n, k);
        if (bit < bits && mpz_tstbit(impl_->z, static_cast<mp_bitcnt_t>(bit)))
            result = static_cast<std::uint8_t>(result | (1u << k));
    }
    return result;
}

void BigInteger::setByte(std::uint32_t n, std::uint8_t value)
{
    for (unsigned k = 0; k < 8; ++k) {
        const auto bit = static_cast<mp_bitcnt_t>(bitIndex(n, k));
        if (value & (1u << k))
            mpz_setbit(impl_->z, bit);
        else
            mpz_clrbit(impl_->z, bit);
    }
}

bool BigInteger::fitsLong() const
{
    return mpz_cmp_si(impl_->z, INT32_MIN) >= 0 && mpz_cmp_si(impl_->z, INT32_MAX) <= 0;
}

std::int32_t BigInteger::toLong() const
{
    // GMP's mpz_get_si on a 32-bit long: the low 31 bits of the magnitude
    // for positive values, -1 - ((low word - 1) & 0x7FFFFFFF) for negative
    // ones. Both are exact for every value that fits.
    const int sign = mpz_sgn(impl_->z);
    if (sign == 0)
        return 0;
    const auto low = static_cast<std::uint32_t>(mpz_getlimbn(impl_->z, 0) & 0xFFFFFFFFu);
    if (sign > 0)
        return static_cast<std::int32_t>(low & 0x7FFFFFFFu);
    return static_cast<std::int32_t>(-1 - static_cast<std::int64_t>((low - 1u) & 0x7FFFFFFFu));
}

// Predicates ---------------------------------------------------------------

bool BigInteger::isZero() const { return mpz_sgn(impl_->z) == 0; }
bool BigInteger::operator!() const { return isZero(); }
bool BigInteger::notZero() const { return !isZero(); }
bool BigInteger::isNegative() const { return mpz_sgn(impl_->z) < 0; }
bool BigInteger::notNegative() const { return mpz_sgn(impl_->z) >= 0; }
bool BigInteger::isOdd() const { return mpz_odd_p(impl_->z) != 0; }
bool BigInteger::isEven() const { return mpz_even_p(impl_->z) != 0; }
bool BigInteger::isOne() const { return mpz_cmp_ui(impl_->z, 1) == 0; }

int BigInteger::compare(const BigInteger& a, const BigInteger& b)
{
    return mpz_cmp(a.impl_->z, b.impl_->z);
}

// In-place arithmetic ------------------------------------------------------

BigInteger& BigInteger::operator+=(const BigInteger& b)
{
    mpz_add(impl_->z, impl_->z, b.impl_->z);
    return *this;
}

BigInteger& BigInteger::operator-=(const BigInteger& b)
{
    mpz_sub(impl_->z, impl_->z, b.impl_->z);
    return *this;
}

BigInteger& BigInteger::operator*=(const BigInteger& b)
{
    mpz_mul(impl_->z, impl_->z, b.impl_->z);
    return *this;
}

BigInteger& BigInteger::operator/=(const BigInteger& b)
{
    requireNonZero(b.impl_->z);
    mpz_tdiv_q(impl_->z, impl_->z, b.impl_->z);
    return *this;
}

BigInteger& BigInteger::operator%=(const BigInteger& b)
{
    requireNonZero(b.impl_->z);
    mpz_mod(impl_->z, impl_->z, b.impl_->z);
    return *this;
}

BigInteger& BigInteger::operator/=(std::uint32_t d)
{
    cipherpp::require(d != 0);
    mpz_tdiv_q_ui(impl_->z, impl_->z, d);
    return *this;
}

BigInteger& BigInteger::operator%=(std::uint32_t d)
{
    cipherpp::require(d != 0);
    mpz_fdiv_r_ui(impl_->z, impl_->z, d);
    return *this;
}

BigInteger& BigInteger::operator<<=(std::uint32_t n)
{
    mpz_mul_2exp(impl_->z, impl_->z, n);
    return *this;
}

BigInteger& BigInteger::operator>>=(std::uint32_t n)
{
    mpz_fdiv_q_2exp(impl_->z, impl_->z, n);
    return *this;
}

BigInteger& BigInteger::negate()
{
    mpz_neg(impl_->z, impl_->z);
    return *this;
}

BigInteger& BigInteger::makeAbsolute()
{
    mpz_abs(impl_->z, impl_->z);
    return *this;
}

BigInteger& BigInteger::makeNegative()
{
    mpz_abs(impl_->z, impl_->z);
    mpz_neg(impl_->z, impl_->z);
    return *this;
}

void BigInteger::swap(BigInteger& other)
{
    mpz_swap(impl_->z, other.impl_->z);
}

// Value-returning operations -----------------------------------------------

BigInteger BigInteger::operator+() const
{
    return *this;
}

BigInteger BigInteger::operator-() const
{
    BigInteger r;
    mpz_neg(r.impl_->z, impl_->z);
    return r;
}

BigInteger BigInteger::sum(const BigInteger& a, const BigInteger& b)
{
    BigInteger r;
    mpz_add(r.impl_->z, a.impl_->z, b.impl_->z);
    return r;
}

BigInteger BigInteger::difference(const BigInteger& a, const BigInteger& b)
{
    BigInteger r;
    mpz_sub(r.impl_->z, a.impl_->z, b.impl_->z);
    return r;
}

BigInteger BigInteger::product(const BigInteger& a, const BigInteger& b)
{
    BigInteger r;
    mpz_mul(r.impl_->z, a.impl_->z, b.impl_->z);
    return r;
}

BigInteger BigInteger::quotient(const BigInteger& a, const BigInteger& b)
{
    requireNonZero(b.impl_->z);
    BigInteger r;
    mpz_tdiv_q(r.impl_->z, a.impl_->z, b.impl_->z);
    return r;
}

BigInteger BigInteger::nonNegativeMod(const BigInteger& a, const BigInteger& m)
{
    requireNonZero(m.impl_->z);
    BigInteger r;
    mpz_mod(r.impl_->z, a.impl_->z, m.impl_->z);
    return r;
}

BigInteger BigInteger::quotientByInt(const BigInteger& a, std::uint32_t d)
{
    cipherpp::require(d != 0);
    BigInteger r;
    mpz_tdiv_q_ui(r.impl_->z, a.impl_->z, d);
    return r;
}

std::uint32_t BigInteger::remainderByInt(const BigInteger& a, std::uint32_t d)
{
    cipherpp::require(d != 0);
    BigInteger q;
    return static_cast<std::uint32_t>(mpz_tdiv_q_ui(q.impl_->z, a.impl_->z, d));
}

BigInteger BigInteger::shiftedRight(const BigInteger& a, std::uint32_t n)
{
    BigInteger r;
    mpz_tdiv_q_2exp(r.impl_->z, a.impl_->z, n);
    return r;
}

BigInteger BigInteger::shiftedLeft(const BigInteger& a, std::uint32_t n)
{
    BigInteger r;
    mpz_mul_2exp(r.impl_->z, a.impl_->z, n);
    return r;
}

BigInteger BigInteger::absoluteValue(const BigInteger& a)
{
    BigInteger r;
    mpz_abs(r.impl_->z, a.impl_->z);
    return r;
}

BigInteger BigInteger::doubled(const BigInteger& a)
{
    BigInteger r;
    mpz_add(r.impl_->z, a.impl_->z, a.impl_->z);
    return r;
}

BigInteger BigInteger::squared(const BigInteger& a)
{
    BigInteger r;
    mpz_mul(r.impl_->z, a.impl_->z, a.impl_->z);
    return r;
}

BigInteger BigInteger::squareRoot(const BigInteger& a)
{
    cipherpp::require(a.notNegative());
    BigInteger r;
    mpz_sqrt(r.impl_->z, a.impl_->z);
    return r;
}

bool BigInteger::isSquare(const BigInteger& a)
{
    cipherpp::require(a.notNegative());
    BigInteger root;
    mpz_sqrt(root.impl_->z, a.impl_->z);
    BigInteger square;
    mpz_mul(square.impl_->z, root.impl_->z, root.impl_->z);
    return mpz_cmp(square.impl_->z, a.impl_->z) == 0;
}

BigInteger BigInteger::multiplicativeInverse(const BigInteger& a)
{
    return BigInteger(a.isOne() ? 1 : 0);
}

BigInteger BigInteger::modularInverse(const BigInteger& a, const BigInteger& m)
{
    requireNonZero(m.impl_->z);
    BigInteger r;
    if (mpz_invert(r.impl_->z, a.impl_->z, m.impl_->z) == 0)
        mpz_set_ui(r.impl_->z, 0);
    return r;
}

std::int32_t BigInteger::modularInverseInt(const BigInteger& a, int m)
{
    cipherpp::require(m != 0);
    BigInteger modulus(m);
    BigInteger r;
    if (mpz_invert(r.impl_->z, a.impl_->z, modulus.impl_->z) == 0)
        return 0;
    // The inverse lies in [0, abs(m)) and so fits 32 bits.
    return static_cast<std::int32_t>(mpz_get_si(r.impl_->z));
}

BigInteger BigInteger::gcd(const BigInteger& a, const BigInteger& b)
{
    BigInteger r;
    mpz_gcd(r.impl_->z, a.impl_->z, b.impl_->z);
    return r;
}

BigInteger BigInteger::productMod(const BigInteger& a, const BigInteger& b, const BigInteger& m)
{
    requireNonZero(m.impl_->z);
    BigInteger r;
    mpz_mul(r.impl_->z, a.impl_->z, b.impl_->z);
    mpz_mod(r.impl_->z, r.impl_->z, m.impl_->z);
    return r;
}

BigInteger BigInteger::powMod(const BigInteger& base, const BigInteger& exponent,
                              const BigInteger& modulus)
{
    requireNonZero(modulus.impl_->z);
    cipherpp::require(exponent.notNegative());
    BigInteger r;
    mpz_powm(r.impl_->z, base.impl_->z, exponent.impl_->z, modulus.impl_->z);
    return r;
}

void BigInteger::divide(BigInteger& remainder, BigInteger& quotient,
                        const BigInteger& a, const BigInteger& d)
{
    requireNonZero(d.impl_->z);
    cipherpp::require(&remainder != &quotient);
    mpz_tdiv_qr(quotient.impl_->z, remainder.impl_->z, a.impl_->z, d.impl_->z);
}

void BigInteger::divideByInt(std::uint32_t& remainder, BigInteger& quotient,
                             const BigInteger& a, std::uint32_t d)
{
    cipherpp::require(d != 0);
    BigInteger r;
    remainder = static_cast<std::uint32_t>(
        mpz_tdiv_qr_ui(quotient.impl_->z, r.impl_->z, a.impl_->z, d));
}

void BigInteger::divideByPowerOf2(BigInteger& remainder, BigInteger& quotient,
                                  const BigInteger& a, std::uint32_t n)
{
    cipherpp::require(&remainder != &quotient);
    // The remainder is taken first so that a may be the quotient itself.
    BigInteger r;
    mpz_tdiv_r_2exp(r.impl_->z, a.impl_->z, n);
    mpz_tdiv_q_2exp(quotient.impl_->z, a.impl_->z, n);
    remainder.swap(r);
}

// Free operators -------------------------------------------------------------

bool operator<(const BigInteger& a, const BigInteger& b) { return BigInteger::compare(a, b) < 0; }
bool operator<=(const BigInteger& a, const BigInteger& b) { return BigInteger::compare(a, b) <= 0; }
bool operator>(const BigInteger& a, const BigInteger& b) { return BigInteger::compare(a, b) > 0; }
bool operator>=(const BigInteger& a, const BigInteger& b) { return BigInteger::compare(a, b) >= 0; }

BigInteger operator+(const BigInteger& a, const BigInteger& b) { return BigInteger::sum(a, b); }
BigInteger operator-(const BigInteger& a, const BigInteger& b) { return BigInteger::difference(a, b); }
BigInteger operator*(const BigInteger& a, const BigInteger& b) { return BigInteger::product(a, b); }
BigInteger operator%(const BigInteger& a, const BigInteger& m) { return BigInteger::nonNegativeMod(a, m); }
