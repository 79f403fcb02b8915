// The entries a version file lists, read without decoding every entry into
// an object of its own.
//
// A version file ("quorlix-client.ver", "quorlix-system.ver") is a document
// of kept entries only. A version_listing inflates and checks it as
// processor::load_package does, keeps the inflated bytes, and answers for
// each entry, in the file's order, its path (a view into those bytes) and
// whether it is a folder: about 16 octets per entry beyond the inflated
// bytes, so a listing costs about what loading the same file into a
// processor costs.
#ifndef SWUPDATE_VERSION_LISTING_H
#define SWUPDATE_VERSION_LISTING_H

#include <swupdate/byte_vector.h>
#include <swupdate/exception.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace sw_update {

namespace internal {
class processor_default_base_implementation;
}

class version_listing {
public:
    // Reads the version file's bytes (the raw deflate stream); the second
    // form takes them over and frees them while they are inflated. Raises
    // error_decompress_failed for bytes that do not inflate,
    // error_decode_failed for a document that does not decode or an entry
    // path that could leave the tree, error_not_allowed_here for an entry
    // that is not a kept one (operation 1 or 9).
    explicit version_listing(const byte_vector& file);
    explicit version_listing(byte_vector&& file);
    ~version_listing();
    version_listing(version_listing&&) noexcept;
    version_listing& operator=(version_listing&&) noexcept;

    std::size_t size() const;
    // The path of entry i relative to the component folder; valid as long
    // as the listing.
    std::string_view path(std::size_t i) const;
    // Whether entry i is a folder (kind KIND_DIRECTORY).
    bool is_folder(std::size_t i) const;
    // The version the file states (its new_version).
    std::int32_t version() const;

private:
    void check();

    std::unique_ptr<internal::processor_default_base_implementation> document_;
};

} // namespace sw_update

#endif
