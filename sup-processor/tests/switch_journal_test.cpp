// The switch-over's journal reads back only when whole, and is gone once
// removed.
#include "staged_install.h"

#include <supprocessor/switch_journal.h>

#include <swupdate/exception.h>

#include <gtest/gtest.h>

using namespace staged_install;

TEST(SwitchJournal, ReadsBackOnlyWhenWhole)
{
    sup_test::temp_dir root;
    const std::string c = root / "client";
    msg_double::make_folders(c + "/backup/x");
    // A journal is written and read back, and each field must survive unchanged.
    const switch_journal written = {"000101", text("client list"), text("sys\nlist\n")};
    write_journal(c, written);
    switch_journal read;
    ASSERT_TRUE(read_journal(c, read));
    EXPECT_EQ(written.restore_version, read.restore_version);
    EXPECT_EQ(written.newer_client_list, read.newer_client_list);
    EXPECT_EQ(written.newer_system_list, read.newer_system_list);

    const std::string whole = sup_test::read_text(c + "/" + sw_update::journal_file);
    // Four damaged copies are tried: the file cut short by one byte, the file with one byte added,
    // a file missing its other lines, and a restore version holding "../". Each must throw code
    // 401 rather than read.
    for (const std::string& damaged :
         {whole.substr(0, whole.size() - 1), whole + "x", std::string("restore 000101\n"),
          std::string("quorlix-sup-journal 1\nrestore ../x\nclient 0\nsystem 0\n")}) {
        sup_test::write_text(c + "/" + sw_update::journal_file, damaged);
        try {
            read_journal(c, read);
            ADD_FAILURE() << "read: " << damaged;
        } catch (const sw_update::exception& e) {
            EXPECT_EQ(401, e.get_code());
        }
    }
    // Once the journal is removed, read_journal returns false instead of throwing.
    remove_journal(c);
    EXPECT_FALSE(read_journal(c, read));
}
