// Putting one version in place of another: links planted in the target are
// replaced and never followed, set-id bits and owners survive, leftovers of
// an interrupted attempt go.
#include "staged_install.h"

#include <supprocessor/switch_over.h>

#include <swupdate/durable.h>
#include <swupdate/exception.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

using namespace staged_install;

namespace {

// A version with a.bin (set-uid), a folder d with d/b.txt, and its list.
installed_version make_version(const std::string& root, const std::string& tag)
{
    msg_double::make_folders(root + "/client/d/x");
    ::mkdir((root + "/system").c_str(), 0755);
    sup_test::write_text(root + "/client/a.bin", "a " + tag + "\n");
    if (::geteuid() == 0) {
        EXPECT_EQ(0, ::chown((root + "/client/a.bin").c_str(), 1, 2));
    }
    ::chmod((root + "/client/a.bin").c_str(), 04755);
    sup_test::write_text(root + "/client/d/b.txt", "b " + tag + "\n");
    sup_test::write_text(root + "/system/s.txt", "s " + tag + "\n");
    const bytes client_list = document(1, 1,
                                       {{KEEP, "a.bin", FILE_KIND, {}, {}},
                                        {KEEP, "d", FOLDER_KIND, {}, {}},
                                        {KEEP, "d/b.txt", FILE_KIND, {}, {}}});
    write_bytes(root + "/client/quorlix-client.ver", client_list);
    return {root + "/client", root + "/system", client_list,
            document(1, 1, {{KEEP, "s.txt", FILE_KIND, {}, {}}})};
}

} // namespace

// The version "new" and the client and system folders of an installation
// to switch into it.
class SwitchOverInto : public ::testing::Test {
protected:
    sup_test::temp_dir root;
    const installed_version to = make_version(root / "new", "new");
    const std::string c = root / "installed/client";
    const std::string s = root / "installed/system";
};

TEST_F(SwitchOverInto, LinksInTheInstallationAreReplacedNeverFollowed)
{
    msg_double::make_folders(c + "/x");
    ::mkdir(s.c_str(), 0755);
    const std::string outside = root / "outside";
    msg_double::make_folders(outside + "/x");
    sup_test::write_text(outside + "/b.txt", "not ours\n");
    sup_test::write_text(outside + "/a.bin", "not ours either\n");
    // d is a link to a folder elsewhere, a.bin a link to a file there, and
    // an interrupted attempt left a temporary name beside s.txt.
    ASSERT_EQ(0, ::symlink(outside.c_str(), (c + "/d").c_str()));
    ASSERT_EQ(0, ::symlink((outside + "/a.bin").c_str(), (c + "/a.bin").c_str()));
    sup_test::write_text(s + "/s.txt" + PART_SUFFIX, "half\n");

    switch_installation(c, s, to, installed_version());

    EXPECT_EQ(snapshot(to.client_tree), snapshot(c));
    EXPECT_EQ(snapshot(to.system_tree), snapshot(s));
    EXPECT_EQ((tree_snapshot{{"a.bin", "33188:not ours either\n"}, {"b.txt", "33188:not ours\n"}}),
              snapshot(outside));
    struct stat st{};
    ASSERT_EQ(0, ::lstat((c + "/a.bin").c_str(), &st));
    EXPECT_EQ(04755u, st.st_mode & 07777);
    if (::geteuid() == 0) {
        EXPECT_EQ(1u, st.st_uid);
        EXPECT_EQ(2u, st.st_gid);
    }
}

namespace {

// The syncs the update library reports, each as "file or folder path", and
// whether the whole file system was synced.
class sync_record : public sw_update::durability_observer {
public:
    sync_record() : previous_(sw_update::observe_durability(this)) {}
    ~sync_record() override { sw_update::observe_durability(previous_); }
    void seen(const sw_update::durability_event& event) override
    {
        if (event.kind == sw_update::durability_event::synced)
            synced.insert(event.path);
        whole = whole || event.kind == sw_update::durability_event::synced_all;
    }
    bool covers(const std::string& path) const { return whole || synced.count(path) != 0; }

    std::set<std::string> synced;
    bool whole = false;

private:
    sw_update::durability_observer* previous_;
};

} // namespace

// An attempt cut short may have renamed files into place without syncing
// their folders: a switch that finds a file in place already, the same in
// every way, leaves it as it is but brings it and its folder to the disk,
// as if it had written them, before the client version file goes in last.
TEST_F(SwitchOverInto, FilesFoundInPlaceAreSyncedWithTheirFolders)
{
    ASSERT_EQ(0, ::mkdir((root / "installed").c_str(), 0755));
    ASSERT_EQ(0, program_double::run("/bin/cp", {"-a", to.client_tree, c}));
    ASSERT_EQ(0, program_double::run("/bin/cp", {"-a", to.system_tree, s}));
    const tree_snapshot before = snapshot(c);

    sync_record record;
    switch_installation(c, s, to, installed_version());

    EXPECT_EQ(before, snapshot(c));
    for (const std::string& path : {c + "/a.bin", c, c + "/d/b.txt", c + "/d", s + "/s.txt", s})
        EXPECT_TRUE(record.covers(path)) << path << " was not synced";
}

// What the older version lists and the newer does not goes (a folder only
// when empty); what neither lists stays.
TEST_F(SwitchOverInto, DroppedEntriesGoAndUnlistedOnesStay)
{
    msg_double::make_folders(c + "/old/x");
    ::rmdir((c + "/old/x").c_str());
    msg_double::make_folders(c + "/kept/x");
    ::mkdir(s.c_str(), 0755);
    sup_test::write_text(c + "/old.txt", "old\n");
    sup_test::write_text(c + "/kept/mine.txt", "the user's\n");
    sup_test::write_text(c + "/unlisted.txt", "unlisted\n");
    installed_version from;
    from.client_list = document(1, 1,
                                {{KEEP, "old", FOLDER_KIND, {}, {}},
                                 {KEEP, "kept", FOLDER_KIND, {}, {}},
                                 {KEEP, "old.txt", FILE_KIND, {}, {}}});

    switch_installation(c, s, to, from);

    EXPECT_FALSE(sup_test::exists(c + "/old"));
    EXPECT_FALSE(sup_test::exists(c + "/old.txt"));
    EXPECT_EQ("the user's\n", sup_test::read_text(c + "/kept/mine.txt"));
    EXPECT_EQ("unlisted\n", sup_test::read_text(c + "/unlisted.txt"));
    EXPECT_EQ("a new\n", sup_test::read_text(c + "/a.bin"));
}

// An administrator's entries where the newer version puts its own (a file,
// a folder with an unlisted file in it, a folder where the newer version
// has a file, a link): kept before the switch, written over by it, and put
// back as they were by the switch back, links as links and never followed;
// what the newer version brought and nobody had before goes.
TEST_F(SwitchOverInto, WhatTheNewerVersionWroteOverComesBackWhenItIsUndone)
{
    const installed_version older = make_version(root / "older", "old");
    installed_version newer = make_version(root / "newer", "new");
    sup_test::write_text(newer.client_tree + "/engine", "the new engine\n");
    msg_double::make_folders(newer.client_tree + "/tools/x");
    ::rmdir((newer.client_tree + "/tools/x").c_str());
    sup_test::write_text(newer.client_tree + "/tools/t.txt", "tool\n");
    sup_test::write_text(newer.client_tree + "/conf", "a file now\n");
    sup_test::write_text(newer.client_tree + "/lnk", "a file too\n");
    sup_test::write_text(newer.client_tree + "/fresh.txt", "nobody had it\n");
    newer.client_list = document(2, 2,
                                 {{KEEP, "a.bin", FILE_KIND, {}, {}},
                                  {KEEP, "d", FOLDER_KIND, {}, {}},
                                  {KEEP, "d/b.txt", FILE_KIND, {}, {}},
                                  {KEEP, "engine", FILE_KIND, {}, {}},
                                  {KEEP, "tools", FOLDER_KIND, {}, {}},
                                  {KEEP, "tools/t.txt", FILE_KIND, {}, {}},
                                  {KEEP, "conf", FILE_KIND, {}, {}},
                                  {KEEP, "lnk", FILE_KIND, {}, {}},
                                  {KEEP, "fresh.txt", FILE_KIND, {}, {}}});

    msg_double::make_folders(c + "/backup/x");
    ::mkdir(s.c_str(), 0755);
    switch_installation(c, s, older, installed_version());
    sup_test::write_text(c + "/engine", "the administrator's engine\n");
    ::chmod((c + "/engine").c_str(), 04750);
    msg_double::make_folders(c + "/tools/x");
    ::rmdir((c + "/tools/x").c_str());
    sup_test::write_text(c + "/tools/own.txt", "kept by the switch\n");
    ::chmod((c + "/tools").c_str(), 0711);
    msg_double::make_folders(c + "/conf/deep/x");
    ::rmdir((c + "/conf/deep/x").c_str());
    sup_test::write_text(c + "/conf/deep/c.txt", "a whole tree\n");
    ::chmod((c + "/conf/deep/c.txt").c_str(), 0600);
    const std::string outside = root / "outside.txt";
    sup_test::write_text(outside, "not ours\n");
    ASSERT_EQ(0, ::symlink(outside.c_str(), (c + "/lnk").c_str()));
    const tree_snapshot before = without(snapshot(c), {"backup"});
    const tree_snapshot system_before = snapshot(s);

    EXPECT_EQ(6u, keep_overwritten(c, s, "000001", newer, older));
    switch_installation(c, s, newer, older);
    EXPECT_EQ("the new engine\n", sup_test::read_text(c + "/engine"));
    EXPECT_EQ("a file now\n", sup_test::read_text(c + "/conf"));

    switch_installation(c, s, older, newer, kept_folder(c, "000001"));
    EXPECT_EQ(before, without(snapshot(c), {"backup"}));
    EXPECT_EQ(system_before, snapshot(s));
    char text[256] = {};
    ASSERT_LT(0, ::readlink((c + "/lnk").c_str(), text, sizeof text - 1));
    EXPECT_EQ(outside, std::string(text));
    EXPECT_EQ("not ours\n", sup_test::read_text(outside));

    // A restore to a version that lists what was kept leaves its own there,
    // and a kept list that does not read is never guessed at.
    switch_installation(c, s, newer, older);
    switch_installation(c, s, newer, newer, kept_folder(c, "000001"));
    EXPECT_EQ("the new engine\n", sup_test::read_text(c + "/engine"));
    const std::string list = kept_folder(c, "000001") + "/list";
    const std::string whole = sup_test::read_text(list);
    for (const std::string& damaged :
         {whole + "x", whole.substr(0, whole.size() - 1), std::string("quorlix-sup-kept 2\n"),
          std::string("quorlix-sup-kept 1\nc t f 0 0 644 5 0\n../xy")}) {
        sup_test::write_text(list, damaged);
        try {
            switch_installation(c, s, older, newer, kept_folder(c, "000001"));
            ADD_FAILURE() << "read: " << damaged;
        } catch (const sw_update::exception& e) {
            EXPECT_EQ(401, e.get_code());
        }
    }
    EXPECT_TRUE(forget_kept(c, "000001"));
    EXPECT_FALSE(sup_test::exists(kept_folder(c, "000001")));
}

// Where both components live in one folder (as the launcher starts the
// processor), an entry that moves from one component's list to the other's
// stays in place.
TEST(SwitchOver, SharedFolderKeepsWhatTheOtherComponentLists)
{
    sup_test::temp_dir root;
    const std::string c = root / "installed";
    const std::string n = root / "new";
    msg_double::make_folders(c + "/x");
    msg_double::make_folders(n + "/x");
    sup_test::write_text(c + "/moved.txt", "old\n");
    sup_test::write_text(c + "/gone.txt", "old\n");
    sup_test::write_text(n + "/moved.txt", "new\n");
    sup_test::write_text(n + "/quorlix-client.ver", "list\n");
    installed_version to;
    to.client_tree = n;
    to.system_tree = n;
    to.client_list = document(2, 2, {{KEEP, "moved.txt", FILE_KIND, {}, {}}});
    to.system_list = document(2, 2, {});
    installed_version from;
    from.client_list = document(1, 1, {});
    from.system_list = document(1, 1,
                                {{KEEP, "moved.txt", FILE_KIND, {}, {}},
                                 {KEEP, "gone.txt", FILE_KIND, {}, {}}});

    switch_installation(c, c, to, from);

    EXPECT_EQ("new\n", sup_test::read_text(c + "/moved.txt"));
    EXPECT_FALSE(sup_test::exists(c + "/gone.txt"));
    EXPECT_EQ("list\n", sup_test::read_text(c + "/quorlix-client.ver"));
}
