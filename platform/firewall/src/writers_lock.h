// Our changes of the rule set, from every process of ours on this host
// (the supervisor and its children, the redirectors, the uninstaller),
// made one at a time. A change is built on a reading, and two built on
// readings of the same moment would each add to the shared chains what the
// other adds too: the legacy front end appends to a chain without asking
// what it holds, and the nf_tables one makes a chain that another change
// made meanwhile without failing (it takes the chain as found when it
// makes its transaction again). The lock's file counts the changes made
// under it, so a reading kept from before is known to still hold where the
// count has not moved since it was made.
//
// The count goes up when the lock is taken (to an odd number: a change is
// under way) and again when it is let go (even): a holder killed after its
// change committed leaves the count odd and moved, so every reading kept
// from before it, or made while it ran, is read again.
//
// The file is root's, in /run, a regular file of mode 0600 and nothing
// else: anything else found at its path (a link, a FIFO, a folder, a file
// others may open) is replaced before it is used, and no open of it can
// block or follow a link. Where it cannot be had (no /run to write to, a
// folder that cannot be moved aside) no change is made: take raises.
// Readings go on without it: they are not held up by a change, they count
// it. Each network namespace has a rule set of its own, and a slot
// of the file of its own (a range lock and its count): a change in a
// container's namespace never waits for one on the host.
#pragma once

#include "front_end.h"

#include <platformprocess/unique_fd.h>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platformfirewall {

class writers_lock {
 public:
  // The lock of the rule set's chains named after `base`.
  explicit writers_lock(const std::string& base);

  // The changes made so far, read without the lock: taken before a
  // reading, it tells later whether the reading still holds (see held).
  // None where there is no lock.
  std::optional<std::uint64_t> count() const;

  // The lock, held until this ends; the count goes up by one as it is let
  // go, for everyone's readings made before.
  class held {
   public:
    held(held&&) = default;
    ~held();
    // The count found when the lock was taken: a reading whose count was
    // this (and even: no change was under way) still holds.
    std::optional<std::uint64_t> count() const { return found_; }
    // The count once this is let go.
    std::optional<std::uint64_t> count_after() const { return taken_ ? std::optional(*taken_ + 1) : taken_; }

   private:
    friend class writers_lock;
    held(platformprocess::unique_fd fd, std::optional<std::uint64_t> found, std::optional<std::uint64_t> taken,
         off_t slot)
        : fd_(std::move(fd)), found_(found), taken_(taken), slot_(slot) {}
    platformprocess::unique_fd fd_;
    std::optional<std::uint64_t> found_, taken_;
    off_t slot_ = 0;
  };

  // Waits for the lock while the changes ahead of this one make progress
  // (the count moves); raises firewall_timeout once none was seen for the
  // whole of a call's time (`by`'s kCallRuns times its limit), and
  // firewall_unavailable when no lock can be had at its path.
  held take(const deadline& by) const;

  // Whether a reading made at count `seen` still holds at a change that
  // found `now` when it took the lock.
  static bool still_holds(std::optional<std::uint64_t> seen, std::optional<std::uint64_t> now) {
    return seen && now && *seen == *now && *seen % 2 == 0;
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace platformfirewall
