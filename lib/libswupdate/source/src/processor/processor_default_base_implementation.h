// The processor implementation the library uses: one held document and the
// passes over component trees.
#ifndef SWUPDATE_PROCESSOR_DEFAULT_BASE_IMPLEMENTATION_H
#define SWUPDATE_PROCESSOR_DEFAULT_BASE_IMPLEMENTATION_H

#include <swupdate/processor.h>

#include <afc/orvgic_patch_parser.h>

namespace sw_update {
namespace internal {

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
    // delete passes refuse any other operation with 409.
    int kept_entry_kind(const orvgic_patch_parser::PatchToken& token);
    void copy_or_replace(const std::string& source, const std::string& target,
                         const char* file_format);

    orvgic_patch_parser::PatchFile document_;
};

}  // namespace internal
}  // namespace sw_update

#endif
