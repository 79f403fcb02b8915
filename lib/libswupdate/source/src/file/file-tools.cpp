// The file tool facade: forwards every operation to the implementation it
// owns, and refuses all of them when it has none.
#include <swupdate/file_tools.h>

#include "file/file-tools-posix-linux-implementation.h"

namespace sw_update {

// Accepts only id 0, for which it returns a new POSIX implementation on the heap; the caller owns
// it, and file_tools deletes the one it holds in its destructor. Any other id raises
// error_bad_file_tools_id before anything is allocated.
file_tools_interface* create_file_tools_implementation(std::int32_t id)
{
    if (id != 0)
        SW_UPDATE_THROW(error_bad_file_tools_id, 0);
    return new internal::file_tools_posix_macos_implementation();
}

// Asks for id 0, the one id the factory accepts, so this constructor never raises
// error_bad_file_tools_id and always ends up with an implementation to own.
file_tools::file_tools() : implementation_(create_file_tools_implementation(0)) {}

// Takes ownership of implementation, which the destructor deletes. A null pointer is allowed: the
// object is then built, but every operation raises error_no_implementation through impl().
file_tools::file_tools(file_tools_interface* implementation)
    : implementation_(implementation)
{
}

file_tools::~file_tools()
{
    if (implementation_) {
        delete implementation_;
        implementation_ = nullptr;
    }
}

// Every forwarding method goes through here, so a facade without an implementation refuses each
// call the same way instead of dereferencing null.
file_tools_interface& file_tools::impl()
{
    if (!implementation_)
        SW_UPDATE_THROW(error_no_implementation, 0);
    return *implementation_;
}

// Each forwarder below returns the implementation's result and lets its exceptions pass unchanged;
// the facade adds no checks of its own beyond impl().
bool file_tools::exists(const std::string& path) { return impl().exists(path); }
bool file_tools::is_directory(const std::string& path) { return impl().is_directory(path); }
bool file_tools::is_directory_empty(const std::string& path)
{
    return impl().is_directory_empty(path);
}
bool file_tools::is_regular_file(const std::string& path)
{
    return impl().is_regular_file(path);
}
std::uint16_t file_tools::get_mode(const std::string& path) { return impl().get_mode(path); }
void file_tools::set_mode(const std::string& path, std::uint16_t mode)
{
    impl().set_mode(path, mode);
}
uid_t file_tools::get_owner(const std::string& path) { return impl().get_owner(path); }
void file_tools::set_owner(const std::string& path, uid_t uid) { impl().set_owner(path, uid); }
gid_t file_tools::get_group(const std::string& path) { return impl().get_group(path); }
void file_tools::set_group(const std::string& path, gid_t gid) { impl().set_group(path, gid); }
void file_tools::remove_file(const std::string& path) { impl().remove_file(path); }
void file_tools::copy_file(const std::string& source, const std::string& target)
{
    impl().copy_file(source, target);
}
void file_tools::write_file(const std::string& path, const byte_vector& bytes,
                            std::uint64_t length)
{
    impl().write_file(path, bytes, length);
}
void file_tools::read_file(const std::string& path, byte_vector& bytes, std::uint64_t size)
{
    impl().read_file(path, bytes, size);
}
string_list file_tools::list_directory(const std::string& path)
{
    return impl().list_directory(path);
}
void file_tools::make_directory(const std::string& path) { impl().make_directory(path); }
void file_tools::remove_directory(const std::string& path) { impl().remove_directory(path); }
// strict is passed on as given; its meaning belongs to the implementation, not the facade.
void file_tools::remove_tree(const std::string& path, int strict)
{
    impl().remove_tree(path, strict);
}
void file_tools::remove_tree_content(const std::string& path, int strict)
{
    impl().remove_tree_content(path, strict);
}
byte_vector file_tools::file_digest(const std::string& path)
{
    return impl().file_digest(path);
}
// Exit statuses and process ids come straight from the implementation; the facade itself neither
// waits nor retries.
int file_tools::launch_blocking_process(const std::string& program,
                                        const string_list& arguments)
{
    return impl().launch_blocking_process(program, arguments);
}
pid_t file_tools::launch_process(const std::string& program, const string_list& arguments)
{
    return impl().launch_process(program, arguments);
}
int file_tools::launch_blocking_process_as(const std::string& program,
                                           const string_list& arguments,
                                           const launch_identity& as)
{
    return impl().launch_blocking_process_as(program, arguments, as);
}
pid_t file_tools::launch_process_as(const std::string& program, const string_list& arguments,
                                    const launch_identity& as)
{
    return impl().launch_process_as(program, arguments, as);
}
// kill_pid, kill_process and kill_process_of return the implementation's int unchanged, so its
// meaning of success or failure holds here as well.
int file_tools::kill_pid(pid_t pid) { return impl().kill_pid(pid); }
int file_tools::kill_process(const std::string& name, const std::string& folder)
{
    return impl().kill_process(name, folder);
}
int file_tools::kill_process_of(const std::string& name, uid_t owner)
{
    return impl().kill_process_of(name, owner);
}
bool file_tools::has_sup_rights(const std::string& folder)
{
    return impl().has_sup_rights(folder);
}
// The value is the implementation's std::int64_t as is; no conversion of units happens here.
std::int64_t file_tools::modification_time(const std::string& path)
{
    return impl().modification_time(path);
}
void file_tools::change_directory(const std::string& path) { impl().change_directory(path); }

} // namespace sw_update
