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

inline std::string sandbox::make_next_version() {
  const std::string next = scratch_ + "/next";
  EXPECT_TRUE(run("/bin/cp", {"-a", folder_, next}).success());
  for (const char* own : {"updates", "backup", "tmp"}) run("/bin/rm", {"-rf", next + "/" + own});
  write_file(next + "/docs/help/simple.htm", read_file(next + "/docs/help/simple.htm") + "<p>Version 2</p>\n");
  write_file(next + "/docs/help/news.htm", "<p>What is new</p>\n", 0644);
  std::ofstream(next + "/quorlix-uninstaller", std::ios::app) << "\nnext version\n";
  ::chmod((next + "/quorlix-uninstaller").c_str(), 04755);
  const auto status = run(LC_TREE_WRITER, {"version-files", next, std::to_string(next_version())});
  EXPECT_TRUE(status.success()) << status.output;
  return next;
}

inline void sandbox::place_update(const std::string& next) {
  const std::string signature = scratch_ + "/signature";
  write_file(signature, std::string(treewriter::kSignatureArmour) + "\nsigned for the life-cycle test\n");
  const std::string from = six_digits(quorlix::build::version), to = six_digits(next_version());
  for (const char* component : {"client", "system"}) {
    const std::string package =
        folder_ + "/updates/quorlix-" + component + "-mac-ppc-" + from + "-" + to + ".sup";
    const auto status = run(LC_TREE_WRITER, {"package", component, folder_, next, std::to_string(quorlix::build::version),
                                             std::to_string(next_version()), package, signature});
    EXPECT_TRUE(status.success()) << status.output;
  }
  accept_signature_checks();
}

inline void sandbox::accept_signature_checks() {
  std::string answers;
  for (int i = std::atoi(read_file(doubles_ + "/quorlix-mail.count").c_str()); i > 0; --i) answers += "wait ";
  write_file(doubles_ + "/quorlix-mail.answers", answers + "0 0 wait", 0666);
}

inline std::string sandbox::six_digits(long v) {
  char text[16];
  std::snprintf(text, sizeof text, "%06ld", v);
  return text;
}

}  // namespace lifecycle

#endif
