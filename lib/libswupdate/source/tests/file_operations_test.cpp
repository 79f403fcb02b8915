// File and folder operations of the POSIX file tools, run inside a fresh
// temporary folder.
#include "file_test_support.h"

#include "../src/file/file-tools-posix-linux-implementation.h"

#include <swupdate/file_tools.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <set>
#include <sys/wait.h>
#include <utime.h>
#include <vector>

using namespace swupdate_test;
using sw_update::byte_vector;
using sw_update::file_tools;
using sw_update::string_list;

namespace {

class FileOperations : public ::testing::Test {
protected:
    // umask can only be read by setting it, so it is set to 0 and put back at once; tests compare
    // created modes with these bits cleared, e.g. umask 022 leaves 0600 as 0600 and 0700 as 0700,
    // while umask 077 turns 0600 into 0600 and 0644 into 0600.
    mode_t current_umask()
    {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mask;
    }

    // Each test gets its own fresh folder; dir / "name" gives a path string, which is why it can
    // be joined with + below.
    temp_folder dir;
    file_tools tools;
};

// Copies the characters only, with no terminating zero, so sizes match the text length.
byte_vector bytes_of(const std::string& text) { return byte_vector(text.begin(), text.end()); }

} // namespace

// what() names the failure, the path and the system's reason; a copy's
// failure carries the inner failure's text; the bare form still describes
// its code.
TEST_F(FileOperations, FailuresSayWhatFailedAndWhere)
{
    write_text(dir / "source", "x");
    write_text(dir / "taken", "y");
    byte_vector bytes;
    // Each case pairs an action with the code it must raise and the exact what() text.
    const struct {
        const char* name;
        std::function<void()> action;
        std::int32_t code;
        std::string text;
    } cases[] = {
        {"missing", [&] { tools.read_file(dir / "missing", bytes, 0); },
         sw_update::error_no_such_path, "the path does not exist: " + dir / "missing"},
        {"no parent", [&] { tools.write_file(dir / "none/x", bytes_of("x"), 0); },
         sw_update::error_open_failed,
         "opening a file failed: " + dir / "none/x" + ": No such file or directory"},
        {"copy over", [&] { tools.copy_file(dir / "source", dir / "taken"); },
         sw_update::error_copy_failed,
         "copying a file failed: the target already exists: " + dir / "taken"},
        {"bare", [] { throw sw_update::exception(122, EPERM, "x.cpp", 7); },
         sw_update::error_setgid_failed, "setting the group id failed: Operation not permitted"},
    };
    // what() is compared as a whole string, so any change in wording, path or system reason breaks
    // the matching case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.action();
            ADD_FAILURE() << "no exception";
        } catch (const sw_update::exception& e) {
            EXPECT_EQ(c.code, e.code());
            EXPECT_EQ(c.text, e.what());
        }
    }
}

// exists answers false for a missing path; every other operation that needs the path must raise
// 101 with sub-code 0.
TEST_F(FileOperations, MissingPathRaises101EverywhereButExists)
{
    const std::string p = dir / "missing";
    byte_vector bytes;
    EXPECT_FALSE(tools.exists(p));
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"is_directory", [&] { tools.is_directory(p); }},
        {"is_directory_empty", [&] { tools.is_directory_empty(p); }},
        {"is_regular_file", [&] { tools.is_regular_file(p); }},
        {"get_mode", [&] { tools.get_mode(p); }},
        {"set_mode", [&] { tools.set_mode(p, 0600); }},
        {"get_owner", [&] { tools.get_owner(p); }},
        {"set_owner", [&] { tools.set_owner(p, 0); }},
        {"get_group", [&] { tools.get_group(p); }},
        {"set_group", [&] { tools.set_group(p, 0); }},
        {"remove_file", [&] { tools.remove_file(p); }},
        {"read_file", [&] { tools.read_file(p, bytes, 0); }},
        {"list_directory", [&] { tools.list_directory(p); }},
        {"remove_directory", [&] { tools.remove_directory(p); }},
        {"remove_tree strict", [&] { tools.remove_tree(p, 1); }},
        {"remove_tree_content", [&] { tools.remove_tree_content(p, 0); }},
        {"file_digest", [&] { tools.file_digest(p); }},
        {"modification_time", [&] { tools.modification_time(p); }},
        {"change_directory", [&] { tools.change_directory(p); }},
        {"path below a file", [&] {
             // A path below a regular file cannot exist either, and it too is reported as 101
             // rather than as some other kind of failure.
             write_text(dir / "plain", "x");
             tools.is_directory(dir / "plain/below");
         }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.first);
        expect_code(operation.second, 101, 0);
    }
    // copy_file wraps the inner 101.
    expect_code([&] { tools.copy_file(p, dir / "copy"); }, 109, 0);
    // The failed copy must leave no target behind.
    EXPECT_FALSE(path_present(dir / "copy"));
    // Not strict: nothing to report.
    EXPECT_NO_THROW(tools.remove_tree(p, 0));
}

// 102 is raised where a file is needed and a folder is given, 110 where a folder is needed and a
// file is given.
TEST_F(FileOperations, WrongKindOfPathRaises102Or110)
{
    const std::string file = dir / "file";
    const std::string folder = dir / "folder";
    write_text(file, "data");
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
    byte_vector bytes;
    const std::vector<std::tuple<const char*, std::function<void()>, int>> cases = {
        {"remove_file on folder", [&] { tools.remove_file(folder); }, 102},
        {"read_file on folder", [&] { tools.read_file(folder, bytes, 0); }, 102},
        {"modification_time on folder", [&] { tools.modification_time(folder); }, 102},
        {"list_directory on file", [&] { tools.list_directory(file); }, 110},
        {"is_directory_empty on file", [&] { tools.is_directory_empty(file); }, 110},
        {"remove_directory on file", [&] { tools.remove_directory(file); }, 110},
        {"remove_tree_content on file", [&] { tools.remove_tree_content(file, 0); }, 110},
        {"change_directory on file", [&] { tools.change_directory(file); }, 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::get<0>(c));
        expect_code(std::get<1>(c), std::get<2>(c), 0);
    }
    // None of the refused calls may have changed the file.
    EXPECT_EQ("data", read_text(file));
}

// Failing system calls raise their own code with errno as sub-code: 116 for making a folder, 106
// for opening a file, 118 for removing a folder.
TEST_F(FileOperations, SystemCallFailuresCarryErrno)
{
    ASSERT_EQ(0, ::mkdir((dir / "full").c_str(), 0700));
    write_text(dir / "full/inside", "x");
    expect_code([&] { tools.make_directory(dir / "no/such"); }, 116, ENOENT);
    expect_code([&] { tools.write_file(dir / "no/such", bytes_of("x"), 0); }, 106, ENOENT);
    expect_code([&] { tools.remove_directory(dir / "full"); }, 118, ENOTEMPTY);
}

// Status calls follow links: a link to a file counts as that file, and a dangling link counts as
// missing.
TEST_F(FileOperations, ExistsFollowsLinks)
{
    write_text(dir / "target", "content");
    ASSERT_EQ(0, ::symlink((dir / "target").c_str(), (dir / "link").c_str()));
    ASSERT_EQ(0, ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()));
    ASSERT_EQ(0, ::symlink("loop2", (dir / "loop1").c_str()));
    ASSERT_EQ(0, ::symlink("loop1", (dir / "loop2").c_str()));

    EXPECT_FALSE(tools.exists(dir / "dangling"));
    EXPECT_TRUE(tools.exists(dir / "link"));
    EXPECT_TRUE(tools.is_regular_file(dir / "link"));
    // Not a plain "no": a status failure other than a missing path.
    expect_code([&] { tools.exists(dir / "loop1"); }, 100, ELOOP);

    // remove_file takes away the link itself; the file it names keeps its content.
    tools.remove_file(dir / "link");
    EXPECT_FALSE(path_present(dir / "link"));
    EXPECT_EQ("content", read_text(dir / "target"));
}

// An existing target raises 104 and keeps its content; new files are created with mode 0600 less
// the umask.
TEST_F(FileOperations, WriteFileNeverOverwritesAndCreatesPrivateFiles)
{
    write_text(dir / "old", "keep");
    expect_code([&] { tools.write_file(dir / "old", bytes_of("new"), 0); }, 104, 0);
    EXPECT_EQ("keep", read_text(dir / "old"));

    tools.write_file(dir / "empty", byte_vector(), 0);
    EXPECT_EQ("", read_text(dir / "empty"));
    EXPECT_EQ(0600 & ~current_umask(), tools.get_mode(dir / "empty"));

    // The length limits how many bytes of the vector are written: 3 of "abcdef" gives "abc".
    tools.write_file(dir / "part", bytes_of("abcdef"), 3);
    EXPECT_EQ("abc", read_text(dir / "part"));
    // A length beyond the vector writes what the vector holds.
    tools.write_file(dir / "over", bytes_of("abc"), 100);
    EXPECT_EQ("abc", read_text(dir / "over"));
}

// The length argument caps the read: 10 reads the first 10 bytes, 0 reads the whole file, and 1000
// on a 100-byte file reads all 100; the vector is replaced, not appended to, so "previous" is
// gone.
TEST_F(FileOperations, ReadFileSizes)
{
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += static_cast<char>('a' + i % 26);
    write_text(dir / "hundred", hundred);
    write_text(dir / "empty", "");

    byte_vector bytes = bytes_of("previous");
    tools.read_file(dir / "hundred", bytes, 10);
    EXPECT_EQ(bytes_of(hundred.substr(0, 10)), bytes);
    tools.read_file(dir / "hundred", bytes, 0);
    EXPECT_EQ(bytes_of(hundred), bytes);
    tools.read_file(dir / "hundred", bytes, 1000);
    EXPECT_EQ(bytes_of(hundred), bytes);
    tools.read_file(dir / "empty", bytes, 0);
    EXPECT_TRUE(bytes.empty());

    // A failed check leaves the vector as it was.
    bytes = bytes_of("untouched");
    // The missing path is found before the vector is touched.
    expect_code([&] { tools.read_file(dir / "missing", bytes, 0); }, 101, 0);
    EXPECT_EQ(bytes_of("untouched"), bytes);
}

// A copy gets the source's content, mode, owner and group; an existing target is refused with 109.
TEST_F(FileOperations, CopyFileKeepsModeAndRefusesExistingTarget)
{
    write_text(dir / "source", "payload");
    ASSERT_EQ(0, ::chmod((dir / "source").c_str(), 0751));
    tools.copy_file(dir / "source", dir / "copy");
    EXPECT_EQ("payload", read_text(dir / "copy"));
    EXPECT_EQ(0751, tools.get_mode(dir / "copy"));
    EXPECT_EQ(tools.get_owner(dir / "source"), tools.get_owner(dir / "copy"));
    EXPECT_EQ(tools.get_group(dir / "source"), tools.get_group(dir / "copy"));

    write_text(dir / "existing", "old");
    try {
        tools.copy_file(dir / "source", dir / "existing");
        ADD_FAILURE() << "no exception";
    } catch (const sw_update::exception& e) {
        // 109 is the copy's own code; the sub-code stays 0 even though the inner failure had its
        // own code.
        EXPECT_EQ(109, e.get_code());
        EXPECT_EQ(0, e.get_sub_code());
        // File and line are those of the inner failure, not of copy_file.
        EXPECT_NE(std::string::npos, e.get_file().find("file-tools-posix-linux-implementation"));
        EXPECT_GT(e.get_line(), 0);
    }
    // The refused copy left the existing file as it was.
    EXPECT_EQ("old", read_text(dir / "existing"));
}

TEST_F(FileOperations, CopyKeepsSetIdBitsWithOwnerAndGroup)
{
    // Owner and group are set before the mode: the other way round, the
    // change of owner clears the set-id bits again.
    for (const mode_t mode : {04755, 02755, 06750}) {
        SCOPED_TRACE(mode);
        const std::string source = dir / ("helper-" + std::to_string(mode));
        const std::string copy = source + ".copy";
        write_text(source, "helper");
        // As root, the source is given ids other than the test user's, so the copy must really set
        // a foreign owner and group; without root, both stay the test user's.
        if (running_as_root()) {
            ASSERT_EQ(0, ::chown(source.c_str(), 65534, 65533));
        }
        // chmod comes after chown here too, for the same reason as in the copy: chown would clear
        // the set-id bits.
        ASSERT_EQ(0, ::chmod(source.c_str(), mode));
        tools.copy_file(source, copy);
        EXPECT_EQ(mode, tools.get_mode(copy));
        EXPECT_EQ(tools.get_owner(source), tools.get_owner(copy));
        EXPECT_EQ(tools.get_group(source), tools.get_group(copy));
        EXPECT_EQ("helper", read_text(copy));
    }
}

TEST_F(FileOperations, CopyAndWriteNeverGoThroughLinks)
{
    // A second folder holds the targets of the links; its files must come through every refused
    // call unchanged.
    temp_folder outside;
    write_text(outside / "secret", "secret");
    write_text(dir / "source", "data");
    ASSERT_EQ(0, ::symlink((outside / "secret").c_str(), (dir / "to-secret").c_str()));
    ASSERT_EQ(0, ::symlink((outside / "planted").c_str(), (dir / "dangling").c_str()));

    // A link as source is no file to copy.
    expect_code([&] { tools.copy_file(dir / "to-secret", dir / "copy"); }, 109, 0);
    // The refused copy created nothing under the name.
    EXPECT_FALSE(path_present(dir / "copy"));
    // A dangling link as target is an entry in the way, not a way out.
    expect_code([&] { tools.copy_file(dir / "source", dir / "dangling"); }, 109, 0);
    expect_code([&] { tools.write_file(dir / "dangling", bytes_of("x"), 0); }, 104, 0);
    expect_code([&] { tools.make_directory(dir / "dangling"); }, 104, 0);
    // Nothing was created at the dangling link's target, so neither write, copy nor make_directory
    // went through it.
    EXPECT_FALSE(path_present(outside / "planted"));
    EXPECT_EQ("secret", read_text(outside / "secret"));
    // A pipe is no file either, and copying it does not wait for a writer.
    ASSERT_EQ(0, ::mkfifo((dir / "pipe").c_str(), 0600));
    expect_code([&] { tools.copy_file(dir / "pipe", dir / "pipe-copy"); }, 109, 0);
}

#if defined(__SANITIZE_ADDRESS__)
// Set when the build uses AddressSanitizer, found through GCC's predefined macro or Clang's
// __has_feature.
#define QUORLIX_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORLIX_TEST_ASAN 1
#endif
#endif

// The size must be taken as 64 bits all the way: a file of 2^32 + 5 bytes cut to 32 bits would
// read as 5 bytes.
TEST_F(FileOperations, ReadFileTakesTheWholeSizeOfAFileOverFourGiB)
{
#ifdef QUORLIX_TEST_ASAN
    // When this variable is set, this process is the re-run child below: it only reads the named
    // file and exits.
    static const char* const kBigFile = "QUORLIX_TEST_BIG_FILE";
    // The program run below: read the file named in the environment. Its
    // sanitizer refuses any allocation over 1 GiB and reports the size asked.
    if (const char* named = std::getenv(kBigFile)) {
        // Reaching the exit means the allocation succeeded: 11 if only 5 bytes were read, 12 for
        // any other size.
        byte_vector bytes;
        file_tools().read_file(named, bytes, 0);
        ::_exit(bytes.size() == 5 ? 11 : 12);
    }
#endif
    // 4 GiB + 5 bytes, sparse: a 32-bit size would read it as 5 bytes.
    const std::string big = dir / "big";
    // ftruncate to 2^32 + 5 = 4294967301 bytes makes a sparse file, so no data blocks need
    // writing.
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    const bool sized = ::ftruncate(fd, (off_t(1) << 32) + 5) == 0;
    ::close(fd);
    // The test is skipped, not failed, where the file system cannot hold a file this size.
    if (!sized)
        GTEST_SKIP() << "the file system here takes no file of 4 GiB";
#ifdef QUORLIX_TEST_ASAN
    // AddressSanitizer's reserved address space makes an address-space limit
    // useless, and its options are read at start: this test program runs
    // again with a sanitizer that refuses allocations over 1 GiB, and its
    // report must name the whole size, 0x100000005.
    const std::string report = dir / "report";
    // Flushed before fork so that buffered output is not printed a second time by the child.
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's output and errors go into the report file, where the sanitizer's message is
        // searched afterward; exit codes 13 and 14 mean the child could not set itself up.
        const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0)
            ::_exit(13);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::setenv("ASAN_OPTIONS", "max_allocation_size_mb=1024:allocator_may_return_null=0", 1);
        ::setenv(kBigFile, big.c_str(), 1);
        // The test program runs itself again through /proc/self/exe, with a filter that runs only
        // this test, so the sanitizer options set above apply from its start.
        char self[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=FileOperations.ReadFileTakesTheWholeSizeOfAFileOverFourGiB";
        char* argv[] = {self, filter, nullptr};
        ::execv(self, argv);
        ::_exit(14);
    }
    // 11 means the file was read as 5 bytes; the report must name 0x100000005, which is 2^32 + 5
    // in hex.
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(11, WEXITSTATUS(status)) << "read as 5 bytes";
    EXPECT_NE(read_text(report).find("0x100000005"), std::string::npos) << read_text(report);
#else
    // In a child whose address space cannot hold 4 GiB more: reading the
    // whole size must ask for all of it, and fail to get it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The first number in /proc/self/statm is the process size in pages; the limit allows that
        // plus 1 GiB, so asking for over 4 GiB must fail with bad_alloc.
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(1) << 30);
        const struct rlimit rl = {limit, limit};
        if (::setrlimit(RLIMIT_AS, &rl) != 0)
            ::_exit(4);
        // Exit 0 means bad_alloc, the expected result; 1 means read as 5 bytes, 2 another size, 3
        // another exception, 4 that the limit could not be set.
        try {
            byte_vector bytes;
            file_tools().read_file(big, bytes, 0);
            ::_exit(bytes.size() == 5 ? 1 : 2);
        } catch (const std::bad_alloc&) {
            ::_exit(0);
        } catch (...) {
            ::_exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: read as 5 bytes";
#endif
}

// set_mode keeps the set-id bit, as 04750 comes back whole.
TEST_F(FileOperations, ModesOwnersAndTimes)
{
    write_text(dir / "file", "x");
    tools.set_mode(dir / "file", 04750);
    EXPECT_EQ(04750, tools.get_mode(dir / "file"));

    // utimbuf holds access time then modification time, so modification_time must return the
    // second value.
    struct utimbuf times = {1000000000, 1234567890};
    ASSERT_EQ(0, ::utime((dir / "file").c_str(), &times));
    EXPECT_EQ(1234567890, tools.modification_time(dir / "file"));

    // As root, setting an owner and a group other than root's must stick; without root, giving the
    // file away raises 119.
    if (running_as_root()) {
        tools.set_owner(dir / "file", 65534);
        tools.set_group(dir / "file", 65533);
        EXPECT_EQ(65534u, tools.get_owner(dir / "file"));
        EXPECT_EQ(65533u, tools.get_group(dir / "file"));
    } else {
        // Giving a file away fails; the sub-code is 0 by design.
        expect_code([&] { tools.set_owner(dir / "file", 0); }, 119, 0);
        expect_code([&] { tools.set_group(dir / "file", 0); }, 119, 0);
    }
}

// A new folder gets mode 0700 less the umask; an existing folder or file under the name raises
// 104.
TEST_F(FileOperations, MakeDirectoryNeverOverAnEntry)
{
    write_text(dir / "b", "2");
    tools.make_directory(dir / "new");
    EXPECT_TRUE(tools.is_directory(dir / "new"));
    EXPECT_EQ(0700 & ~current_umask(), tools.get_mode(dir / "new"));
    expect_code([&] { tools.make_directory(dir / "new"); }, 104, 0);
    expect_code([&] { tools.make_directory(dir / "b"); }, 104, 0);
}

// Listing is not recursive: a/deep, a/x and b/y do not appear; multisets compare the names
// regardless of order.
TEST_F(FileOperations, ListingGivesTheFolderOwnEntriesOnly)
{
    tools.make_directory(dir / "a");
    tools.make_directory(dir / "b");
    tools.make_directory(dir / "a/deep");
    write_text(dir / "a/x", "");
    write_text(dir / "b/y", "");

    const string_list flat = tools.list_directory(dir.path());
    EXPECT_EQ((std::multiset<std::string>{"a", "b"}),
              std::multiset<std::string>(flat.begin(), flat.end()));

    tools.make_directory(dir / "empty");
    EXPECT_TRUE(tools.list_directory(dir / "empty").empty());
    EXPECT_TRUE(tools.is_directory_empty(dir / "empty"));
    EXPECT_FALSE(tools.is_directory_empty(dir / "a"));
}

// Links inside a folder are listed by name, not followed, including one that points out of the
// tree.
TEST_F(FileOperations, ListingsNameLinksWithoutFollowingThem)
{
    temp_folder outside;
    write_text(outside / "far", "");
    tools.make_directory(dir / "tree");
    tools.make_directory(dir / "tree/sub");
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), (dir / "tree/sub/link").c_str()));
    ASSERT_EQ(0, ::symlink((dir / "gone").c_str(), (dir / "tree/dangling").c_str()));
    ASSERT_EQ(0, ::symlink("loop2", (dir / "tree/loop1").c_str()));
    ASSERT_EQ(0, ::symlink("loop1", (dir / "tree/loop2").c_str()));

    // Links are entries like files, and a dangling or looping one stops
    // nothing; a folder holding only a link is not empty.
    const string_list flat = tools.list_directory(dir / "tree");
    // Dangling and looping links are listed like any other entry, without raising.
    EXPECT_EQ((std::multiset<std::string>{"sub", "dangling", "loop1", "loop2"}),
              std::multiset<std::string>(flat.begin(), flat.end()));
    // sub holds nothing but a link, and still counts as not empty.
    EXPECT_FALSE(tools.is_directory_empty(dir / "tree/sub"));

    // A link in place of the listed folder is not listed through.
    ASSERT_EQ(0, ::symlink(outside.path().c_str(), (dir / "root-link").c_str()));
    // A link standing for the listed folder is refused with 110 instead of being listed through.
    expect_code([&] { tools.list_directory(dir / "root-link"); }, 110, 0);
}

TEST_F(FileOperations, RemovalsUnlinkLinksAndNeverFollowThem)
{
    temp_folder outside;
    // Rebuilt before each removal; mkdir simply fails on an existing folder, and the files are
    // written again.
    auto build_outside = [&] {
        ::mkdir((outside / "folder").c_str(), 0755);
        write_text(outside / "folder/precious", "keep");
        write_text(outside / "file", "keep too");
    };
    // A tree with a link to a folder holding files, a link to a file, a
    // dangling link and a link loop, some of them deep down.
    auto build_tree = [&] {
        build_outside();
        ::mkdir((dir / "tree").c_str(), 0755);
        ::mkdir((dir / "tree/sub").c_str(), 0755);
        write_text(dir / "tree/sub/f", "");
        write_text(dir / "tree/g", "");
        ASSERT_EQ(0, ::symlink((outside / "folder").c_str(), (dir / "tree/sub/to-folder").c_str()))
            << std::strerror(errno);
        ASSERT_EQ(0, ::symlink((outside / "file").c_str(), (dir / "tree/to-file").c_str())) << std::strerror(errno);
        ASSERT_EQ(0, ::symlink((dir / "gone").c_str(), (dir / "tree/dangling").c_str())) << std::strerror(errno);
        ASSERT_EQ(0, ::symlink("loop2", (dir / "tree/sub/loop1").c_str())) << std::strerror(errno);
        ASSERT_EQ(0, ::symlink("loop1", (dir / "tree/sub/loop2").c_str())) << std::strerror(errno);
    };
    auto outside_intact = [&] {
        EXPECT_EQ("keep", read_text(outside / "folder/precious"));
        EXPECT_EQ("keep too", read_text(outside / "file"));
    };
    // Both modes are run, each on a fresh tree: emptying must leave the folder empty, removing
    // must leave nothing, and the linked-to files outside must survive every time.
    for (int strict : {0, 1}) {
        SCOPED_TRACE(strict);
        build_tree();
        tools.remove_tree_content(dir / "tree", strict);
        EXPECT_TRUE(tools.list_directory(dir / "tree").empty());
        outside_intact();

        build_tree();
        tools.remove_tree(dir / "tree", strict);
        EXPECT_FALSE(path_present(dir / "tree"));
        outside_intact();
    }

    // A link given as the tree itself is unlinked; what it names stays.
    build_outside();
    ASSERT_EQ(0, ::symlink((outside / "folder").c_str(), (dir / "root-link").c_str()));
    // Emptying or removing as a folder refuses a link with 110, so nothing behind it is touched.
    expect_code([&] { tools.remove_tree_content(dir / "root-link", 1); }, 110, 0);
    expect_code([&] { tools.remove_directory(dir / "root-link"); }, 110, 0);
    // Nor with "/" at the end, which would resolve the link.
    expect_code([&] { tools.remove_tree_content(dir / "root-link/", 1); }, 110, 0);
    expect_code([&] { tools.list_directory(dir / "root-link//"); }, 110, 0);
    EXPECT_TRUE(path_present(dir / "root-link"));
    // remove_tree with a trailing slash still unlinks the link itself and leaves the folder it
    // names.
    tools.remove_tree(dir / "root-link/", 1);
    EXPECT_FALSE(path_present(dir / "root-link"));
    outside_intact();
    // So are dangling and looping links, and links given to remove_file.
    ASSERT_EQ(0, ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()));
    ASSERT_EQ(0, ::symlink("loop", (dir / "loop").c_str()));
    ASSERT_EQ(0, ::symlink((outside / "folder").c_str(), (dir / "folder-link").c_str()));
    tools.remove_tree(dir / "dangling", 1);
    tools.remove_tree(dir / "loop", 0);
    tools.remove_file(dir / "folder-link");
    // After the links and the plain file are gone, the test folder is empty again.
    EXPECT_TRUE(tools.list_directory(dir.path()).empty());
    outside_intact();
    // A plain file given to remove_tree goes as well.
    write_text(dir / "plain", "");
    tools.remove_tree(dir / "plain", 1);
    EXPECT_FALSE(path_present(dir / "plain"));
}

namespace {

// Runs action in a child process that may not remove what root owns (as
// user 65534 when the test runs as root) and returns the child's exit code.
int run_unprivileged(const std::function<int()>& action)
{
    // As root, the child drops supplementary groups, then the group, then the user; setuid comes
    // last because without root setgid would no longer be allowed.
    const pid_t child = ::fork();
    if (child == 0) {
        if (running_as_root() &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(99);
        ::_exit(action());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 99 means root could not be given up, 98 that the child did not exit normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// 0 when action raised code with errno EACCES, 1 when it raised nothing,
// 2 for another failure.
int eacces_code_of(const std::function<void()>& action, int code)
{
    // Reaching the return means the action raised nothing.
    try {
        action();
        return 1;
    } catch (const sw_update::exception& e) {
        return e.get_code() == code && e.get_sub_code() == EACCES ? 0 : 2;
    }
}

} // namespace

TEST_F(FileOperations, RemovalThatLeavesSomethingBehindNeverPasses)
{
    // tree/a/b belongs to root (or is read-only), so its file cannot go.
    auto build = [&] {
        // Each folder gets mode 0755; the files are written below.
        for (const char* folder : {"tree", "tree/a", "tree/a/b", "tree/c"})
            ::mkdir((dir / folder).c_str(), 0755);
        write_text(dir / "tree/a/b/locked", "");
        write_text(dir / "tree/a/free", "");
        write_text(dir / "tree/c/other", "");
        ::chmod(dir.path().c_str(), 0755);
        // As root, everything but tree/a/b and its file goes to user 65534, so the child running
        // as that user cannot unlink inside tree/a/b; without root, tree/a/b is made read-only for
        // the same effect.
        if (running_as_root()) {
            for (const char* path : {"tree", "tree/a", "tree/c", "tree/a/free", "tree/c/other"})
                ASSERT_EQ(0, ::chown((dir / path).c_str(), 65534, 65534));
        } else {
            ::chmod((dir / "tree/a/b").c_str(), 0555);
        }
    };

    build();
    // Emptying goes on past the locked file and still raises 103 with EACCES afterward.
    EXPECT_EQ(0, run_unprivileged([&] {
                  return eacces_code_of([&] { file_tools().remove_tree_content(dir / "tree", 0); },
                                        103);
              }));
    // Everything else went; the failure is reported all the same.
    EXPECT_TRUE(path_present(dir / "tree/a/b/locked"));
    EXPECT_FALSE(path_present(dir / "tree/a/free"));
    EXPECT_FALSE(path_present(dir / "tree/c"));

    // The second removal starts from what the first left and fails on the same locked file; the
    // tree is then rebuilt for the strict run.
    EXPECT_EQ(0, run_unprivileged([&] {
                  return eacces_code_of([&] { file_tools().remove_tree(dir / "tree", 0); }, 103);
              }));
    build();
    EXPECT_EQ(0, run_unprivileged([&] {
                  return eacces_code_of([&] { file_tools().remove_tree(dir / "tree", 1); }, 103);
              }));
    // Strict removal also leaves the locked file in place and reports it.
    EXPECT_TRUE(path_present(dir / "tree/a/b/locked"));
    ::chmod((dir / "tree/a/b").c_str(), 0755);
}

TEST_F(FileOperations, RemovalDoesNotEnterAnotherFileSystem)
{
    ::mkdir((dir / "tree").c_str(), 0755);
    ::mkdir((dir / "tree/mounted").c_str(), 0755);
    write_text(dir / "tree/own", "");
    // In a mount namespace of its own, so that nothing outlives the child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A mount namespace of its own, with / made private recursively, keeps the tmpfs mount
        // from being seen outside the child; exit 77 means this could not be set up.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", (dir / "tree/mounted").c_str(), "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        write_text(dir / "tree/mounted/other-file-system", "keep");
        int code = 1;
        try {
            file_tools().remove_tree(dir / "tree", 0);
        } catch (const sw_update::exception& e) {
            // Removal must stop at the mount point with 118 and EXDEV.
            code = e.get_code() == 118 && e.get_sub_code() == EXDEV ? 0 : 2;
        }
        // The file on the other file system must still be there, while tree/own beside the mount
        // point must be gone.
        if (read_text(dir / "tree/mounted/other-file-system") != "keep")
            code = 3;
        if (path_present(dir / "tree/own"))
            code = 4;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace here (needs root and mount rights)";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: passed, 2: other failure, 3: entered, 4: stopped";
}

TEST_F(FileOperations, ChangeDirectory)
{
    char before[4096];
    ASSERT_NE(nullptr, ::getcwd(before, sizeof before));
    tools.make_directory(dir / "here");
    tools.change_directory(dir / "here");
    // A relative path, so the marker lands in the new working folder.
    write_text("marker", "");
    // The old working folder is restored before the check, so later tests are not affected.
    EXPECT_EQ(0, ::chdir(before));
    EXPECT_TRUE(path_present(dir / "here/marker"));
}

TEST_F(FileOperations, FileDigestIsDoubleSha256)
{
    // SHA-256 applied to the SHA-256 digest of the input.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"},
        {"abc", "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
    };
    int n = 0;
    for (const auto& v : vectors) {
        const std::string path = dir / ("f" + std::to_string(n++));
        write_text(path, v.first);
        const byte_vector digest = tools.file_digest(path);
        std::string hex;
        for (std::uint8_t b : digest) {
            // Each byte becomes two lowercase hex digits, high half first, to compare with the
            // vectors above.
            const char digits[] = "0123456789abcdef";
            hex += digits[b >> 4];
            hex += digits[b & 15];
        }
        EXPECT_EQ(v.second, hex) << "input '" << v.first << "'";
    }
}

TEST_F(FileOperations, PermissionDeniedWithoutRoot)
{
    // Root passes every permission check, so as root the checks run in a
    // child that has given up root for an unprivileged user.
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
    tools.make_directory(dir / "closed");
    write_text(dir / "closed/inside", "");
    // A folder with mode 0 cannot be searched, so a status call on an entry inside raises 100 with
    // EACCES instead of answering false.
    ASSERT_EQ(0, ::chmod((dir / "closed").c_str(), 0));
    write_text(dir / "unreadable", "x");
    ASSERT_EQ(0, ::chmod((dir / "unreadable").c_str(), 0));
    const auto checks = [&] {
        expect_code([&] { tools.exists(dir / "closed/inside"); }, 100, EACCES);
        expect_code([&] { tools.list_directory(dir / "closed"); }, 111, EACCES);
        byte_vector bytes;
        expect_code([&] { tools.read_file(dir / "unreadable", bytes, 0); }, 106, EACCES);
    };
    // Without root the checks run here directly; as root they run in a child that has given root
    // up.
    if (!running_as_root()) {
        checks();
        return;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgroups keeps group 65534 as the only supplementary group; exit 2 means giving up root
        // failed.
        const gid_t group = 65534;
        if (::setgroups(1, &group) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        checks();
        // _exit skips the flushing of stdio buffers, so output is flushed first; HasFailure turns
        // failed expectations in the child into exit code 1.
        std::fflush(stdout);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: a check failed (see above), 2: could not give up root";
}
