// The version and patch processor: one loaded update package or version
// file and the passes that act on a component tree with it.
//
// Callers build a sw_update::processor on the stack, load one document with
// load_package, read its numbers and run passes over folders. Every failure
// is raised as sw_update::exception (the codes are in swupdate/exception.h);
// a getter whose number does not fit raises afc::exception
// ERR_INTEGER_TOO_LONG.
#ifndef SWUPDATE_PROCESSOR_H
#define SWUPDATE_PROCESSOR_H

#include <swupdate/byte_vector.h>
#include <swupdate/exception.h>

#include <cstdint>
#include <string>

namespace sw_update {

class processor_interface {
public:
    virtual ~processor_interface();

    // Numbers of the loaded document, read as ints (0 before any load).
    virtual std::int32_t get_so_id() = 0;
    virtual std::int32_t get_product() = 0;
    virtual std::int32_t get_post_action() = 0;
    virtual std::int32_t get_old_version() = 0;
    virtual std::int32_t get_new_version() = 0;

    // Builds new_tree (which must not exist) from old_tree, which is only
    // read, and writes the applied-patch listing to listing_path. A failure
    // leaves new_tree as far as it was built; the caller removes it.
    virtual void apply_package(const std::string& old_tree, const std::string& new_tree,
                               const std::string& listing_path) = 0;

    // Checks every listed entry of folder: presence, and the digest where
    // the entry is a verified one (error_missing_file when missing,
    // error_digest_mismatch when the digest differs).
    virtual void check_files(const std::string& folder) = 0;

    // Copies the listed files and folders from source to target, replacing
    // files that are there and keeping folders that are there.
    virtual void copy_files(const std::string& source, const std::string& target) = 0;

    // Removes the listed files and the listed folders that are empty, last
    // entry first.
    virtual void delete_files(const std::string& folder) = 0;

    // As copy_files; used to restore a component from its backup.
    virtual void replace_files(const std::string& source, const std::string& target) = 0;

    // Inflates and decodes one document (the raw deflate stream, without a
    // signature block). Decompression failures keep the compressor's code;
    // any decoding failure, an entry path that would leave the tree
    // included, is raised as error_decode_failed.
    virtual void load_package(const byte_vector& data) = 0;
    // As above, but takes data over and frees it while it is inflated, so a
    // large package is not held twice (compressed and inflated) at once.
    // data is empty afterwards, whether or not loading succeeds.
    virtual void load_package(byte_vector&& data);
};

// The facade: owns one implementation made by create_processor_implementation
// with id 0. Each operation forwards to it, or raises error_no_implementation
// when it has none.
class processor : public processor_interface {
public:
    processor();
    ~processor() override;

    processor(const processor&) = delete;
    processor& operator=(const processor&) = delete;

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

protected:
    // Takes ownership of implementation, which may be null.
    explicit processor(processor_interface* implementation);

private:
    processor_interface* implementation_;
};

// Id 0 gives a new default implementation, owned by the caller; any other id
// raises error_bad_processor_id.
processor_interface* create_processor_implementation(std::int32_t id);

}  // namespace sw_update

#endif
