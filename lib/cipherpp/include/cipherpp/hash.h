// Message digests chosen by a small number, the HashId.
//
// Ids 1 to 11 and 13 run a hash function of Crypto++ (HAVAL, which newer
// Crypto++ releases dropped, is the toolkit's own code behind the same
// interface); ids 12 and 14 run the toolkit's Whirlpool. Ids 13 and 14 hash
// their own first digest once more. Every failure is a cipherpp::exception.
#ifndef CIPHERPP_HASH_H
#define CIPHERPP_HASH_H

#include <cipherpp/exception.h>
#include <cipherpp/whirlpool.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <type_traits>

namespace CryptoPP {
class HashTransformation;
}

namespace cipherpp {

// The number that selects a hash function; see Hash::digestSizeOf for the
// valid values and their digest sizes.
typedef std::int32_t HashId;

enum : HashId {
    HASH_HAVAL = 1,          // HAVAL, 256-bit digest, 3 passes
    HASH_MD2 = 2,
    HASH_MD4 = 3,
    HASH_MD5 = 4,
    HASH_PANAMA = 5,         // Panama, big-endian form
    HASH_RIPEMD160 = 6,
    HASH_SHA1 = 7,
    HASH_SHA256 = 8,
    HASH_SHA384 = 9,
    HASH_SHA512 = 10,
    HASH_TIGER = 11,
    HASH_WHIRLPOOL = 12,
    HASH_DOUBLE_SHA256 = 13,    // SHA-256 of the SHA-256 digest
    HASH_DOUBLE_WHIRLPOOL = 14  // Whirlpool of the Whirlpool digest
};

// One digest: construct, update any number of times, final once, then read
// digest() as often as wanted. Not copyable; used by one thread at a time.
class Hash {
public:
    // Throws code 100 for an id outside 1 to 14, 102 when Crypto++ fails,
    // 2 for any other failure; nothing stays allocated on failure.
    explicit Hash(HashId id);
    ~Hash();

    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;

    // Adds the bytes from first up to, not including, last. For pointers a
    // null first or last, or last before first, throws code 1; an empty range
    // changes nothing. Other iterators (a string's, say) are read element by
    // element; their elements must be bytes or characters.
    template <class Iter>
    void update(Iter first, Iter last);

    // Adds length bytes from data (code 1 when data is null).
    void update(const void* data, std::size_t length);

    // Finishes the digest and returns its first byte; digestSize() bytes are
    // valid until the next final() or the end of the object. The object then
    // starts a new digest.
    const std::uint8_t* final();

    // The digest of the last final(); code 103 before any final().
    const std::uint8_t* digest() const;

    // Digest length in bytes of this object.
    std::size_t digestSize() const;

    // Digest length in bytes for an id; code 100 for anything but 1 to 14.
    static std::size_t digestSizeOf(std::uint32_t id);

    HashId id() const { return id_; }

private:
    void createAlgorithm(HashId id);
    void destroyAlgorithm();
    void absorbChecked(const std::uint8_t* first, const std::uint8_t* last);

    HashId id_;
    CryptoPP::HashTransformation* hash_;
    std::optional<WhirlpoolState> whirlpool_;  // for the Whirlpool ids, in place
    std::uint8_t digest_[64];    // the longest digest of any id
    std::size_t digestLength_;   // 0 before the first final()
};

template <class Iter>
void Hash::update(Iter first, Iter last)
{
    if constexpr (std::is_pointer<Iter>::value) {
        static_assert(sizeof(*first) == 1, "Hash::update takes byte ranges");
        absorbChecked(reinterpret_cast<const std::uint8_t*>(first),
                      reinterpret_cast<const std::uint8_t*>(last));
    } else {
        static_assert(sizeof(*first) == 1, "Hash::update takes byte ranges");
        const auto count = std::distance(first, last);
        require(count >= 0);
        // Iterators need not address contiguous memory: copy in pieces.
        std::uint8_t chunk[4096];
        while (first != last) {
            std::size_t n = 0;
            while (first != last && n < sizeof chunk)
                chunk[n++] = static_cast<std::uint8_t>(*first++);
            absorbChecked(chunk, chunk + n);
        }
    }
}

} // namespace cipherpp

#endif
