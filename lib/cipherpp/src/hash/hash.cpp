// Hash objects by HashId: creation, feeding, finishing, and the error guard
// that turns foreign failures into the toolkit's codes.
#include <cipherpp/hash.h>
#include <cipherpp/whirlpool.h>

#include "hash/haval.h"

#include <cryptopp/cryptlib.h>
#include <cryptopp/md2.h>
#include <cryptopp/md4.h>
#include <cryptopp/md5.h>
#include <cryptopp/panama.h>
#include <cryptopp/ripemd.h>
#include <cryptopp/sha.h>
#include <cryptopp/tiger.h>

#include <cstring>
#include <new>

namespace cipherpp {
namespace {

// Runs work and maps what escapes it: Crypto++ failures to failureCode, the
// toolkit's own exceptions unchanged, anything else to code 2.
template <class Work>
auto guarded(std::int32_t failureCode, Work work) -> decltype(work())
{
    try {
        return work();
    } catch (const CryptoPP::Exception&) {
        throw exception(failureCode);
    } catch (const exception&) {
        throw;
    } catch (...) {
        throw exception(ERR_UNEXPECTED);
    }
}

bool isWhirlpoolId(HashId id)
{
    return id == HASH_WHIRLPOOL || id == HASH_DOUBLE_WHIRLPOOL;
}

CryptoPP::HashTransformation* newCryptoppHash(HashId id)
{
    switch (id) {
    case HASH_HAVAL: return new Haval256Pass3;
    case HASH_MD2: return new CryptoPP::Weak::MD2;
    case HASH_MD4: return new CryptoPP::Weak::MD4;
    case HASH_MD5: return new CryptoPP::Weak::MD5;
    case HASH_PANAMA: return new CryptoPP::Weak::PanamaHash<CryptoPP::BigEndian>;
    case HASH_RIPEMD160: return new CryptoPP::RIPEMD160;
    case HASH_SHA1: return new CryptoPP::SHA1;
    case HASH_SHA256: return new CryptoPP::SHA256;
    case HASH_SHA384: return new CryptoPP::SHA384;
    case HASH_SHA512: return new CryptoPP::SHA512;
    case HASH_TIGER: return new CryptoPP::Tiger;
    case HASH_DOUBLE_SHA256: return new CryptoPP::SHA256;
    default: throw exception(ERR_BAD_HASH_ID);
    }
}

} // namespace

Hash::Hash(HashId id) : id_(0), hash_(nullptr), whirlpool_(), digest_(), digestLength_(0)
{
    createAlgorithm(id);
}

Hash::~Hash()
{
    destroyAlgorithm();
}

void Hash::destroyAlgorithm()
{
    delete hash_;
    hash_ = nullptr;
    whirlpool_.reset();
}

void Hash::createAlgorithm(HashId id)
{
    id_ = 0;
    destroyAlgorithm();
    digestLength_ = 0;
    try {
        guarded(ERR_HASH_FAILURE, [&] {
            if (id < HASH_HAVAL || id > HASH_DOUBLE_WHIRLPOOL)
                throw exception(ERR_BAD_HASH_ID);
            if (isWhirlpoolId(id))
                whirlpool_.emplace(); // created cleared
            else
                hash_ = newCryptoppHash(id);
            id_ = id;
        });
    } catch (...) {
        destroyAlgorithm();
        throw;
    }
}

void Hash::absorbChecked(const std::uint8_t* first, const std::uint8_t* last)
{
    require(first != nullptr);
    require(last != nullptr);
    require(reinterpret_cast<std::uintptr_t>(last) >= reinterpret_cast<std::uintptr_t>(first));
    const std::size_t length = static_cast<std::size_t>(last - first);
    guarded(ERR_HASH_FAILURE, [&] {
        if (isWhirlpoolId(id_)) {
            if (!whirlpool_)
                throw exception(ERR_HASH_FAILURE);
            // Fed in pieces: one bit count of 32 bits holds less than 512 MiB.
            whirlpool_absorb_bytes(*whirlpool_, first, length);
        } else {
            if (hash_ == nullptr)
                throw exception(ERR_HASH_FAILURE);
            hash_->Update(first, length);
        }
    });
}

void Hash::update(const void* data, std::size_t length)
{
    const auto* first = static_cast<const std::uint8_t*>(data);
    require(first != nullptr);
    absorbChecked(first, first + length);
}

const std::uint8_t* Hash::final()
{
    return guarded(ERR_HASH_FAILURE, [&]() -> const std::uint8_t* {
        if (isWhirlpoolId(id_)) {
            if (!whirlpool_)
                throw exception(ERR_HASH_FAILURE);
            // Start over after each digest, as the Crypto++ hashes do after
            // their final, so that a second digest from this object is a
            // correct one; the double form hashes the digest on the fresh state.
            whirlpool_pad_and_digest(*whirlpool_, digest_);
            whirlpool_clear_state(*whirlpool_);
            if (id_ == HASH_DOUBLE_WHIRLPOOL) {
                whirlpool_absorb_bytes(*whirlpool_, digest_, WHIRLPOOL_DIGEST_BYTES);
                whirlpool_pad_and_digest(*whirlpool_, digest_);
                whirlpool_clear_state(*whirlpool_);
            }
            digestLength_ = WHIRLPOOL_DIGEST_BYTES;
        } else {
            if (hash_ == nullptr)
                throw exception(ERR_HASH_FAILURE);
            const std::size_t size = hash_->DigestSize();
            hash_->Final(digest_);
            if (id_ == HASH_DOUBLE_SHA256) {
                hash_->Update(digest_, size);
                hash_->Final(digest_);
            }
            digestLength_ = size;
        }
        return digest_;
    });
}

const std::uint8_t* Hash::digest() const
{
    if (digestLength_ == 0)
        throw exception(ERR_NO_DIGEST);
    return digest_;
}

std::size_t Hash::digestSize() const
{
    return guarded(ERR_HASH_FAILURE, [&]() -> std::size_t {
        if (isWhirlpoolId(id_))
            return WHIRLPOOL_DIGEST_BYTES;
        if (hash_ == nullptr)
            throw exception(ERR_HASH_FAILURE);
        return hash_->DigestSize();
    });
}

std::size_t Hash::digestSizeOf(std::uint32_t id)
{
    switch (id) {
    case HASH_MD2:
    case HASH_MD4:
    case HASH_MD5:
        return 16;
    case HASH_RIPEMD160:
    case HASH_SHA1:
        return 20;
    case HASH_TIGER:
        return 24;
    case HASH_HAVAL:
    case HASH_PANAMA:
    case HASH_SHA256:
    case HASH_DOUBLE_SHA256:
        return 32;
    case HASH_SHA384:
        return 48;
    case HASH_SHA512:
    case HASH_WHIRLPOOL:
    case HASH_DOUBLE_WHIRLPOOL:
        return 64;
    default:
        throw exception(ERR_BAD_HASH_ID);
    }
}

} // namespace cipherpp
