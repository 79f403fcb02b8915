// The order in which the runs bring their work to the disk, as the update
// library's durability observer sees it (the switch-over and the journal
// report their own writes to it): whatever a step relies on is synced
// before that step, so a power cut at any moment leaves the old version or
// the new one with a usable backup. A file renamed into place before its
// data was synced, a folder not synced before the journal goes, or staged
// files left unsynced all show here.
#include "crash_support.h"

#include <durabilitycheck/durability_check.h>
#include <supprocessor/switch_over.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace staged_install;
using namespace crash_support;

namespace {

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// What was at risk when the journal went into place, at the first change
// it covers (its own name must be on the disk by then, or a cut leaves a
// half-changed installation without it), at the first change of an attempt
// counted (the count must last, or an update that always fails is tried
// for ever) and when the journal went; the renames made too early, and
// what is at risk when the run has ended.
class order_watch : public durability::durability_check {
public:
    void seen(const sw_update::durability_event& event) override
    {
        using sw_update::durability_event;
        const bool change = event.kind != durability_event::synced &&
                            event.kind != durability_event::synced_all;
        if (change && first_change != nullptr) {
            *first_change = at_risk();
            first_change = nullptr;
        }
        if (event.kind == durability_event::renamed && ends_with(event.to, std::string("/") + sw_update::journal_file)) {
            before_journal = at_risk();
            first_change = &before_first_covered_change;
            written.push_back("journal");
        }
        if (event.kind == durability_event::renamed && ends_with(event.to, "/quorlix-sup.attempts")) {
            first_change = &before_first_counted_change;
            written.push_back("count");
        }
        if (event.kind == durability_event::removed && ends_with(event.path, std::string("/") + sw_update::journal_file))
            before_journal_removal = at_risk();
        if (event.kind == durability_event::renamed && event.to.find("/updates-failed/") != std::string::npos) {
            const std::vector<std::string> risk = at_risk();
            before_move_aside.insert(before_move_aside.end(), risk.begin(), risk.end());
        }
        durability::durability_check::seen(event);
    }

    std::vector<std::string> before_journal;
    std::vector<std::string> before_first_covered_change;
    std::vector<std::string> before_first_counted_change;
    std::vector<std::string> before_journal_removal;
    // At each package's move into updates-failed: the moves before it must
    // be on the disk, or a cut could find a package in neither folder.
    std::vector<std::string> before_move_aside;
    // "journal" and "count", once for each written.
    std::vector<std::string> written;

private:
    std::vector<std::string>* first_change = nullptr;
};

// Runs body with an order_watch installed, in a child that waits for what
// the run starts; returns the watch's findings, one "<when>: <item>" a line,
// and a line for each of the journal and the count that the run was to
// write (`expected`) and did not: a watch that saw neither would find
// nothing wrong with either.
std::string findings_of(const std::string& base, const std::function<int()>& body,
                        const std::vector<std::string>& expected)
{
    const std::string report = base + "/order-report";
    run_and_settle(base + "/streams", {{"QUORLIX_MSG_DOUBLE_ANSWERS", "100"}}, [&] {
        order_watch watch;
        body();
        std::ofstream out(report);
        for (const std::string& what : expected)
            if (std::find(watch.written.begin(), watch.written.end(), what) == watch.written.end())
                out << "not written: " << what << "\n";
        for (const std::string& item : watch.before_journal)
            out << "before the journal: " << item << "\n";
        for (const std::string& item : watch.before_first_covered_change)
            out << "before the first change the journal covers: " << item << "\n";
        for (const std::string& item : watch.before_first_counted_change)
            out << "before the first change of a counted attempt: " << item << "\n";
        for (const std::string& item : watch.before_journal_removal)
            out << "before the journal's removal: " << item << "\n";
        for (const std::string& item : watch.before_move_aside)
            out << "before a package's move aside: " << item << "\n";
        for (const std::string& item : watch.wrong_order())
            out << "order: " << item << "\n";
        for (const std::string& item : watch.at_risk())
            out << "at the end: " << item << "\n";
        return 0;
    });
    return sup_test::read_text(report);
}

} // namespace

// The normal run's backup and staged trees, the apply run's copy-over, the
// restore and a set-aside each leave nothing at risk at the moments named
// above.
TEST(DurabilityOrder, EveryRunSyncsWhatItsNextStepReliesOn)
{
    installation inst;
    const std::string base = inst.root.path();
    EXPECT_EQ("", findings_of(base, [&] { return normal_run_body(base); }, {"count"}))
        << "normal run\n" << inst.log();

    // The same staged anew, with the apply run of the hand-over stopped
    // before its first step, so that it runs here instead.
    installation staged;
    const std::string staged_base = staged.root.path();
    run_and_settle(staged_base + "/streams", {{"QUORLIX_SUP_KILL_AT", "apply:1"}},
                   [&] { return normal_run_body(staged_base); });
    ASSERT_TRUE(sup_test::exists(staged.client + "/tmp/client/000102/new.txt")) << staged.log();
    EXPECT_EQ("", findings_of(staged_base, [&] {
                  std::vector<std::string> words = {staged.client + "/backup/client/000101/" +
                                                    PROGRAM_NAME};
                  for (const std::string& a : arguments_for(staged_base, {"--apply", "000102", "000102"}))
                      words.push_back(a);
                  std::vector<char*> argv = sup_test::argv_of(words);
                  set_program_stopper([](const std::string&, const std::string&) {});
                  return sup_main(static_cast<int>(words.size()), argv.data(),
                                  default_run_state_handlers());
              },
                              {"journal"}))
        << "apply run\n" << staged.log();
    ASSERT_EQ("client data 102\n", sup_test::read_text(staged.client + "/data/a.txt"));

    // And back to 000101 by the rollback run.
    EXPECT_EQ("", findings_of(staged_base, [&] { return rollback_run_body(staged_base); }, {"journal"}))
        << "restore\n" << staged.log();
    EXPECT_EQ("client data 101\n", sup_test::read_text(staged.client + "/data/a.txt"));

    // An update that failed its last attempt is set aside: each package's
    // move is on the disk before the next, and the count's removal last.
    installation aside;
    const std::string aside_base = aside.root.path();
    sup_test::write_text(aside.client + "/quorlix-sup.attempts",
                         "000102 3\nputting the new version in place failed\n");
    EXPECT_EQ("", findings_of(aside_base, [&] { return normal_run_body(aside_base); }, {}))
        << "set-aside\n" << aside.log();
    EXPECT_TRUE(sup_test::exists(aside.client + "/updates-failed/" + CLIENT_PACKAGE)) << aside.log();
    EXPECT_TRUE(sup_test::exists(aside.client + "/updates-failed/" + SYSTEM_PACKAGE)) << aside.log();
    EXPECT_FALSE(sup_test::exists(aside.client + "/quorlix-sup.attempts")) << aside.log();
}
