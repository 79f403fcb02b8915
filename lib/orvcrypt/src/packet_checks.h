// What the data packets and the first packet share: the check of a layer's
// MAC trailer and the 32-bit sizes a packet's output may have.
#ifndef ORVCRYPT_PACKET_CHECKS_H
#define ORVCRYPT_PACKET_CHECKS_H

#include <orvcrypt/cipher_layer.h>
#include <orvcrypt/cipher_suite.h>
#include <orvcrypt/exception.h>

#include "byte_order.h"

#include <cstdint>
#include <limits>

namespace orvcrypt {

namespace {


// Opens the MAC trailer of one layer and compares it in constant time with
// the MAC the layer computed. received points at the MAC and its padding.
inline bool mac_matches(CipherLayer& layer, const std::uint8_t* received, std::uint32_t mac_and_padding)
{
    const std::uint32_t mac_length = layer.mac_length();
    bytes computed(mac_length);
    layer.finish_mac(computed.data(), mac_length);
    bytes trailer(received, received + mac_and_padding);
    layer.final_decrypt(trailer.data(), mac_and_padding, trailer.data(), mac_and_padding);
    const bool same = detail::equal_constant_time(computed.data(), trailer.data(), mac_length);
    detail::wipe(computed);
    detail::wipe(trailer);
    return same;
}

inline std::uint32_t to_u32_or(std::uint64_t value, std::int32_t code)
{
    if (value > std::numeric_limits<std::uint32_t>::max())
        throw exception(code);
    return static_cast<std::uint32_t>(value);
}

} // namespace

} // namespace orvcrypt

#endif // ORVCRYPT_PACKET_CHECKS_H
