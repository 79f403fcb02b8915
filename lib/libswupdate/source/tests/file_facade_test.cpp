// The file tool facade and its factory: forwarding, the missing
// implementation, unknown implementation ids.
#include "file_test_support.h"

#include "../src/file/file-tools-posix-linux-implementation.h"

#include <swupdate/file_tools.h>

#include <memory>
#include <utility>
#include <vector>

using namespace swupdate_test;
using sw_update::byte_vector;
using sw_update::file_tools;
using sw_update::file_tools_interface;

namespace {

// A facade over a chosen implementation (or none).
class adopting_facade : public file_tools {
public:
    // Hands the pointer straight to the protected file_tools constructor; with nullptr the facade
    // has nothing to forward to, which is the case the first test checks.
    explicit adopting_facade(file_tools_interface* implementation)
        : file_tools(implementation)
    {
    }
};

// Fails every existence test with a recognisable exception.
class failing_exists : public sw_update::internal::file_tools_posix_linux_implementation {
public:
    // Only exists is overridden, so any other operation that reaches exists through the object
    // picks up this exception as well.
    bool exists(const std::string&) override
    {
        // Code 777, sub-code 5, file and line are values no real failure carries, so the catching
        // test can tell the exception came through as thrown and was not rewrapped.
        throw sw_update::exception(777, 5, "inner-source.cpp", 42);
    }
};

} // namespace

TEST(FileToolsFacade, EveryOperationWithoutImplementationRaisesCodeOne)
{
    // With no implementation, every call must raise code 1 with sub-code 0 before touching the
    // path.
    adopting_facade f(nullptr);
    const std::string p = "/nonexistent-path";
    byte_vector bytes;
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"exists", [&] { f.exists(p); }},
        {"is_directory", [&] { f.is_directory(p); }},
        {"is_directory_empty", [&] { f.is_directory_empty(p); }},
        {"is_regular_file", [&] { f.is_regular_file(p); }},
        {"get_mode", [&] { f.get_mode(p); }},
        {"set_mode", [&] { f.set_mode(p, 0600); }},
        {"get_owner", [&] { f.get_owner(p); }},
        {"set_owner", [&] { f.set_owner(p, 0); }},
        {"get_group", [&] { f.get_group(p); }},
        {"set_group", [&] { f.set_group(p, 0); }},
        {"remove_file", [&] { f.remove_file(p); }},
        {"copy_file", [&] { f.copy_file(p, p); }},
        {"write_file", [&] { f.write_file(p, bytes, 0); }},
        {"read_file", [&] { f.read_file(p, bytes, 0); }},
        {"list_directory", [&] { f.list_directory(p); }},
        {"make_directory", [&] { f.make_directory(p); }},
        {"remove_directory", [&] { f.remove_directory(p); }},
        {"remove_tree", [&] { f.remove_tree(p, 0); }},
        {"remove_tree_content", [&] { f.remove_tree_content(p, 0); }},
        {"file_digest", [&] { f.file_digest(p); }},
        {"launch_blocking_process", [&] { f.launch_blocking_process(p, {}); }},
        {"launch_process", [&] { f.launch_process(p, {}); }},
        {"launch_blocking_process_as",
         [&] { f.launch_blocking_process_as(p, {}, sw_update::launch_identity{}); }},
        {"launch_process_as", [&] { f.launch_process_as(p, {}, sw_update::launch_identity{}); }},
        {"kill_pid", [&] { f.kill_pid(0); }},
        {"kill_process", [&] { f.kill_process("x", p); }},
        {"has_sup_rights", [&] { f.has_sup_rights(p); }},
        {"modification_time", [&] { f.modification_time(p); }},
        {"change_directory", [&] { f.change_directory(p); }},
    };
    // Every operation of the interface.
    EXPECT_EQ(29u, operations.size());
    // SCOPED_TRACE names the operation in any failure message, since all calls share one loop.
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.first);
        expect_code(operation.second, 1, 0);
    }
}

TEST(FileToolsFacade, FactoryKnowsOnlyIdZero)
{
    // Negative, small and larger ids are all refused with code 10; delete keeps the call complete
    // in case an id were accepted.
    for (std::int32_t id : {1, -1, 13, 15}) {
        SCOPED_TRACE(id);
        expect_code([id] { delete sw_update::create_file_tools_implementation(id); }, 10, 0);
    }
    // Id 0 is the one expected to yield an object; unique_ptr frees it when the test ends.
    std::unique_ptr<file_tools_interface> made(sw_update::create_file_tools_implementation(0));
    EXPECT_NE(nullptr,
              dynamic_cast<sw_update::internal::file_tools_posix_macos_implementation*>(made.get()));
}

TEST(FileToolsFacade, InnerExceptionPassesUnchangedAndReachesOtherChecks)
{
    // The facade is given a freshly allocated failing_exists, so exists and every check built on
    // it raise 777.
    adopting_facade f(new failing_exists);
    // is_directory's own check goes through the overridden exists.
    for (auto action : std::vector<std::function<void()>>{[&] { f.exists("x"); },
                                                           [&] { f.is_directory("x"); }}) {
        // Both the direct exists call and is_directory must end in the catch below; reaching the
        // next line means nothing was thrown.
        try {
            action();
            ADD_FAILURE() << "no exception";
        } catch (const sw_update::exception& e) {
            // Code, sub-code, file and line must all match what failing_exists threw.
            EXPECT_EQ(777, e.get_code());
            EXPECT_EQ(5, e.get_sub_code());
            EXPECT_EQ("inner-source.cpp", e.get_file());
            EXPECT_EQ(42, e.get_line());
        }
    }
}
