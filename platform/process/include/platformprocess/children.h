// Children whose end is looked at without waiting for it: a program that
// runs as root on behalf of many users never waits on a child that one of
// them can hold up (a child with that user's ids, which the user may stop,
// and which a caller without CAP_KILL cannot kill).
#pragma once

#include "platformprocess/process.h"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace platformprocess {

// Whether the child `pid` has ended; it is collected then, its wait status
// in *status when given. Never waits. True as well when `pid` is no child
// of this process (any more): there is nothing left to wait for.
bool collect_if_ended(pid_t pid, int* status = nullptr);

// Waits at most `limit` for the child `pid` to end, and collects it as
// collect_if_ended does; false when it still runs at the limit.
bool wait_for_end(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);

// Work run in a child process of its own, whose end the caller looks at
// without waiting: a caller with one thread goes on with its other work
// however long the child takes. The child is a copy of the caller (in a
// caller with several threads, work may use only what is safe after fork)
// with no signal blocked, so that whoever stops the caller's children
// (the system at a shutdown) stops it too. What work returns is its output;
// what it raises, its failure.
class child_work {
 public:
  // Raises process_error when no child can be made.
  explicit child_work(const std::function<std::string()>& work);
  // A child that still runs is left to run its course; it is not waited
  // for, here or later (a caller that ends soon after does not mind).
  ~child_work();
  child_work(const child_work&) = delete;
  child_work& operator=(const child_work&) = delete;

  // Whether the child has ended (it is collected then). Never waits.
  bool ended();
  // Once ended: whether work returned, and then what it returned, else why
  // it failed (what it raised, "killed by signal 9").
  bool succeeded() const { return succeeded_; }
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int result_fd_ = -1;  // an anonymous file the child writes its answer to
  bool ended_ = false;
  bool succeeded_ = false;
  std::string output_;
};

// Work run as another identity in a child of its own, as run_in_child_as
// runs it (the same identity steps, output limit and deadline), whose end
// the caller looks at without waiting: a caller with one thread keeps many
// of them going at once beside its other work.
class work_as {
 public:
  // Where the user's groups are read from the group database, for an
  // identity that names a user and no groups: in the caller, before the
  // child is made; or in the child, before it takes the identity, where a
  // slow database holds up neither the caller nor its other children (only
  // for a caller with one thread: the child of one with several may not
  // use the C library's lookups).
  enum class group_lookup { in_caller, in_child };

  // Starts the child; one that cannot be made has ended at once
  // (result().how is not_started).
  work_as(const identity& as, const std::function<int(int output)>& work, std::chrono::milliseconds deadline,
          std::size_t output_limit = 1u << 20, group_lookup groups = group_lookup::in_caller);
  // A child still running is killed; one that does not end then is left
  // to end on its own (it is no use to anybody any more).
  ~work_as();
  work_as(const work_as&) = delete;
  work_as& operator=(const work_as&) = delete;

  // Whether it has ended, reading its output as it comes. Never waits,
  // but for a moment at its deadline or past its output limit: it is
  // killed then (and left running when that fails: result().left).
  bool ended();
  // Once ended: how, as run_in_child_as tells it.
  const child_result& result() const { return result_; }
  // What becomes readable when there is something to look at (its end, its
  // output), for a caller's poll; -1 where there is none.
  int end_descriptor() const { return pidfd_; }
  int output_descriptor() const { return output_open_ ? output_ : -1; }
  // When it is killed if it has not ended.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  void read_output();
  void finish(int status, bool timed_out);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int output_ = -1;
  int report_ = -1;
  bool output_open_ = false;
  bool ended_ = false;
  bool overflow_ = false;
  std::size_t output_limit_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  child_result result_;
};

}  // namespace platformprocess
