// Safe work on files: opening beneath a folder without following a link,
// and replacing a file durably.
//
// A folder is named by a descriptor the caller opened (and checked), and
// everything below it is reached from that descriptor one component at a
// time, none of them through a link: what a user plants in a folder on the
// way (a link, a file where a folder belongs) is refused, never followed.
// Where the caller needs it, every component opened must also belong to a
// given user and be written by no one else, checked on the open descriptor
// (fstat), so that the check and the use concern the same entry.
//
// A file is replaced durably: its new content is written to a temporary
// name in the same folder, created O_CREAT|O_EXCL|O_NOFOLLOW (never an
// existing file, never through a link), synced, renamed over the name and
// the folder synced. A reader sees the old file or the whole new one, and
// after a power cut the name holds one of the two. One policy for syncs
// serves every caller: an interrupted fsync is made again, and EINVAL (a
// descriptor of something a file system keeps no data for, such as a FIFO
// or a special file system) means there is nothing to sync.
//
// Nothing here raises unless its name says so: every call returns what
// failed (the step and its errno) as a file_failure, which file_error
// carries for callers that raise.
#pragma once

#include <platformprocess/unique_fd.h>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platformfiles {

using platformprocess::unique_fd;

// What failed, and why. A refusal by rule (kind, owner, writable, bad_name)
// carries no errno.
struct file_failure {
  enum step_t {
    none = 0,
    open,         // an open failed (ELOOP or ENOTDIR: a link or a non-folder on the way)
    kind,         // the entry is not of the kind asked for (folder, regular file)
    owner,        // the entry does not belong to the required user
    writable,     // others than its owner may write to the entry
    bad_name,     // the name is not one below the folder ("..", absolute, empty part)
    create,       // the temporary file could not be made (or a stale one not removed)
    write,        // writing the content (or reading it from its source) failed
    attributes,   // the owner or mode could not be given to the new file
    sync,         // syncing the new file's data failed
    close,        // closing the new file failed (its data may be lost)
    place,        // the rename (or link) into place failed
    sync_folder,  // the new file is in place, but its folder could not be synced
    read,         // reading the content from its source failed (replace_file_from)
  };
  step_t step = none;
  int error = 0;     // errno of the failed call; 0 for a refusal by rule
  std::string name;  // the entry concerned, as the caller named it
  uid_t found_owner = 0;  // with owner: who owns it
  mode_t found_mode = 0;  // with writable: its mode bits

  bool failed() const { return step != none; }
  // "opening 'a/b' failed: Too many levels of symbolic links",
  // "'a' is not a folder", "'a' does not belong to user 0 (owner 1000)",
  // "'a' may be written by others (mode 0775)", "'..' is not a name below
  // the folder", "syncing 'x' failed: Input/output error", ...
  std::string describe() const;
};

// A file_failure raised.
class file_error : public std::runtime_error {
 public:
  explicit file_error(file_failure failure)
      : std::runtime_error(failure.describe()), failure_(std::move(failure)) {}
  const file_failure& failure() const noexcept { return failure_; }

 private:
  file_failure failure_;
};

// Raises file_error when `failure` failed.
void throw_if_failed(const file_failure& failure);

// What may be opened, and whose it must be.
struct open_rules {
  enum kind_t { folder, file };
  open_rules() = default;
  // {open_rules::file}, {open_rules::folder, uid, true}, ...
  open_rules(kind_t kind_, std::optional<uid_t> owner_ = std::nullopt, bool owner_alone_ = false,
             std::vector<gid_t> group_may_write_ = {})
      : kind(kind_), owner(owner_), owner_alone(owner_alone_), group_may_write(std::move(group_may_write_)) {}

  // A folder is opened O_RDONLY|O_DIRECTORY; a file O_RDONLY|O_NONBLOCK|
  // O_NOCTTY (never blocking on a FIFO or device) and must be a regular
  // file. Folders on the way are always folders.
  kind_t kind = folder;
  // Every component opened, the folders on the way included, must belong
  // to this user.
  std::optional<uid_t> owner;
  // No component opened may be written by others than its owner: its
  // world-write bit is refused, and its group-write bit unless its group is
  // one of group_may_write (a group of the owner's alone).
  bool owner_alone = false;
  std::vector<gid_t> group_may_write;
};

// An open descriptor, or why there is none.
struct open_result {
  unique_fd fd;
  file_failure failure;
  explicit operator bool() const { return fd.valid(); }
  // The descriptor; raises file_error when there is none.
  unique_fd take_or_throw();
};

// Opens `relative` below the folder open on `folder` (AT_FDCWD: the current
// folder): each component in turn with O_NOFOLLOW, the ones on the way as
// folders, and `rules` checked on each (and on nothing above `folder`).
// `relative` is one or more names joined by "/": an absolute path, an empty
// part ("a//b", "a/") or ".." is refused with step bad_name; "" opens the folder
// itself afresh (checked by the rules too). Fails with step open (ELOOP or
// ENOTDIR where a link or a non-folder stands), kind, owner or writable;
// failure.name is the part of `relative` up to the component concerned.
[[nodiscard]] open_result open_beneath(int folder, const std::string& relative,
                                       const open_rules& rules = {});

// Opens `path` as a starting point: links along it are followed (a home
// folder, say, is its user's to arrange), the last one too unless
// `follow_last` is false (then a link there fails with step open, ELOOP or
// ENOTDIR), and `rules` are checked on what was opened. Failures as for
// open_beneath, with failure.name the path.
[[nodiscard]] open_result open_path(const std::string& path, const open_rules& rules = {},
                                    bool follow_last = true);

// Syncs what was written through `fd` (a file's data, a folder's entries),
// again after an interruption; EINVAL counts as synced (nothing to sync).
// Fails with step sync and `name` in the failure.
[[nodiscard]] file_failure sync(int fd, const std::string& name);

// Syncs the whole file system `fd` lies on (syncfs); step sync on failure.
[[nodiscard]] file_failure sync_file_system(int fd, const std::string& name);

// A step of a replacement as it completes, for a caller that reports or
// interrupts it (a test's fault points): `name` is the entry concerned (the
// temporary, or the final name for placed).
enum class replace_step {
  created,        // the temporary exists, still empty
  written,        // the content is in it, owner and mode set
  synced,         // its data is on the disk
  placed,         // the temporary is renamed (or linked) to the name
  folder_synced,  // the folders' entries are on the disk (only with sync_folders)
  first_synced,   // after synced: the folders of sync_first are (only when there are any)
};

// A call of a replacement on the disk, as it is about to be made, for a
// caller that interrupts it there (a crash test's fault points) or needs
// to know which call a failure came from: `name` is the entry concerned.
enum class replace_call {
  remove_stale,  // unlinking what stands under the caller's fixed temporary name
  create,        // creating the temporary (each try, with a fresh name)
  write,         // writing the content (reading it too, for replace_file_from)
  owner,         // giving it its owner and group
  mode,          // giving it its mode
  sync,          // syncing its data
  close,         // closing it
  sync_first,    // syncing one of the folders of sync_first
  place,         // renaming (or linking) it to the name
  sync_folder,   // syncing the folder (and the temporary's, when another)
};

struct replace_options {
  // The new file's mode, set with fchmod whatever the umask; unset: created
  // 0666 less the umask, as a user's ordinary file.
  std::optional<mode_t> mode = 0600;
  // Owner and group given to the new file before its mode (changing them
  // clears set-id bits); unset: this process's.
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  // The temporary's name. Empty: a fresh name ("." + name + "." and six
  // random characters) no one else holds, for files several processes may
  // replace at once; a replacement cut short leaves it behind. Given: what
  // stands under it (a temporary left by a cut-short replacement, a link)
  // is removed first, so a writer that is alone in the folder leaves no
  // litter; a name with nothing under it needs no removal, whatever unlink
  // answers for it (EROFS on a read-only mount, say).
  std::string temporary;
  // The folder the temporary is made in, when not the file's own (-1): one
  // on the same file system, so that an interrupted write leaves nothing
  // in the file's folder. It is synced after the file's folder.
  int temporary_folder = -1;
  // Put in place only when nothing (not even a link) is at the name
  // (linkat): fails with step place and EEXIST otherwise.
  bool keep_existing = false;
  // Called after each step (see replace_step). What it raises ends the
  // replacement as a failed step would: the temporary is removed and the
  // exception goes on.
  std::function<void(replace_step, const std::string& name)> seen;
  // Called before each call on the disk (see replace_call). What it raises
  // ends the replacement as with `seen`, and the call is not made.
  std::function<void(replace_call, const std::string& name)> before;
  // Folders synced after the new file's data and before the rename: where
  // other entries must be on the disk before the new name is.
  std::vector<int> sync_first;
  // false: no folder is synced after the rename; the caller syncs them
  // later, with the other changes of one batch.
  bool sync_folders = true;
};

// Replaces `name` in the folder open on `folder` with `content`, durably,
// as the top of this file says. On failure nothing is at the temporary name
// any more and the old file is unchanged, except with step sync_folder
// (the new file is in place; its name may not survive a power cut).
[[nodiscard]] file_failure replace_file(int folder, const std::string& name, const std::string& content,
                                        const replace_options& options = {});

// As replace_file, with the content read from `source` to its end (again
// after an interruption); a failing read fails with step read.
[[nodiscard]] file_failure replace_file_from(int folder, const std::string& name, int source,
                                             const replace_options& options = {});

// As replace_file for the file at `path`: its folder (path up to the last
// "/", or ".") is opened with open_path first.
[[nodiscard]] file_failure replace_path(const std::string& path, const std::string& content,
                                        const replace_options& options = {});

// Writes all of `size` bytes to `fd`, again after an interruption or a
// short write; false with errno set when it could not (EIO when write
// wrote nothing).
[[nodiscard]] bool write_all(int fd, const void* data, std::size_t size);

// Reads `fd` to its end, or until more than `limit` bytes came (then
// `content` holds limit + 1 bytes), again after an interruption; false with
// errno set when a read failed.
[[nodiscard]] bool read_all(int fd, std::string& content, std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace platformfiles
