// Raw DEFLATE (RFC 1951) for update packages and version files.
//
// Streams have no zlib or gzip header and no checksum trailer; the window is
// 2^13 bytes (zlib window bits -13). The facade sw_update::compressor owns
// one implementation made by create_compressor_implementation with id 0.
//
// Failures raise sw_update::exception with sub-code 0: error_compress_failed
// when compression fails, error_decompress_failed when decompression fails or
// the output would pass max_inflated_size, error_bad_compressor_id for an
// unknown implementation id, error_no_implementation from a facade without
// implementation. After a failure the output holds partial data.
#ifndef SWUPDATE_COMPRESSOR_H
#define SWUPDATE_COMPRESSOR_H

#include <swupdate/byte_vector.h>
#include <swupdate/exception.h>

#include <cstddef>

namespace sw_update {

// The most bytes one stream may inflate to: a package or version file that
// claims more is refused (error_decompress_failed) instead of exhausting
// memory.
constexpr std::size_t max_inflated_size = std::size_t(256) * 1024 * 1024;

class compressor_interface {
public:
    virtual ~compressor_interface();
    // output := the raw DEFLATE stream of all of input.
    virtual void compress(const byte_vector& input, byte_vector& output) = 0;
    // output := the bytes the stream at the front of input decodes to.
    // Bytes after the end of the stream are ignored; a stream cut off before
    // its final block gives the bytes decoded up to the cut. Capacity the
    // caller reserved in output is taken as the size expected (the output
    // then needs no growing when the guess holds); otherwise room grows
    // from twice the input.
    virtual void decompress(const byte_vector& input, byte_vector& output) = 0;
    // As decompress, but takes input over: what the stream has used of it is
    // given back to the system while it is read, so that a large input and
    // its whole output are not held at once. input is empty afterwards,
    // whether or not the call succeeds. This default decompresses first and
    // frees input at the end.
    virtual void decompress_consuming(byte_vector&& input, byte_vector& output);
};

class compressor : public compressor_interface {
public:
    compressor();
    ~compressor() override;
    compressor(const compressor&) = delete;
    compressor& operator=(const compressor&) = delete;

    void compress(const byte_vector& input, byte_vector& output) override;
    void decompress(const byte_vector& input, byte_vector& output) override;
    void decompress_consuming(byte_vector&& input, byte_vector& output) override;

protected:
    // For tests of the facade: adopts impl, which may be null.
    explicit compressor(compressor_interface* impl);

private:
    compressor_interface* impl_;
};

// Id 0 gives the zlib implementation; any other id raises
// error_bad_compressor_id. The caller
// owns the result.
compressor_interface* create_compressor_implementation(int id);

} // namespace sw_update

#endif
