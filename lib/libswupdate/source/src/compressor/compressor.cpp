// The compressor facade and its factory.
#include <swupdate/compressor.h>

#include "compressor-rfc1951-base-implementation.h"

#include <utility>

namespace sw_update {

compressor_interface::~compressor_interface() = default;

// Takes the input over before decompressing it as an ordinary const input. This is the fallback
// for implementations that cannot free input while inflating; the rfc1951 implementation overrides
// it to hand pieces back as it goes.
void compressor_interface::decompress_consuming(byte_vector&& input, byte_vector& output)
{
    byte_vector owned(std::move(input));
    decompress(owned, output);
}

compressor_interface* create_compressor_implementation(int id)
{
    // Only id 0 is known, and any other raises error_bad_compressor_id. The new object belongs to
    // the caller, and a compressor built on it deletes it in its destructor.
    if (id != 0)
        SW_UPDATE_THROW(error_bad_compressor_id, 0);
    return new internal::compressor_rfc1951_base_implementation();
}

compressor::compressor() : impl_(create_compressor_implementation(0)) {}

// Takes ownership of impl, which may be null. In that case every operation raises
// error_no_implementation.
compressor::compressor(compressor_interface* impl) : impl_(impl) {}

compressor::~compressor()
{
    delete impl_;
    impl_ = nullptr;
}

void compressor::compress(const byte_vector& input, byte_vector& output)
{
    if (!impl_)
        SW_UPDATE_THROW(error_no_implementation, 0);
    impl_->compress(input, output);
}

void compressor::decompress(const byte_vector& input, byte_vector& output)
{
    if (!impl_)
        SW_UPDATE_THROW(error_no_implementation, 0);
    impl_->decompress(input, output);
}

} // namespace sw_update

namespace sw_update {

void compressor::decompress_consuming(byte_vector&& input, byte_vector& output)
{
    // The input is taken over before the null check, so the caller's bytes are gone even when the
    // call raises.
    byte_vector owned(std::move(input));
    if (!impl_)
        SW_UPDATE_THROW(error_no_implementation, 0);
    impl_->decompress_consuming(std::move(owned), output);
}

} // namespace sw_update
