// The user folder as the launcher works in it: held open by a descriptor,
// so that every file in it is reached from that folder and never through a
// link, and kept private to its user whatever the umask and the modes of
// the installation's templates.
#pragma once

#include <platformprocess/unique_fd.h>

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace desktoptools {

// What a look at a file of the user folder found.
enum class Entry {
  absent,   // nothing there (a link that leads nowhere counts as nothing)
  present,  // something there
};

// What reading a small file gave.
enum class SmallRead {
  read,        // a regular file of at most the bound: its bytes
  notRegular,  // a link, FIFO, device, folder or other non-file
  tooLarge,    // a regular file longer than the bound
  failed,      // it could not be opened or read
};

// Opens (creating it 0600 when missing) the regular file `name` in the
// folder open on `folder`, never through a link, and takes an exclusive
// flock on it without waiting. Returns the descriptor holding the lock; an
// empty one with `taken` set when another open file holds it, or with `why`
// when it failed.
platformprocess::unique_fd lockIn(int folder, const std::string& name, bool& taken, std::string& why);

class UserFolder {
 public:
  // Opens the folder at `path` (a link to a folder is followed: the home
  // folder is its user's to arrange). Empty when it is not a folder or
  // cannot be opened; `why` then says so.
  bool open(const std::string& path, std::string& why);
  bool isOpen() const { return static_cast<bool>(folder_); }

  // Mode bits of the folder itself (0 when not open) and its owner.
  mode_t mode() const;
  uid_t owner() const;
  // Changes the folder's mode; false with `why` on failure.
  bool setMode(mode_t mode, std::string& why);

  // Whether something exists under `name`, links followed.
  Entry look(const std::string& name) const;

  // Copies the regular file at `from` into the folder as `name`, created
  // 0600 and owned by this process's user: written under a temporary name
  // (created O_CREAT|O_EXCL|O_NOFOLLOW), synced, then linked to `name` only
  // when nothing (not even a link) is there, and the folder synced. Nothing
  // is ever written through a link or over an existing entry. False with
  // `why` when the copy was not made; no temporary file stays.
  bool copyIn(const std::string& from, const std::string& name, std::string& why);

  // Puts `bytes` in the place of `name`, durably: written 0600 under a
  // temporary name (created O_CREAT|O_EXCL|O_NOFOLLOW), synced, renamed over
  // `name` (a link there is replaced, never followed), and the folder
  // synced. False with `why` when it was not replaced; no temporary file
  // stays.
  bool replace(const std::string& name, const std::string& bytes, std::string& why);

  // Reads the file `name` when it is a regular file (not a link) of at most
  // `bound` bytes; never blocks on a FIFO or device and never reads more
  // than bound + 1 bytes.
  SmallRead readSmall(const std::string& name, std::size_t bound, std::string& bytes) const;

  // When `name` is a regular file (not a link) owned by this process's user
  // whose mode lets others in, takes their bits away. Returns the old mode
  // when it changed it, 0 otherwise.
  mode_t tighten(const std::string& name);

  // Whether anything, a link included (not followed), is at `name`.
  bool holds(const std::string& name) const;

  // Removes the entry `name` as itself: a link as a link, a folder with
  // everything below it, each step through the folder's descriptor, so
  // nothing outside the folder is reached. False with `why` when something
  // could not be removed.
  bool remove(const std::string& name, std::string& why);

 private:
 private:
  platformprocess::unique_fd folder_;
};

}  // namespace desktoptools
