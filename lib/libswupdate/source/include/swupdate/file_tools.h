// File, folder, process and privilege operations of the update library.
//
// The library reaches the file system, other processes and its own ids only
// through file_tools_interface. Callers use the facade file_tools, which owns
// one implementation made by create_file_tools_implementation(0). Every
// operation checks its preconditions first, in a fixed order, and raises the
// first failure as sw_update::exception (codes in swupdate/exception.h; the
// errno of a failed system call is the sub-code). Paths are used as given:
// nothing is normalised, expanded or made absolute.
#ifndef SWUPDATE_FILE_TOOLS_H
#define SWUPDATE_FILE_TOOLS_H

#include <swupdate/byte_vector.h>
#include <swupdate/exception.h>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sw_update {

typedef std::vector<std::string> string_list;

// Who a child started by a launch_..._as operation runs as: its user and
// group ids, exactly these supplementary groups (taken only by a process
// that may set groups, i.e. root; others keep theirs), and, when set,
// exactly this environment ("NAME=value" each) instead of the caller's.
struct launch_identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::optional<string_list> environment;
};

class file_tools_interface {
public:
    virtual ~file_tools_interface() {}

    // Path tests. All but exists raise error_no_such_path for a missing
    // path; exists answers false for it and raises error_stat_failed only
    // for other status failures.
    virtual bool exists(const std::string& path) = 0;
    virtual bool is_directory(const std::string& path) = 0;
    virtual bool is_directory_empty(const std::string& path) = 0;
    virtual bool is_regular_file(const std::string& path) = 0;

    // Permission bits (low 12 bits of the mode), owner and group.
    virtual std::uint16_t get_mode(const std::string& path) = 0;
    virtual void set_mode(const std::string& path, std::uint16_t mode) = 0;
    virtual uid_t get_owner(const std::string& path) = 0;
    virtual void set_owner(const std::string& path, uid_t uid) = 0;
    virtual gid_t get_group(const std::string& path) = 0;
    virtual void set_group(const std::string& path, gid_t gid) = 0;

    // Files. remove_file removes a regular file, or a link as the link it is
    // (dangling or not). write_file never overwrites and never writes through
    // a link (error_already_exists for any entry in the way); a length of 0 writes the whole
    // vector. read_file replaces the vector's content; a size of 0 reads the
    // whole file, whatever its size. copy_file copies a regular file (a link
    // as source raises error_not_regular_file inside), raises every failure
    // as error_copy_failed with the
    // inner sub-code, file and line, and keeps owner, group and mode with the
    // set-user-id and set-group-id bits.
    virtual void remove_file(const std::string& path) = 0;
    virtual void copy_file(const std::string& source, const std::string& target) = 0;
    virtual void write_file(const std::string& path, const byte_vector& bytes,
                            std::uint64_t length) = 0;
    virtual void read_file(const std::string& path, byte_vector& bytes,
                           std::uint64_t size) = 0;

    // Folders. list_directory gives the names of the folder's entries, in
    // the order the system returns them; a link is listed as the entry it
    // is. The listed folder itself must be a folder, not a link to one
    // (error_not_directory).
    virtual string_list list_directory(const std::string& path) = 0;
    virtual void make_directory(const std::string& path) = 0;
    virtual void remove_directory(const std::string& path) = 0;
    // Removes the folder's content (and, for remove_tree, the folder). Every
    // entry is removed as itself: links (dangling and looping ones too) are
    // unlinked, never followed. remove_tree removes whatever lies at path,
    // a link or a file as well; for a missing path it raises error_no_such_path with strict
    // set and returns without it. With strict set the first failure is
    // raised at once; without it the removal goes on past failing entries
    // and raises the first failure at the end, so a removal that left
    // something behind never returns normally.
    virtual void remove_tree(const std::string& path, int strict) = 0;
    virtual void remove_tree_content(const std::string& path, int strict) = 0;

    // The 32-byte SHA-256 of the SHA-256 digest of the whole file. Hashing
    // failures arrive as cipherpp::exception.
    virtual byte_vector file_digest(const std::string& path) = 0;

    // Processes, started through platformprocess::spawn (no shell, no
    // PATH, descriptors other than 0-2 not inherited, the caller's
    // environment and folder unless an identity says otherwise). At most 48
    // arguments reach the child. Blocking launches return the child's exit
    // status as a signed 8-bit value (-1 when the program could not be
    // started), or, for a child that did not exit normally,
    // status_of_killed_child of its signal, which lies below every exit
    // status (see exited_normally); a child whose end cannot be read
    // (SIGCHLD ignored) raises error_wait_failed. A non-blocking launch
    // whose program cannot be started raises error_fork_failed. The _as
    // launches start the child as the launch_identity says: its ids, its
    // groups and its environment.
    virtual int launch_blocking_process(const std::string& program,
                                        const string_list& arguments) = 0;
    virtual pid_t launch_process(const std::string& program,
                                 const string_list& arguments) = 0;
    virtual int launch_blocking_process_as(const std::string& program,
                                           const string_list& arguments,
                                           const launch_identity& as) = 0;
    virtual pid_t launch_process_as(const std::string& program, const string_list& arguments,
                                    const launch_identity& as) = 0;
    virtual int kill_pid(pid_t pid) = 0;
    // Stops every process whose program is called name (its own name, never
    // one of its arguments): SIGTERM up to nine times, waiting up to a
    // second each time, then SIGKILL. Returns how many processes it stopped,
    // 0 when none was running. A process that cannot be signalled, or that
    // outlives SIGKILL, raises error_stop_failed. folder is not used; nothing is written.
    // Each process found is held by a process descriptor before it is
    // reported and signalled (platformprocess::hold_process): a process id
    // that another program was given between the look-up and the signal
    // (the caller can hold the run on its report) is never signalled, also
    // by a run with root's rights; its process counts as gone. Every signal
    // goes with the permission of the process's real user, checked by the
    // kernel as it is sent: a process found and held that has since taken
    // other ids (executed a set-user-id program) is left alone.
    virtual int kill_process(const std::string& name, const std::string& folder) = 0;
    // As kill_process, for the processes of one real user only: a run that
    // works for one user stops nobody else's programs, also when root
    // started it.
    virtual int kill_process_of(const std::string& name, uid_t owner) = 0;
    // Whether the process may create and remove entries in folder (asked of
    // the system; nothing is written there).
    virtual bool has_sup_rights(const std::string& folder) = 0;

    virtual std::int64_t modification_time(const std::string& path) = 0;
    virtual void change_directory(const std::string& path) = 0;
};

// The value a blocking launch returns for a child ended by signal sig.
constexpr int status_of_killed_child(int sig) { return -128 - sig; }

// Whether a blocking launch's value is an exit status (-128 to 127) rather
// than the end of a child that did not exit normally.
constexpr bool exited_normally(int status) { return status >= -128; }

// Makes the implementation selected by id; only id 0 exists, any other id
// raises error_bad_file_tools_id. The caller owns the result.
file_tools_interface* create_file_tools_implementation(std::int32_t id);

// The facade every caller uses: owns one implementation from the factory
// (id 0) and forwards each operation to it; exceptions pass unchanged. An
// operation on a facade without implementation raises
// error_no_implementation.
class file_tools : public file_tools_interface {
public:
    file_tools();
    ~file_tools() override;

    file_tools(const file_tools&) = delete;
    file_tools& operator=(const file_tools&) = delete;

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

protected:
    // Adopts implementation (which may be null); for test doubles.
    explicit file_tools(file_tools_interface* implementation);

private:
    file_tools_interface& impl();

    file_tools_interface* implementation_;
};

} // namespace sw_update

#endif
