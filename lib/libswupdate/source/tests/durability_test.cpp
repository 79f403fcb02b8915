// What a power cut right after an operation returns could still take away:
// nothing. Every change the file tools and the processor's passes make is
// followed, before they return, by the sync that puts it on the disk, in
// the right order (a file's data before the name that makes it current).
// The durability check follows the library's own report of its changes and
// syncs (the seam in swupdate/durable.h).
#include "processor_test_support.h"

#include <durabilitycheck/durability_check.h>
#include <swupdate/durable.h>
#include <swupdate/file_tools.h>
#include <swupdate/processor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

using namespace processor_test;
using durability::durability_check;
using sw_update::durability_event;
using sw_update::file_tools;

namespace {

bool has_event(const durability_check& check, durability_event::kind_t kind)
{
    const auto& events = check.events();
    return std::any_of(events.begin(), events.end(),
                       [kind](const durability_event& e) { return e.kind == kind; });
}

// Runs action under a fresh check: it must have changed something and left
// nothing at risk.
void expect_durable(const std::function<void()>& action)
{
    durability_check check;
    action();
    EXPECT_FALSE(check.events().empty());
    EXPECT_EQ(std::vector<std::string>(), check.at_risk());
    EXPECT_EQ(std::vector<std::string>(), check.wrong_order());
}

class Durability : public testing::Test {
protected:
    // A folder with a file, a subfolder with a file, and a link.
    void make_tree(const std::string& root)
    {
        make_dir(root);
        write_file(root + "/a.txt", text("a"));
        make_dir(root + "/sub");
        write_file(root + "/sub/b.txt", text("b"));
        ASSERT_EQ(0, ::symlink("a.txt", (root + "/link").c_str())) << std::strerror(errno);
    }

    scratch_folder dir;
    file_tools tools;
};

TEST_F(Durability, EveryFileOperationSyncsWhatItChanged)
{
    write_file(dir / "source", text("source"));
    write_file(dir / "victim", text("v"));
    make_dir(dir / "empty");
    make_tree(dir / "tree");
    make_tree(dir / "emptied");
    ASSERT_EQ(0, ::symlink("nowhere", (dir / "dangling").c_str())) << std::strerror(errno);
    const struct {
        const char* name;
        std::function<void()> action;
    } operations[] = {
        {"write_file", [&] { tools.write_file(dir / "new", text("data"), 0); }},
        {"copy_file", [&] { tools.copy_file(dir / "source", dir / "copy"); }},
        {"make_directory", [&] { tools.make_directory(dir / "folder"); }},
        {"remove_file", [&] { tools.remove_file(dir / "victim"); }},
        {"remove_directory", [&] { tools.remove_directory(dir / "empty"); }},
        {"set_mode", [&] { tools.set_mode(dir / "source", 0600); }},
        {"remove_tree", [&] { tools.remove_tree(dir / "tree", 1); }},
        {"remove_tree_content", [&] { tools.remove_tree_content(dir / "emptied", 1); }},
        {"remove_tree of a link", [&] { tools.remove_tree(dir / "dangling", 1); }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        expect_durable(operation.action);
    }
}

// A batch defers the syncs of many operations to one sync(); until then
// they are at risk, and a batch dropped without sync() syncs nothing.
TEST_F(Durability, BatchSyncsOnlyWhenAsked)
{
    durability_check check;
    {
        sw_update::sync_batch batch(dir.path());
        tools.make_directory(dir / "staged");
        tools.write_file(dir / "staged/one", text("1"), 0);
        EXPECT_FALSE(check.at_risk().empty());
        batch.sync();
        EXPECT_EQ(std::vector<std::string>(), check.at_risk());
        tools.write_file(dir / "staged/two", text("2"), 0);
    }
    EXPECT_EQ((std::vector<std::string>{"data of " + dir / "staged/two",
                                        "entries of " + dir / "staged"}),
              check.at_risk());
}

// The processor's passes: a backup copy, a new version tree and a removal,
// each with few entries (synced one by one) and with many (one sync of the
// whole file system).
TEST_F(Durability, ProcessorPassesLeaveNothingAtRisk)
{
    for (const int files : {3, 150}) {
        SCOPED_TRACE(files);
        const std::string root = dir / ("run" + std::to_string(files));
        make_dir(root);
        const std::string old_tree = root + "/old";
        make_dir(old_tree);
        make_dir(old_tree + "/bin");
        write_file(old_tree + "/patched.bin", text("Wikipedia"));
        write_file(old_tree + "/gone.txt", text("gone"));
        document version;
        version.new_version = 7;
        version.tokens.push_back(token(9, "bin", 20));
        document update;
        update.old_version = 7;
        update.new_version = 8;
        update.tokens.push_back(token(9, "bin", 20));
        update.tokens.push_back(token(2, "patched.bin", 10, -1, WIKI_PATCH,
                                      double_sha256(text("WikiWIK!!pedia"))));
        update.tokens.push_back(token(4, "gone.txt"));
        update.tokens.push_back(token(5, "etc", -1, 0755));
        update.tokens.push_back(token(3, "etc/new.conf", -1, 0644, text("new")));
        for (int i = 0; i < files; ++i) {
            const std::string name = "bin/f" + std::to_string(i);
            write_file(old_tree + "/" + name, text(name));
            version.tokens.push_back(token(9, name, 10));
            update.tokens.push_back(token(1, name, 10, -1, bytes(), double_sha256(text(name))));
        }

        sw_update::processor backup;
        backup.load_package(package(version));
        make_dir(root + "/backup");
        expect_durable([&] { backup.copy_files(old_tree, root + "/backup"); });
        expect_durable([&] { backup.delete_files(root + "/backup"); });

        sw_update::processor step;
        step.load_package(package(update));
        durability_check check;
        step.apply_package(old_tree, root + "/new", root + "/new/patch-applied-client.000008");
        EXPECT_EQ(std::vector<std::string>(), check.at_risk());
        EXPECT_EQ(files > 64, has_event(check, durability_event::synced_all));
    }
}

// The check itself catches the wrong order a power cut punishes: a name
// put on data that is not yet on the disk.
TEST_F(Durability, CheckFlagsARenameBeforeTheDataIsSynced)
{
    durability_check check;
    sw_update::note_change(durability_event::created, dir / "part");
    sw_update::note_change(durability_event::wrote, dir / "part");
    sw_update::note_change(durability_event::renamed, dir / "part", dir / "file");
    sw_update::sync_parent(dir / "file");
    EXPECT_EQ(std::vector<std::string>{"renamed before its data was synced: " + dir / "part"},
              check.wrong_order());
    EXPECT_EQ(std::vector<std::string>{"data of " + dir / "file"}, check.at_risk());
}

TEST_F(Durability, SyncOfAMissingPathRaises)
{
    try {
        sw_update::sync_path(dir / "missing");
        ADD_FAILURE() << "no exception";
    } catch (const sw_update::exception& e) {
        EXPECT_EQ(sw_update::error_sync_failed, e.code());
        EXPECT_EQ(ENOENT, e.get_sub_code());
    }
}

} // namespace
