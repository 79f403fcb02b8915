// Steps the processor's passes share.
#include "processor/pass_tools.h"

#include "file/file-tools-posix-linux-implementation.h"

#include <swupdate/unique_fd.h>

#include <cstdio>
#include <sys/stat.h>

namespace sw_update {
namespace internal {

using orvgic_patch_parser::PatchToken;

// Copies the token's path bytes into a string exactly as stored, with no decoding or checking.
std::string path_of(const PatchToken& token)
{
    const byte_vector& bytes = token.path.content();
    return std::string(bytes.begin(), bytes.end());
}

std::string join(const std::string& folder, const std::string& relative)
{
    // Adds exactly one slash with no normalising, so a folder ending in "/" gives "a//b", and an
    // empty relative path gives "a/".
    return folder + "/" + relative;
}

attributes read_attributes(file_tools& tools, const std::string& path)
{
    // Reads the mode, owner and group with three separate calls on the same path.
    const std::uint16_t mode = tools.get_mode(path);
    const uid_t owner = tools.get_owner(path);
    const gid_t group = tools.get_group(path);
    return {mode, owner, group};
}

void set_attributes(file_tools& tools, const std::string& path, const attributes& a)
{
    tools.set_owner(path, a.owner);
    tools.set_group(path, a.group);
    tools.set_mode(path, a.mode);
}

void make_directory_like(file_tools& tools, const std::string& from, const std::string& to)
{
    const attributes a = read_attributes(tools, from);
    tools.make_directory(to);
    set_attributes(tools, to, a);
}

void check_digest(file_tools& tools, const std::string& path, const byte_vector& expected,
                  const char* passed, const char* failed)
{
    // Compares whole byte vectors, so a digest of a different length fails just like one with
    // different bytes.
    const bool equal = tools.file_digest(path) == expected;
    std::fputs(equal ? passed : failed, stderr);
    // Flushes the verdict so it reaches stderr before the exception below unwinds the caller.
    std::fflush(stderr);
    if (!equal)
        SW_UPDATE_RAISE(error_digest_mismatch, 0, path);
}

bool copy_kept_file(const std::string& from, const std::string& to, cipherpp::Hash* hash)
{
    try {
        struct stat st;
        // open_copy_source fills st, which copy_open_file then uses. An empty handle means there
        // is no source to keep, so the function returns false.
        const unique_fd source = open_copy_source(from, st);
        if (!source)
            return false;
        copy_open_file(source.get(), st, from, to, hash);
    } catch (const exception& inner) {
        throw exception(error_copy_failed, inner);
    }
    return true;
}

void end_digest_check(cipherpp::Hash& hash, const byte_vector& expected, const char* passed,
                      const char* failed, const std::string& path)
{
    const std::uint8_t* digest = hash.final();
    // Only digestSize bytes from final's result are compared.
    const bool equal = byte_vector(digest, digest + hash.digestSize()) == expected;
    std::fputs(equal ? passed : failed, stderr);
    std::fflush(stderr);
    if (!equal)
        SW_UPDATE_RAISE(error_digest_mismatch, 0, path);
}

void check_copied_digest(const std::string& from, cipherpp::Hash& hash,
                         const byte_vector& expected)
{
    // %40s right-aligns the path in 40 columns; a longer path is printed whole.
    std::fprintf(stderr, "check : %40s ...", from.c_str());
    end_digest_check(hash, expected, "   passed.\n", "   failed.\n", from);
}

} // namespace internal
} // namespace sw_update
