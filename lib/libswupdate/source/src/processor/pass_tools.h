// Steps the processor's passes share: paths of entries, attributes carried
// from the old tree, digest checks and the streaming copy of kept files.
#ifndef SWUPDATE_PROCESSOR_PASS_TOOLS_H
#define SWUPDATE_PROCESSOR_PASS_TOOLS_H

#include <swupdate/file_tools.h>

#include <afc/orvgic_patch_parser.h>
#include <cipherpp/hash.h>

#include <cstdint>
#include <string>

namespace sw_update {
namespace internal {

std::string path_of(const orvgic_patch_parser::PatchToken& token);
std::string join(const std::string& folder, const std::string& relative);

struct attributes {
    std::uint16_t mode;
    uid_t owner;
    gid_t group;
};

attributes read_attributes(file_tools& tools, const std::string& path);
// Sets owner, group and mode, in that order: changing the owner or group
// clears the set-user-id and set-group-id bits, which the mode puts back.
void set_attributes(file_tools& tools, const std::string& path, const attributes& a);
// Creates `to` with the mode, owner and group of `from`, which are read
// first so that a missing `from` leaves nothing behind.
void make_directory_like(file_tools& tools, const std::string& from, const std::string& to);

// Ends the progress line with `passed` when the file's digest is the
// expected one; otherwise with `failed`, and raises error_digest_mismatch.
// A missing digest never passes.
void check_digest(file_tools& tools, const std::string& path, const byte_vector& expected,
                  const char* passed, const char* failed);

// Copies a kept file from the old tree (file_tools::copy_file's copy: the
// content in pieces, owner and group, then mode, neither side through a
// link, made durable), feeding the bytes to hash when one is given.
// Failures raise error_copy_failed with the inner failure's sub-code.
// Returns false, creating nothing, when the file does not exist; a link in
// its place is no file to keep (error_copy_failed).
bool copy_kept_file(const std::string& from, const std::string& to, cipherpp::Hash* hash);

// Finishes hash and ends the progress line with `passed` when the digest
// is the expected one; otherwise with `failed`, and raises
// error_digest_mismatch naming path.
void end_digest_check(cipherpp::Hash& hash, const byte_vector& expected, const char* passed,
                      const char* failed, const std::string& path);

// The check of a verified kept file against the digest of the bytes that
// were copied, with the progress line of a digest check. A digest that
// differs leaves the copy and raises error_digest_mismatch.
void check_copied_digest(const std::string& from, cipherpp::Hash& hash,
                         const byte_vector& expected);

} // namespace internal
} // namespace sw_update

#endif
