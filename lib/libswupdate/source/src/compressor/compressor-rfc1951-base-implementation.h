// The zlib implementation of the raw DEFLATE compressor.
#ifndef SWUPDATE_COMPRESSOR_RFC1951_BASE_IMPLEMENTATION_H
#define SWUPDATE_COMPRESSOR_RFC1951_BASE_IMPLEMENTATION_H

#include <swupdate/compressor.h>

namespace sw_update {
namespace internal {

// Inflates the raw stream at the front of input into output, as
// compressor::decompress does. With give_back, input is fed in pieces and
// each piece used up is given back to the system; the caller drops input
// after.
void inflate_stream(byte_vector& input, byte_vector& output, bool give_back);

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
