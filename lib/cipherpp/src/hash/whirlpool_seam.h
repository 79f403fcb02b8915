// The step through which whirlpool_absorb_bytes hands each piece of a byte
// input to whirlpool_absorb_bits. Tests put a recorder here to follow inputs
// of 512 MiB and more through Hash without spending seconds hashing them;
// nothing else changes it.
#ifndef CIPHERPP_SRC_HASH_WHIRLPOOL_SEAM_H
#define CIPHERPP_SRC_HASH_WHIRLPOOL_SEAM_H

#include <cipherpp/whirlpool.h>

#include <cstdint>

namespace cipherpp {
namespace detail {

using WhirlpoolPieceAbsorber = void (*)(WhirlpoolState&, const std::uint8_t*, std::uint32_t);

// whirlpool_absorb_bits unless a test has replaced it.
extern WhirlpoolPieceAbsorber whirlpoolPieceAbsorber;

} // namespace detail
} // namespace cipherpp

#endif
