// The update library's one exception type and the numbering of its codes.
//
// Every failure of the library travels as sw_update::exception, thrown by
// value. It carries its error_code, a sub-code (the errno of a failed system
// call where one failed, 0 otherwise), the raising statement's file and line,
// and what the operation worked on (a path, a program); what() puts these
// into one sentence, e.g. "opening a file failed: /x/y: Permission denied".
// Handlers that log the processor's own texts still read the code and the
// sub-code.
#ifndef SWUPDATE_EXCEPTION_H
#define SWUPDATE_EXCEPTION_H

#include <cstdint>
#include <exception>
#include <string>

namespace sw_update {

// Codes of sw_update::exception for the whole library. The comment says
// what the sub-code holds.
enum error_code : std::int32_t {
    error_no_implementation = 1,          // 0: a facade has no implementation
    error_bad_patch_operation = 2,        // 0
    error_not_implemented = 3,            // 0
    error_bad_file_tools_id = 10,         // 0
    error_bad_processor_id = 13,          // 0
    error_bad_compressor_id = 15,         // 0
    error_stat_failed = 100,              // errno
    error_no_such_path = 101,             // 0 (launch operations: errno)
    error_not_regular_file = 102,         // 0
    error_unlink_failed = 103,            // errno
    error_already_exists = 104,           // 0
    error_rename_failed = 105,            // errno
    error_open_failed = 106,              // errno
    error_read_failed = 107,              // errno
    error_write_failed = 108,             // errno
    error_copy_failed = 109,              // sub-code of the inner failure
    error_not_directory = 110,            // 0
    error_opendir_failed = 111,           // errno
    error_readdir_failed = 112,           // errno
    error_mkdir_failed = 116,             // errno
    error_chmod_failed = 117,             // errno
    error_rmdir_failed = 118,             // errno
    error_chown_failed = 119,             // 0
    error_chdir_failed = 120,             // errno
    error_setuid_failed = 121,            // errno
    error_setgid_failed = 122,            // errno
    error_sync_failed = 123,              // errno: written data or a folder's
                                          // entries could not be made durable
    error_decode_failed = 401,            // 0
    error_tree_exists = 402,              // 0
    error_digest_mismatch = 403,          // 0
    error_listing_exists = 404,           // 0
    error_patch_failed = 405,             // 0
    error_patch_source_or_target = 406,   // 0
    error_patch_source_not_file = 407,    // 0
    error_missing_file = 408,             // 0
    error_not_allowed_here = 409,         // 0
    error_compress_failed = 500,          // 0
    error_decompress_failed = 501,        // 0
    error_fork_failed = 600,              // errno
    error_wait_failed = 601,              // 0: a child's end could not be read
    error_stop_failed = 602               // errno of the signal, or 0 when a
                                          // process outlived SIGKILL
};

// What a code stands for, as the start of a sentence ("opening a file
// failed"); codes outside the list give "update library failure".
const char* describe(std::int32_t code);

class exception : public std::exception {
public:
    // subject names what the operation worked on (a path, a program); it
    // may be empty. file and line name the raising statement.
    exception(error_code code, std::int32_t sub_code, std::string subject, const char* file,
              std::int32_t line);
    // The bare form: no subject.
    exception(std::int32_t code, std::int32_t sub_code, const std::string& file,
              std::int32_t line);
    // An outer failure caused by inner: keeps inner's sub-code, file and
    // line; what() is the outer meaning followed by inner's own text.
    exception(error_code code, const exception& inner);

    error_code code() const { return static_cast<error_code>(code_); }
    std::int32_t get_code() const { return code_; }
    std::int32_t get_sub_code() const { return sub_code_; }
    std::string get_file() const { return file_; }
    std::int32_t get_line() const { return line_; }
    const std::string& subject() const { return subject_; }

    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::int32_t code_;
    std::int32_t sub_code_;
    std::string file_;
    std::int32_t line_;
    std::string subject_;
    std::string message_;
};

} // namespace sw_update

// Raises sw_update::exception with the raising statement's file and line.
#define SW_UPDATE_THROW(code, sub_code) \
    throw ::sw_update::exception((code), (sub_code), __FILE__, __LINE__)

// The same, naming what failed (a path, a program) for what().
#define SW_UPDATE_RAISE(code, sub_code, subject) \
    throw ::sw_update::exception((code), (sub_code), (subject), __FILE__, __LINE__)

#endif
