// The zlib implementation of the raw DEFLATE compressor.
#ifndef SWUPDATE_COMPRESSOR_RFC1951_BASE_IMPLEMENTATION_H
#define SWUPDATE_COMPRESSOR_RFC1951_BASE_IMPLEMENTATION_H

#include <swupdate/compressor.h>

namespace sw_update {
namespace internal {

// Stateless: every call sets up and ends its own zlib stream.
class compressor_rfc1951_base_implementation : public compressor_interface {
public:
    void compress(const byte_vector& input, byte_vector& output) override;
    void decompress(const byte_vector& input, byte_vector& output) override;
    void decompress_consuming(byte_vector&& input, byte_vector& output) override;
};

} // namespace internal
} // namespace sw_update

#endif
