// The POSIX implementations of the file tool interface.
//
// The Linux implementation carries all operations; the factory makes
// file_tools_posix_macos_implementation, the name its callers know, which
// adds nothing to it. Neither holds any data.
#ifndef SWUPDATE_FILE_TOOLS_POSIX_LINUX_IMPLEMENTATION_H
#define SWUPDATE_FILE_TOOLS_POSIX_LINUX_IMPLEMENTATION_H

#include <swupdate/file_tools.h>

#include <cipherpp/hash.h>
#include <swupdate/unique_fd.h>

#include <sys/stat.h>

#include <functional>

namespace sw_update {
namespace internal {

// Creates the file path (mode 0600, never over an existing entry or through
// a link: error_already_exists) with count bytes of data, and makes it
// durable: its data, then its folder (or leaves both to the current
// sync_batch).
void create_file(const std::string& path, const std::uint8_t* data, std::size_t count);

// The size of the pieces in which a copy reads and writes.
constexpr std::size_t copy_piece = std::size_t(128) << 10;

// Opens the regular file source to copy it, without following a link and
// without waiting, and fills st; an empty unique_fd when nothing is there.
// A link or anything but a regular file raises error_not_regular_file.
unique_fd open_copy_source(const std::string& source, struct stat& st);

// Copies the open regular file in (its status st; found at source) into the
// new file target as create_file makes it: content, then owner and group,
// then mode (with the set-id bits), then made durable. Feeds the bytes to
// hash when one is given. Raises the failing step's own code.
void copy_open_file(int in, const struct stat& st, const std::string& source,
                    const std::string& target, cipherpp::Hash* hash);

// Calls visit with every entry below root, relative to it, in pre-order and
// in the order the system returns the entries of each folder, reading each
// folder as the walk reaches it (the tree must not change while it is
// walked). A link is an entry and never entered; a folder that
// is `skip` (same device and inode) is an entry but is not entered. The
// root must exist (error_no_such_path) and be a folder, not a link to one
// (error_not_directory).
void walk_tree(const std::string& root, const std::function<void(const std::string&)>& visit,
               const struct stat* skip = nullptr);

class file_tools_posix_base_implementation : public file_tools_interface {
public:
    ~file_tools_posix_base_implementation() override;
};

class file_tools_posix_linux_implementation : public file_tools_posix_base_implementation {
public:
    bool exists(const std::string& path) override;
    bool is_directory(const std::string& path) override;
    bool is_directory_empty(const std::string& path) override;
    bool is_regular_file(const std::string& path) override;
    std::uint16_t get_mode(const std::string& path) override;
    void set_mode(const std::string& path, std::uint16_t mode) override;
    uid_t get_owner(const std::string& path) override;
    void set_owner(const std::string& path, uid_t uid) override;
    gid_t get_group(const std::string& path) override;
    void set_group(const std::string& path, gid_t gid) override;
    void remove_file(const std::string& path) override;
    void copy_file(const std::string& source, const std::string& target) override;
    void write_file(const std::string& path, const byte_vector& bytes,
                    std::uint64_t length) override;
    void read_file(const std::string& path, byte_vector& bytes,
                   std::uint64_t size) override;
    string_list list_directory(const std::string& path) override;
    void make_directory(const std::string& path) override;
    void remove_directory(const std::string& path) override;
    void remove_tree(const std::string& path, int strict) override;
    void remove_tree_content(const std::string& path, int strict) override;
    byte_vector file_digest(const std::string& path) override;
    int launch_blocking_process(const std::string& program,
                                const string_list& arguments) override;
    pid_t launch_process(const std::string& program, const string_list& arguments) override;
    int launch_blocking_process_as(const std::string& program, const string_list& arguments,
                                   const launch_identity& as) override;
    pid_t launch_process_as(const std::string& program, const string_list& arguments,
                            const launch_identity& as) override;
    int kill_pid(pid_t pid) override;
    int kill_process(const std::string& name, const std::string& folder) override;
    int kill_process_of(const std::string& name, uid_t owner) override;
    bool has_sup_rights(const std::string& folder) override;
    std::int64_t modification_time(const std::string& path) override;
    void change_directory(const std::string& path) override;

private:
    void require_exists(const std::string& path);
    void require_directory(const std::string& path);
    void require_regular_file(const std::string& path);
    // Opens the folder to list or empty; a link in its place raises
    // error_not_directory.
    unique_fd open_listing_root(const std::string& path);
};

class file_tools_posix_macos_implementation : public file_tools_posix_linux_implementation {
};

} // namespace internal
} // namespace sw_update

#endif
