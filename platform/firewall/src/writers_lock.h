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
// The file is root's, in /run (no one else can make or hold it); where it
// cannot be opened (no /run to write to) changes go on unlocked, as do
// readings: they are not held up by a change, they count it. Each network
// namespace has a rule set of its own, and a slot of the file of its own
// (a range lock and its count): a change in a container's namespace never
// waits for one on the host.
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
  // reading, it tells later whether the reading still holds. None where
  // there is no lock.
  std::optional<std::uint64_t> count() const;

  // The lock, held until this ends; the count goes up by one as it is let
  // go, for everyone's readings made before.
  class held {
   public:
    held(held&&) = default;
    ~held();
    std::optional<std::uint64_t> count() const { return count_; }
    // The count once this is let go.
    std::optional<std::uint64_t> count_after() const { return count_ ? std::optional(*count_ + 1) : count_; }

   private:
    friend class writers_lock;
    held(platformprocess::unique_fd fd, std::optional<std::uint64_t> count, off_t slot)
        : fd_(std::move(fd)), count_(count), slot_(slot) {}
    platformprocess::unique_fd fd_;
    std::optional<std::uint64_t> count_;
    off_t slot_ = 0;
  };

  // Waits for the lock until `by` has nothing left (firewall_timeout).
  held take(const deadline& by) const;

 private:
  std::string path_;
};

}  // namespace platformfirewall
