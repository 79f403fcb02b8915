// The processor implementation the library uses: one held document and the
// passes over component trees.
#ifndef SWUPDATE_PROCESSOR_DEFAULT_BASE_IMPLEMENTATION_H
#define SWUPDATE_PROCESSOR_DEFAULT_BASE_IMPLEMENTATION_H

#include <swupdate/processor.h>

#include <afc/orvgic_patch_parser.h>

#include <memory>
#include <vector>

namespace sw_update {
namespace internal {

// The token list of a loaded document, kept as where each token lies in its
// inflated buffer: a token is decoded when it is asked for, so a package of
// many entries costs a few octets per entry beyond its inflated bytes
// instead of a decoded token each. Decoding needs a reader that shares its
// buffer. Every token is decoded once while the list is read, which checks
// it and its path.
class token_index : public afc::isequence_of, public afc::asn1_type {
public:
    token_index() : encoder_(this) {}

    std::size_t size() const override { return entries_.size(); }
    // Token i, decoded anew unless it is the one asked for last. The
    // reference holds until another token is asked for.
    const orvgic_patch_parser::PatchToken& at(std::size_t i) const;
    afc::iinterface& element(std::size_t i) override;
    afc::iencoder& element_encoder(std::size_t i) override;
    void decode_element(afc::octet_reader& in) override;
    // Whether a token read so far has a path that could leave the tree.
    bool has_unsafe_path() const { return unsafe_path_; }

    afc::iencoder& encoder() override { return encoder_; }
    const afc::iencoder& encoder() const override { return encoder_; }

private:
    // A buffer and the number of the first token read from it.
    struct buffer {
        std::size_t first;
        std::shared_ptr<const byte_vector> octets;
    };
    std::vector<buffer> buffers_;
    // Where each token starts in its buffer.
    std::vector<std::size_t> entries_;
    bool unsafe_path_ = false;
    mutable std::unique_ptr<orvgic_patch_parser::PatchToken> current_;
    mutable std::size_t current_index_ = 0;
    afc::isequence_of_encoder encoder_;
};

// A loaded document: the package schema's header numbers and its token
// list as a token_index.
class indexed_document : public afc::asn1_sequence {
public:
    indexed_document();
    indexed_document(const indexed_document&) = delete;
    indexed_document& operator=(const indexed_document&) = delete;

    afc::asn1_integer product;
    afc::asn1_integer old_version;
    afc::asn1_integer new_version;
    afc::asn1_integer so_id;
    afc::asn1_integer post_action;
    token_index token_list;
};

class processor_default_base_implementation : public processor_interface {
public:
    processor_default_base_implementation() = default;
    ~processor_default_base_implementation() override = default;

    std::int32_t get_so_id() override;
    std::int32_t get_product() override;
    std::int32_t get_post_action() override;
    std::int32_t get_old_version() override;
    std::int32_t get_new_version() override;
    void apply_package(const std::string& old_tree, const std::string& new_tree,
                       const std::string& listing_path) override;
    void check_files(const std::string& folder) override;
    void copy_files(const std::string& source, const std::string& target) override;
    void delete_files(const std::string& folder) override;
    void replace_files(const std::string& source, const std::string& target) override;
    void load_package(const byte_vector& data) override;
    void load_package(byte_vector&& data) override;

    // Checks a kept file (operation 1) against its digest, or builds a
    // patched file (operation 2) in new_tree and checks the result.
    virtual void patch_file(const std::string& old_tree, const std::string& new_tree,
                            const orvgic_patch_parser::PatchToken& token);
    // The patch_operation of an identifier, 255 when none matches.
    virtual int operation_code(const afc::iinterface& identifier);

private:
    // Inflates and decodes data; with consumed (then &data), data is taken
    // over and freed while it is inflated.
    void load_document(const byte_vector& data, byte_vector* consumed);
    // The kind of a kept entry (operation 1 or 9); the copy, replace and
    // delete passes refuse any other operation with error_not_allowed_here.
    int kept_entry_kind(const orvgic_patch_parser::PatchToken& token);
    void copy_or_replace(const std::string& source, const std::string& target,
                         const char* file_format);

    indexed_document document_;
};

}  // namespace internal
}  // namespace sw_update

#endif
