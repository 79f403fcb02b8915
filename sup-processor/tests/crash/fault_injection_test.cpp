// Every step of the normal, apply and rollback runs made to fail, and the
// process killed at every step, in a temporary installation at 000101 with
// packages to 000102. Afterwards the product runs what it runs next (the
// launcher's restore with the saved processor), and the installation must
// be exactly 000101 or exactly 000102 (contents, types, modes with their
// set-id bits, owners): never a mix, nothing lost, not even a file that 000101
// does not list and 000102 writes over.
//
// The steps are the processor's fault points (QUORLIX_SUP_FAULT_AT and
// QUORLIX_SUP_KILL_AT); each scenario counts up from the first point until
// a run passes them all without reaching the armed one. The steps of each
// run are shared out among SHARDS tests (step n goes to test
// (n - 1) % SHARDS), each a CTest test of its own, so that each finishes in
// a fraction of its time limit on two busy cores while together they still
// reach every step.
#include "crash_support.h"

#include <desktoptools/launcher.h>
#include <supprocessor/popups.h>
#include <supprocessor/run_states.h>
#include <supprocessor/sup_main.h>
#include <supprocessor/sup_settings.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

using namespace staged_install;
using namespace crash_support;

namespace {

constexpr int SHARDS = 12;

// The installation at 000101 and the states the scenarios start from.
class FaultInjection : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The installed processor is a small script that runs the built one,
        // so that the trees stay small to copy.
        sup_test::write_text(inst.client + "/" + PROGRAM_NAME,
                             "#!/bin/sh\nexec '" + std::string(SUP_PROCESSOR_PROGRAM) + "' \"$@\"\n");
        ::chmod((inst.client + "/" + PROGRAM_NAME).c_str(), 0755);
        // Set-id bits, an owner other than the test's and a folder mode
        // that each copy must keep.
        ::chmod((inst.system + "/lib/x.so").c_str(), 04755);
        if (::geteuid() == 0) {
            ASSERT_EQ(0, ::chown((inst.client + "/readme.txt").c_str(), 1, 2));
        }
        ::chmod((inst.client + "/readme.txt").c_str(), 02755);
        ::chmod((inst.client + "/data").c_str(), 0750);
        // An administrator's file where 000102 puts a new one of its own:
        // whatever restores 000101 brings it back.
        sup_test::write_text(inst.client + "/new.txt", "the administrator's\n");
        ::chmod((inst.client + "/new.txt").c_str(), 0640);

        fresh = inst.root / "fresh";
        ::mkdir(fresh.c_str(), 0755);
        for (const char* part : {"client", "system", "user"})
            copy_tree(inst.root / part, fresh + "/" + part);
        v101 = installed(fresh);

        // A whole update without faults gives 000102 and the state the
        // rollback starts from.
        updated = inst.root / "updated";
        copy_tree(fresh, updated);
        ASSERT_EQ(0, run_and_settle(inst.root / "streams", {}, [&] { return normal_run_body(updated); }));
        v102 = installed(updated);
        ASSERT_NE(v101, v102);
        ASSERT_EQ("client data 102\n", sup_test::read_text(updated + "/client/data/a.txt"));
        ASSERT_EQ("-registry\n",
                  sup_test::read_text(updated + "/client/quorlix-launcher.app/Contents/MacOS/quorlix-launcher.args"));

        // Staged, with the apply run not yet begun (killed at its first step).
        staged = inst.root / "staged";
        copy_tree(fresh, staged);
        run_and_settle(inst.root / "streams", {{"QUORLIX_SUP_KILL_AT", "apply:1"}},
                       [&] { return normal_run_body(staged); });
        ASSERT_EQ(v101, installed(staged));
        ASSERT_TRUE(sup_test::exists(staged + "/client/tmp/client/000102/new.txt"));
    }

    // Runs the scenario from `start` with the run's n-th step failing or
    // killed, then what the product runs next; returns false when the run
    // passed all its steps before the n-th.
    bool scenario(const std::string& start, const char* run, const char* variable, int n,
                  const std::function<int(const std::string&)>& body, const tree_snapshot*& reached,
                  bool update_pending = false)
    {
        const std::string base = inst.root / "work";
        copy_tree(start, base);
        const std::string armed = std::string(run) + ":" + std::to_string(n);
        run_and_settle(inst.root / "streams",
                       {{variable, armed}, {"QUORLIX_MSG_DOUBLE_ANSWERS", "100"}},
                       [&] { return body(base); });
        const std::string log = sup_test::read_text(base + "/user/quorlix-sup.log");
        const bool hit =
            log.find("[ fault point ] " + std::string(run) + " " + std::to_string(n) + "\n") !=
            std::string::npos;

        // The launcher's next start: a restore with the saved processor
        // when the run left its journal or took the processor with it.
        bool needed = false;
        const std::string program = desktoptools::recoveryProgram(base + "/client", needed);
        if (needed) {
            EXPECT_FALSE(program.empty());
            EXPECT_EQ(0, ::access(program.c_str(), X_OK)) << program;
            EXPECT_EQ(0, run_and_settle(inst.root / "streams", {{"QUORLIX_MSG_DOUBLE_ANSWERS", "100"}},
                                        [&] { return rollback_run_body(base); }))
                << sup_test::read_text(base + "/user/quorlix-sup.log");
        }
        bool again = false;
        desktoptools::recoveryProgram(base + "/client", again);
        EXPECT_FALSE(again) << "still interrupted";

        const tree_snapshot now = installed(base);
        reached = now == v101 ? &v101 : now == v102 ? &v102 : nullptr;
        if (reached == nullptr) {
            ADD_FAILURE() << "a mix after " << variable << "=" << armed << (needed ? " and the restore" : "")
                          << "\n" << describe_difference(now) << "\n" << log;
        }
        if (update_pending && reached == &v101)
            expect_update_kept(base, std::string(variable) + "=" + armed);
        return hit;
    }

    // An update that ended on the old version is not lost: its packages
    // are still there, and the next start installs it.
    void expect_update_kept(const std::string& base, const std::string& what)
    {
        const bool kept = sup_test::exists(base + "/client/updates/" + CLIENT_PACKAGE) &&
                          sup_test::exists(base + "/client/updates/" + SYSTEM_PACKAGE);
        EXPECT_TRUE(kept) << "the packages are gone after " << what << ", on the old version\n"
                          << sup_test::read_text(base + "/user/quorlix-sup.log");
        if (!kept || !next_start_installs)
            return;
        EXPECT_EQ(0, run_and_settle(inst.root / "streams", {}, [&] { return normal_run_body(base); }));
        EXPECT_EQ(v102, installed(base)) << "the next start after " << what << " did not install 000102\n"
                                         << sup_test::read_text(base + "/user/quorlix-sup.log");
    }

    std::string describe_difference(const tree_snapshot& now) const
    {
        std::string out;
        for (const tree_snapshot* target : {&v101, &v102}) {
            out += target == &v101 ? "against 000101:\n" : "against 000102:\n";
            for (const auto& e : now)
                if (!target->count(e.first) || target->at(e.first) != e.second)
                    out += "  differs or extra: " + e.first + "\n";
            for (const auto& e : *target)
                if (!now.count(e.first))
                    out += "  missing: " + e.first + "\n";
        }
        return out;
    }

    // Every step of one run that falls to `shard`, failing and killed in
    // turn: each interrupted run ends in one of `allowed`, the run that
    // passes all its steps in `complete`.
    void every_step(int shard, const std::string& start, const char* run,
                    const std::function<int(const std::string&)>& body,
                    const std::set<const tree_snapshot*>& allowed, const tree_snapshot* complete,
                    bool update_pending = false)
    {
        for (const char* variable : {"QUORLIX_SUP_FAULT_AT", "QUORLIX_SUP_KILL_AT"}) {
            int n = 1 + shard;
            for (; n < 400; n += SHARDS) {
                SCOPED_TRACE(std::string(variable) + "=" + run + ":" + std::to_string(n));
                const tree_snapshot* reached = nullptr;
                const bool hit = scenario(start, run, variable, n, body, reached, update_pending);
                if (reached != nullptr) {
                    EXPECT_TRUE(hit ? allowed.count(reached) != 0 : reached == complete)
                        << (reached == &v101 ? "000101" : "000102") << " is not an outcome here";
                }
                if (!hit || ::testing::Test::HasFailure())
                    break;
            }
            // Step n was not reached, so the run has fewer than n steps: a
            // run of fewer than 5 fails here in the test that has the step
            // after its last.
            EXPECT_GT(n, 5) << variable << ": the run has fewer steps than expected";
        }
    }

    // Whether an update kept on the old version is also installed by a next
    // start (a whole update each time: only where the run cut short came
    // after the hand-over).
    bool next_start_installs = false;
    installation inst;
    std::string fresh;
    std::string updated;
    std::string staged;
    tree_snapshot v101;
    tree_snapshot v102;
};

// The tests that go through every step, each taking its share of them.
class FaultInjectionShard : public FaultInjection, public ::testing::WithParamInterface<int> {};

} // namespace

// The normal run changes nothing installed, whatever step fails.
// Its packages stay until the apply run has put their version in place.
TEST_P(FaultInjectionShard, EveryStepOfTheNormalRun)
{
    every_step(GetParam(), fresh, "normal", normal_run_body, {&v101}, &v102, true);
}

// The copy-over ends as 000102 or, restored from the backup, as 000101 with
// the packages still there, which the next start then installs.
TEST_P(FaultInjectionShard, EveryStepOfTheApplyRun)
{
    next_start_installs = true;
    every_step(GetParam(), staged, "apply", apply_run_body, {&v101, &v102}, &v102, true);
}

// The restore from 000102 ends as 000101, or as 000102 when it failed
// before it changed anything.
TEST_P(FaultInjectionShard, EveryStepOfTheRollbackRun)
{
    every_step(GetParam(), updated, "rollback", rollback_run_body, {&v101, &v102}, &v101);
}

// The restore itself cut short at every step (after an apply run killed
// half-way) is finished by the next one: restores can be repeated.
TEST_P(FaultInjectionShard, EveryStepOfTheRestoreAfterAKilledApplyRun)
{
    const std::string interrupted = inst.root / "interrupted";
    copy_tree(staged, interrupted);
    run_and_settle(inst.root / "streams", {{"QUORLIX_SUP_KILL_AT", "apply:10"}},
                   [&] { return apply_run_body(interrupted); });
    ASSERT_TRUE(sup_test::exists(interrupted + "/client/quorlix-sup.journal"));
    ASSERT_NE(v101, installed(interrupted));
    ASSERT_NE(v102, installed(interrupted));
    every_step(GetParam(), interrupted, "rollback", rollback_run_body, {&v101}, &v101, true);
}

// The third failed attempt of an update whose staging always fails, failing
// and killed at each of its steps: the count's writes, the moves of the
// packages, the pop-up and the count's removal. Whatever step it stopped
// at, the next start finishes the set-aside: 000101 stays, both packages
// are in updates-failed (none taken for a stray and deleted), the user was
// told (by the run or by the next start) and no count is left.
TEST_P(FaultInjectionShard, EveryStepOfASetAsideIsFinishedByTheNextStart)
{
    const std::string exhausted = inst.root / "exhausted";
    copy_tree(fresh, exhausted);
    bytes broken = installation::client_package();
    broken.resize(broken.size() / 2);  // the staging fails at every attempt
    write_bytes(exhausted + "/client/updates/" + CLIENT_PACKAGE, signed_package(broken));
    sup_test::write_text(exhausted + "/client/quorlix-sup.attempts", "000102 2\nbuilding the new version failed\n");
    const std::string told = "#OK The software update to version 000102 was not installed:\\nit failed 3 times";
    for (const char* variable : {"QUORLIX_SUP_FAULT_AT", "QUORLIX_SUP_KILL_AT"}) {
        int n = 1 + GetParam();
        for (; n < 400; n += SHARDS) {
            const std::string armed = "normal:" + std::to_string(n);
            SCOPED_TRACE(std::string(variable) + "=" + armed);
            const std::string base = inst.root / "work";
            copy_tree(exhausted, base);
            run_and_settle(inst.root / "streams", {{variable, armed}}, [&] { return normal_run_body(base); });
            const std::string log = sup_test::read_text(base + "/user/quorlix-sup.log");
            const bool hit = log.find("[ fault point ] normal " + std::to_string(n) + "\n") != std::string::npos;
            run_and_settle(inst.root / "streams", {}, [&] { return normal_run_body(base); });

            const std::string all = sup_test::read_text(base + "/user/quorlix-sup.log");
            EXPECT_EQ(v101, installed(base)) << all;
            for (const char* name : {CLIENT_PACKAGE, SYSTEM_PACKAGE}) {
                EXPECT_FALSE(sup_test::exists(base + "/client/updates/" + name)) << name << "\n" << all;
                EXPECT_TRUE(sup_test::exists(base + "/client/updates-failed/" + name)) << name << "\n" << all;
            }
            EXPECT_FALSE(sup_test::exists(base + "/client/quorlix-sup.attempts")) << all;
            EXPECT_EQ(std::string::npos, all.find("inequal")) << all;
            bool shown = false;
            for (const msg_double::call& popup : msg_double::read_calls(base + "/client/" + MSG_IN_BUNDLE))
                shown = shown || popup.back().rfind(told, 0) == 0;
            EXPECT_TRUE(shown) << all;
            if (!hit || ::testing::Test::HasFailure())
                break;
        }
        EXPECT_GT(n, 5) << variable << ": the run has fewer steps than expected";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, FaultInjectionShard, ::testing::Range(0, SHARDS));

// Links planted after the hand-over, before the saved copy's apply run
// starts, and before a rollback run: each run walks the processor's folders
// itself, removes them as links and says so, and goes on with real folders;
// nothing they point at changes.
TEST_F(FaultInjection, LinksPlantedBeforeTheApplyRunOrARollbackRunAreRemovedNeverFollowed)
{
    const std::string outside = inst.root / "outside";
    msg_double::make_folders(outside + "/folder/x");
    sup_test::write_text(outside + "/file.txt", "not the processor's\n");
    const tree_snapshot outside_before = state_of(outside);
    const struct {
        const char* name;
        const std::string* start;
        std::function<int(const std::string&)> body;
        const tree_snapshot* result;
        std::vector<std::string> places;
    } cases[] = {
        {"apply run", &staged, apply_run_body, &v102,
         {"updates/old.sup", "tmp/client/000102/extra", "backup/system/extra"}},
        {"rollback run", &updated, rollback_run_body, &v101,
         {"updates/old.sup", "tmp/system/extra", "backup/client/extra"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = inst.root / "work";
        copy_tree(*c.start, base);
        ::unlink((base + "/user/quorlix-sup.log").c_str());
        for (const std::string& place : c.places) {
            const std::string target = place.rfind("updates", 0) == 0 ? outside + "/file.txt" : outside + "/folder";
            ASSERT_EQ(0, ::symlink(target.c_str(), (base + "/client/" + place).c_str())) << place;
        }

        EXPECT_EQ(0, run_and_settle(inst.root / "streams", {{"QUORLIX_MSG_DOUBLE_ANSWERS", "100"}},
                                    [&] { return c.body(base); }));

        const std::string log = sup_test::read_text(base + "/user/quorlix-sup.log");
        for (const std::string& place : c.places) {
            EXPECT_NE(std::string::npos, log.find("[ main                      ]  '" + base + "/client/" + place +
                                                  "' is a symbolic link; removed.\n"))
                << place << "\n" << log;
            struct stat st;
            EXPECT_NE(0, ::lstat((base + "/client/" + place).c_str(), &st)) << place;
        }
        EXPECT_EQ(*c.result, installed(base)) << log;
        EXPECT_EQ(outside_before, state_of(outside));
    }
}

// The copy-over fails (a read-only folder: data/a.txt cannot be replaced)
// and the restore that follows fails too, at each of its steps in turn
// until one does: the journal stays for the next start's restore, the user
// is told the installation is broken, and the attempt counts all the same,
// with its reason, so that an update whose copy-over always fails is set
// aside after its last attempt.
TEST_F(FaultInjection, ACopyOverWhoseRestoreFailsTooStillCountsTheAttempt)
{
    const std::string why = sup_test::own_mount_namespace();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string base = inst.root / "work";
    const std::string data = base + "/client/data";
    std::string log;
    int found = 0;
    for (int n = 1; n < 400 && found == 0; ++n) {
        copy_tree(staged, base);
        ASSERT_EQ(0, ::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr));
        ::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
        const std::string armed = "apply:" + std::to_string(n);
        run_and_settle(inst.root / "streams", {{"QUORLIX_SUP_FAULT_AT", armed}},
                       [&] { return apply_run_body(base); });
        ::umount2(data.c_str(), MNT_DETACH);
        log = sup_test::read_text(base + "/user/quorlix-sup.log");
        if (log.find("[ fault point ] apply " + std::to_string(n) + "\n") == std::string::npos)
            break;  // past the run's last step
        if (log.find("copy over ...FAILED !!!") != std::string::npos &&
            log.find("_no_ rollback done.") != std::string::npos)
            found = n;
    }
    ASSERT_NE(0, found) << "no step of the restore after the failed copy-over could be made to fail\n" << log;
    SCOPED_TRACE("QUORLIX_SUP_FAULT_AT=apply:" + std::to_string(found));
    EXPECT_EQ("000102 1\nputting the new version in place failed\n",
              sup_test::read_text(base + "/client/quorlix-sup.attempts"))
        << log;
    EXPECT_TRUE(sup_test::exists(base + "/client/quorlix-sup.journal"));
    const std::vector<msg_double::call> shown = msg_double::read_calls(base + "/client/" + MSG_IN_BUNDLE);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ((msg_double::call{"-s", POPUP_RESTORE_CORRUPTED}), shown.back());
}
