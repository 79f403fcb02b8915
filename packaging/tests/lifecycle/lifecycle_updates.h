// The update packages of the life-cycle test: the next version made from
// the installed tree, its packages signed for the engine double and placed
// by root.
#ifndef PACKAGING_LIFECYCLE_UPDATES_H
#define PACKAGING_LIFECYCLE_UPDATES_H

#include <quorlix/build_config.h>
#include <treewriter/tree_writer.h>

#include "lifecycle_sandbox.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace lifecycle {

using namespace std::chrono_literals;

// The version the update goes to, and a version as the packages' names
// write it (six digits).
inline long next_version() { return quorlix::build::version + 1; }

inline std::string six_digits(long v) {
  char text[16];
  std::snprintf(text, sizeof text, "%06ld", v);
  return text;
}

// The next version: the installed tree with a help page changed, a page
// added and the set-user-id uninstaller changed (bytes appended after the
// program, which still runs), version files of the next version.
inline std::string make_next_version(const sandbox& box) {
  const std::string next = box.scratch() + "/next";
  EXPECT_TRUE(run("/bin/cp", {"-a", box.install_folder(), next}).success());
  for (const char* own : {"updates", "backup", "tmp"}) run("/bin/rm", {"-rf", next + "/" + own});
  write_file(next + "/docs/help/simple.htm", read_file(next + "/docs/help/simple.htm") + "<p>Version 2</p>\n");
  write_file(next + "/docs/help/news.htm", "<p>What is new</p>\n", 0644);
  std::ofstream(next + "/quorlix-uninstaller", std::ios::app) << "\nnext version\n";
  ::chmod((next + "/quorlix-uninstaller").c_str(), 04755);
  const auto status = run(LC_TREE_WRITER, {"version-files", next, std::to_string(next_version())});
  EXPECT_TRUE(status.success()) << status.output;
  return next;
}

// The engine double accepts the next two signature checks; its service
// runs wait.
inline void accept_signature_checks(const sandbox& box) {
  std::string answers;
  for (int i = std::atoi(read_file(box.doubles() + "/quorlix-mail.count").c_str()); i > 0; --i) answers += "wait ";
  write_file(box.doubles() + "/quorlix-mail.answers", answers + "0 0 wait", 0666);
}

// Both packages, signed for the engine double, placed by root; the engine
// double accepts the next two signature checks.
inline void place_update(const sandbox& box, const std::string& next) {
  const std::string signature = box.scratch() + "/signature";
  write_file(signature, std::string(treewriter::kSignatureArmour) + "\nsigned for the life-cycle test\n");
  const std::string from = six_digits(quorlix::build::version), to = six_digits(next_version());
  for (const char* component : {"client", "system"}) {
    const std::string package =
        box.install_folder() + "/updates/quorlix-" + component + "-mac-ppc-" + from + "-" + to + ".sup";
    const auto status = run(LC_TREE_WRITER, {"package", component, box.install_folder(), next, std::to_string(quorlix::build::version),
                                             std::to_string(next_version()), package, signature});
    EXPECT_TRUE(status.success()) << status.output;
  }
  accept_signature_checks(box);
}

}  // namespace lifecycle

#endif
