// The update journal's one reader, which the processor and the launcher
// share: what the client folder holds of a journal (none, a finished one,
// one left with or without a record that reads), and which file it was read
// from, so that a journal written anew is never taken for the one before.
#include "file_test_support.h"

#include <swupdate/update_journal.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

using swupdate_test::temp_folder;
using swupdate_test::write_text;

namespace {

std::string text_of(const sw_update::byte_vector& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

sw_update::byte_vector bytes_of(const std::string& text)
{
    return sw_update::byte_vector(text.begin(), text.end());
}

// A journal put in place as the processor writes it: under another name,
// renamed over.
void put_journal(const temp_folder& c, const std::string& text)
{
    write_text(c / "journal.part", text);
    ASSERT_EQ(0, std::rename((c / "journal.part").c_str(), (c / sw_update::journal_file).c_str()));
}

} // namespace

TEST(UpdateJournal, WhatTheClientFolderHoldsOfAJournal)
{
    const sw_update::update_journal written = {"000101", bytes_of("client\nlist"), bytes_of("")};
    const std::string whole = text_of(sw_update::encode_update_journal(written));
    struct Case {
        const char* name;
        std::function<void(const temp_folder&)> lay_out;
        sw_update::journal_reading::state_t state;
        bool reads;
    };
    const Case cases[] = {
        {"nothing", [](const temp_folder&) {}, sw_update::journal_reading::none, false},
        {"a journal", [&](const temp_folder& c) { put_journal(c, whole); }, sw_update::journal_reading::left,
         true},
        {"marked as finished",
         [&](const temp_folder& c) {
             put_journal(c, whole);
             write_text(c / sw_update::journal_finished_file, whole);
         },
         sw_update::journal_reading::finished, false},
        {"a mark of another journal",
         [&](const temp_folder& c) {
             put_journal(c, whole);
             write_text(c / sw_update::journal_finished_file, whole + "x");
         },
         sw_update::journal_reading::left, true},
        {"one that does not read", [&](const temp_folder& c) { put_journal(c, whole + "x"); },
         sw_update::journal_reading::left, false},
        {"a link in its place, to a journal",
         [&](const temp_folder& c) {
             write_text(c / "elsewhere", whole);
             ASSERT_EQ(0, ::symlink((c / "elsewhere").c_str(), (c / sw_update::journal_file).c_str()));
         },
         sw_update::journal_reading::left, false},
        {"a folder in its place",
         [](const temp_folder& c) { ASSERT_EQ(0, ::mkdir((c / sw_update::journal_file).c_str(), 0755)); },
         sw_update::journal_reading::left, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const temp_folder folder;
        c.lay_out(folder);
        const sw_update::journal_reading reading = sw_update::read_update_journal(folder.path());
        EXPECT_EQ(c.state, reading.state);
        ASSERT_EQ(c.reads, reading.journal.has_value());
        if (c.reads) {
            EXPECT_EQ(written.restore_version, reading.journal->restore_version);
            EXPECT_EQ(written.newer_client_list, reading.journal->newer_client_list);
            EXPECT_EQ(written.newer_system_list, reading.journal->newer_system_list);
        }
    }
    EXPECT_EQ(sw_update::journal_reading::none, sw_update::read_update_journal("/nonexistent/folder").state);
}

// The same file read twice has one identity; the same bytes written anew
// under the journal's name (the same update tried again) have another.
TEST(UpdateJournal, AJournalWrittenAnewIsAnotherFile)
{
    const temp_folder c;
    const std::string text = text_of(sw_update::encode_update_journal({"000101", {}, {}}));
    put_journal(c, text);
    const sw_update::journal_reading first = sw_update::read_update_journal(c.path());
    ASSERT_TRUE(first.journal.has_value());
    EXPECT_TRUE(first.identity == sw_update::read_update_journal(c.path()).identity);
    put_journal(c, text);
    const sw_update::journal_reading again = sw_update::read_update_journal(c.path());
    ASSERT_TRUE(again.journal.has_value());
    EXPECT_FALSE(first.identity == again.identity);
}
