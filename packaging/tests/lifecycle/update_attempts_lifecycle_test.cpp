// A failing update over several logins of the installed product (the
// sandbox of lifecycle_test.cpp).
#include "in_sandbox.h"
#include "lifecycle_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace lifecycle;

namespace {

// An update whose staging always fails, as an administrator lives with it:
// one attempt at each login, each failure told; the engine's restarts within
// a login run the processor again, which tries nothing and tells nothing;
// and at the third login the packages are set aside and the administrator
// is told which version was not installed and why. The installation stays
// as it was all along.
TEST(LifeCycle, AnUpdateThatAlwaysFailsIsTriedOncePerLoginAndSetAsideAtTheThird) {
  in_sandbox([](sandbox& box) {
    const account admin = box.add_user("qxadmin", 64241, true);
    box.install();
    place_update(box, make_next_version(box));
    const std::string to = six_digits(next_version());
    const std::string client_package = box.install_folder() + "/updates/quorlix-client-mac-ppc-" +
                                       six_digits(quorlix::build::version) + "-" + to + ".sup";
    // Cut in half, it loses its signature block: its staging always fails.
    const std::string whole = read_file(client_package);
    ASSERT_FALSE(whole.empty());
    write_file(client_package, whole.substr(0, whole.size() / 2), 0644);
    const tree_snapshot installed = box.installed_components();
    const std::string count = box.install_folder() + "/quorlix-sup.attempts";
    const std::string failed = "#OK Software update processing failed.";
    const std::string set_aside = "#OK The software update to version " + to + " was not installed:";

    for (int login = 1; login <= 3; ++login) {
      SCOPED_TRACE("login " + std::to_string(login));
      accept_signature_checks(box);
      const int before = box.engine_runs();
      box.start_launcher(admin);
      ASSERT_TRUE(box.wait_for_engine_runs(before + 1)) << box.describe_user(admin);
      EXPECT_EQ(box.popups_shown(failed), std::min(login, 2)) << box.describe_user(admin);
      if (login < 3) {
        EXPECT_EQ(read_file(count), to + " " + std::to_string(login) + "\nbuilding the new version failed\n")
            << box.describe_user(admin);
        EXPECT_FALSE(box.updates_folder_empty());
      } else {
        EXPECT_EQ(box.popups_shown(set_aside), 1) << box.describe_user(admin);
        EXPECT_TRUE(box.updates_folder_empty());
        EXPECT_FALSE(exists(count));
        EXPECT_TRUE(exists(box.install_folder() + "/updates-failed/" + client_package.substr(client_package.rfind('/') + 1)));
      }
      const std::string count_now = read_file(count);

      // The engine ends within this login: the launcher runs the processor
      // again before it starts the engine anew.
      if (!box.updates_folder_empty()) accept_signature_checks(box);
      box.restart_engine();
      ASSERT_TRUE(box.wait_for_engine_runs(before + 2)) << box.describe_user(admin);
      EXPECT_EQ(box.popups_shown(failed), std::min(login, 2)) << box.describe_user(admin);
      EXPECT_EQ(read_file(count), count_now);
      box.stop_programs();
    }
    EXPECT_EQ(box.installed_components(), installed);
    EXPECT_EQ(box.popups_shown(set_aside), 1);
  });
}

}  // namespace
