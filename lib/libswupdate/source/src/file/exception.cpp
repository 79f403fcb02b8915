// sw_update::exception: code, sub-code, subject and the raising source
// position, and the sentence what() gives.
#include <swupdate/exception.h>

#include <cstring>
#include <utility>

namespace sw_update {

namespace {

// Codes whose sub-code is the errno of the system call that failed.
bool carries_errno(std::int32_t code)
{
    // These codes are raised with an errno as sub-code, and sentence adds its text for them.
    // error_chown_failed and error_wait_failed are not listed, so a sub-code they carry never
    // shows in the message.
    switch (code) {
    case error_stat_failed:
    case error_no_such_path:
    case error_unlink_failed:
    case error_rename_failed:
    case error_open_failed:
    case error_read_failed:
    case error_write_failed:
    case error_copy_failed:
    case error_opendir_failed:
    case error_readdir_failed:
    case error_mkdir_failed:
    case error_chmod_failed:
    case error_rmdir_failed:
    case error_chdir_failed:
    case error_setuid_failed:
    case error_setgid_failed:
    case error_sync_failed:
    case error_fork_failed:
    case error_stop_failed:
        return true;
    default:
        return false;
    }
}

// Joins three parts, each after ": ": the code's description, the subject when there is one, and
// the errno text when the sub-code is positive and the code carries one. For example,
// error_open_failed with sub-code ENOENT and subject "/a" gives "opening a file failed: /a: No
// such file or directory". With sub-code 0, the same call ends at "/a".
std::string sentence(std::int32_t code, std::int32_t sub_code, const std::string& subject)
{
    std::string text = describe(code);
    if (!subject.empty())
        text += ": " + subject;
    if (sub_code > 0 && carries_errno(code))
        text += std::string(": ") + std::strerror(sub_code);
    return text;
}

} // namespace

// Every case returns a string literal, so the pointer stays valid for the whole run. Codes not
// listed, including ones added later without a case here, fall to the generic default text.
const char* describe(std::int32_t code)
{
    switch (code) {
    case error_no_implementation: return "the update library has no implementation object";
    case error_bad_patch_operation: return "a patch was asked for an entry that is not patched";
    case error_not_implemented: return "the operation is not implemented";
    case error_bad_file_tools_id: return "unknown file tool implementation";
    case error_bad_processor_id: return "unknown processor implementation";
    case error_bad_compressor_id: return "unknown compressor implementation";
    case error_stat_failed: return "reading the status of a path failed";
    case error_no_such_path: return "the path does not exist";
    case error_not_regular_file: return "the path is not a regular file";
    case error_unlink_failed: return "removing a file failed";
    case error_already_exists: return "the target already exists";
    case error_rename_failed: return "renaming failed";
    case error_open_failed: return "opening a file failed";
    case error_read_failed: return "reading a file failed";
    case error_write_failed: return "writing a file failed";
    case error_copy_failed: return "copying a file failed";
    case error_not_directory: return "the path is not a folder";
    case error_opendir_failed: return "opening a folder failed";
    case error_readdir_failed: return "reading a folder failed";
    case error_mkdir_failed: return "creating a folder failed";
    case error_chmod_failed: return "setting a mode failed";
    case error_rmdir_failed: return "removing a folder failed";
    case error_chown_failed: return "setting owner or group failed";
    case error_chdir_failed: return "changing the working folder failed";
    case error_setuid_failed: return "setting the user id failed";
    case error_setgid_failed: return "setting the group id failed";
    case error_sync_failed: return "making written data durable failed";
    case error_decode_failed: return "the update package or version file does not decode";
    case error_tree_exists: return "the new version tree already exists";
    case error_digest_mismatch: return "a file's digest does not match the package";
    case error_listing_exists: return "the applied-patch listing already exists";
    case error_patch_failed: return "applying a binary patch failed";
    case error_patch_source_or_target: return "the patch source is missing or its target exists";
    case error_patch_source_not_file: return "the patch source is not a regular file";
    case error_missing_file: return "a file the package names is missing";
    case error_not_allowed_here: return "an entry's operation or kind is not allowed here";
    case error_compress_failed: return "compression failed";
    case error_decompress_failed: return "decompression failed";
    case error_fork_failed: return "starting a program failed";
    case error_wait_failed: return "the end of a program could not be read";
    case error_stop_failed: return "stopping a program failed";
    default: return "update library failure";
    }
}

// A null file becomes an empty string. The message is built from subject_, the member that already
// holds the moved subject, and not from the moved-from parameter.
exception::exception(error_code code, std::int32_t sub_code, std::string subject,
                     const char* file, std::int32_t line)
    : code_(code), sub_code_(sub_code), file_(file ? file : ""), line_(line),
      subject_(std::move(subject)), message_(sentence(code, sub_code, subject_))
{
}

// This form has no subject, so the message is only the description plus, for an errno code, the
// errno text.
exception::exception(std::int32_t code, std::int32_t sub_code, const std::string& file,
                     std::int32_t line)
    : code_(code), sub_code_(sub_code), file_(file), line_(line),
      message_(sentence(code, sub_code, std::string()))
{
}

// Wraps a failure under a broader code. It keeps the inner sub-code, position and subject, and
// prefixes the inner message with this code's description, without applying the errno rule again.
// For example, copy_file turning a missing source into error_copy_failed gives "copying a file
// failed: the path does not exist: /src".
exception::exception(error_code code, const exception& inner)
    : code_(code), sub_code_(inner.sub_code_), file_(inner.file_), line_(inner.line_),
      subject_(inner.subject_), message_(std::string(describe(code)) + ": " + inner.message_)
{
}

} // namespace sw_update
