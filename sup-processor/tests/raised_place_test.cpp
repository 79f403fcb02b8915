// A recovery that an ordinary user starts holds the installation's lock for
// everybody: nothing of its caller's place in the system may stay with it
// there. The user puts the run where he can reach it (a control group handed
// to him, a session whose autogroup he slowed down, his groups and his open
// files) and the test holds the lock, so that the run is looked at while it
// waits for it, with everything it does before the lock done.
#include "raised_lock.h"

#include <platformprocess/process.h>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace staged_install;
using namespace raised_rights;
using namespace raised_lock;

namespace {

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        out.push_back(part);
    return out;
}

// A control group the test makes beside its own in one hierarchy and hands
// to the test user, as a service manager delegates one: the folder and the
// files the user writes are his.
struct user_group {
    std::string name;    // "v2", "freezer", "cpu", "memory"
    std::string folder;  // where it is made
    // The user's settings, each file and the value he writes to it; the
    // last write freezes or limits the group.
    std::vector<std::pair<std::string, std::string>> settings;
    std::string thaw_file, thaw_value;
};

// The test's own group in the hierarchy of the line of /proc/self/cgroup
// whose controllers are `controllers` ("" for v2).
std::string own_group(const std::string& controllers)
{
    for (const std::string& line : lines_of(sup_test::read_text("/proc/self/cgroup"))) {
        const std::vector<std::string> fields = split(line, ':');
        if (fields.size() >= 3 && fields[1] == controllers)
            return line.substr(fields[0].size() + fields[1].size() + 2);
    }
    return std::string();
}

// Where the hierarchy with `option` among its mount options (or the v2
// one, for "") has its top group mounted; empty when it is not.
std::string top_of(const std::string& option)
{
    for (const std::string& line : lines_of(sup_test::read_text("/proc/self/mountinfo"))) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        const std::vector<std::string> head = split(line.substr(0, dash), ' ');
        const std::vector<std::string> tail = split(line.substr(dash + 3), ' ');
        if (head.size() < 5 || tail.size() < 3 || head[3] != "/")
            continue;
        if (option.empty() ? tail[0] == "cgroup2"
                           : tail[0] == "cgroup" && ("," + tail[2] + ",").find("," + option + ",") != std::string::npos)
            return head[4];
    }
    return std::string();
}

// The user's groups this machine lets the test make: v2 frozen (with its
// CPU quota, weight and memory held at their least where v2 has those
// controllers), and the v1 freezer, CPU and memory hierarchies where they
// are mounted apart.
class user_groups {
public:
    explicit user_groups(uid_t user)
    {
        const auto make = [&](const std::string& kind, const std::string& option, const std::string& controllers) {
            const std::string top = top_of(option);
            if (top.empty())
                return static_cast<user_group*>(nullptr);
            const std::string own = own_group(controllers);
            const std::string folder = top + (own == "/" ? "" : own) + "/" + name_;
            if (::mkdir(folder.c_str(), 0755) != 0) {
                why_not_ += kind + ": cannot make " + folder + ": " + std::strerror(errno) + "; ";
                return static_cast<user_group*>(nullptr);
            }
            groups_.push_back({kind, folder, {}, {}, {}});
            return &groups_.back();
        };
        groups_.reserve(4);
        if (user_group* v2 = make("v2", "", "")) {
            const auto there = [&](const char* file) { return sup_test::exists(v2->folder + "/" + file); };
            if (there("cpu.max"))
                v2->settings.push_back({"cpu.max", "1000 1000000"});
            if (there("cpu.weight"))
                v2->settings.push_back({"cpu.weight", "1"});
            if (there("memory.high"))
                v2->settings.push_back({"memory.high", "0"});
            if (there("cgroup.freeze")) {
                v2->settings.push_back({"cgroup.freeze", "1"});
                v2->thaw_file = "cgroup.freeze";
                v2->thaw_value = "0";
            }
        }
        if (user_group* freezer = make("freezer", "freezer", "freezer")) {
            freezer->settings.push_back({"freezer.state", "FROZEN"});
            freezer->thaw_file = "freezer.state";
            freezer->thaw_value = "THAWED";
        }
        if (user_group* cpu = make("cpu", "cpu", own_group("cpu").empty() ? "cpu,cpuacct" : "cpu")) {
            cpu->settings.push_back({"cpu.shares", "2"});
            cpu->settings.push_back({"cpu.cfs_period_us", "1000000"});
            cpu->settings.push_back({"cpu.cfs_quota_us", "1000"});
        }
        if (user_group* memory = make("memory", "memory", "memory")) {
            memory->settings.push_back({"memory.oom_control", "1"});
            memory->settings.push_back({"memory.limit_in_bytes", "usage"});
        }
        for (user_group& group : groups_) {
            std::vector<std::string> files = {"", "cgroup.procs"};
            for (const auto& setting : group.settings)
                files.push_back(setting.first);
            // A setting this kernel lacks is left as it is.
            for (const std::string& file : files)
                (void)!::chown((group.folder + (file.empty() ? "" : "/" + file)).c_str(), user, user);
        }
    }
    ~user_groups()
    {
        thaw();
        for (auto group = groups_.rbegin(); group != groups_.rend(); ++group)
            ::rmdir(group->folder.c_str());
    }
    user_groups(const user_groups&) = delete;
    user_groups& operator=(const user_groups&) = delete;

    // Empty when a group can be frozen; else why not.
    std::string unavailable() const
    {
        for (const user_group& group : groups_)
            if (!group.thaw_file.empty())
                return std::string();
        return "no control group can be frozen here (" + why_not_ + "no cgroup.freeze in v2, no v1 freezer)";
    }

    // Moves the calling process into every group; false when one refused.
    bool join() const
    {
        for (const user_group& group : groups_) {
            std::ofstream procs(group.folder + "/cgroup.procs");
            procs << "0" << std::flush;
            if (!procs)
                return false;
        }
        return true;
    }

    // The user's settings, written as the user; what failed, empty when
    // none did.
    std::string restrict_as(uid_t user) const
    {
        std::string failed;
        for (const user_group& group : groups_)
            for (const auto& setting : group.settings) {
                const std::string path = group.folder + "/" + setting.first;
                std::string value = setting.second;
                if (value == "usage")
                    value = sup_test::read_text(group.folder + "/memory.usage_in_bytes");
                platformprocess::identity as;
                as.uid = user;
                as.gid = static_cast<gid_t>(user);
                as.groups = std::vector<gid_t>{};
                const platformprocess::child_result written = platformprocess::run_in_child_as(
                    as,
                    [&](int) {
                        std::ofstream out(path);
                        out << value << std::flush;
                        return out ? 0 : 1;
                    },
                    std::chrono::seconds(30));
                if (!written.success())
                    failed += path + " ";
            }
        return failed;
    }

    void thaw() const
    {
        for (const user_group& group : groups_)
            if (!group.thaw_file.empty())
                sup_test::write_text(group.folder + "/" + group.thaw_file, group.thaw_value);
    }

    // The lines of /proc/<pid>/cgroup that name one of these groups.
    std::string held(pid_t pid) const
    {
        std::string out;
        for (const std::string& line : lines_of(sup_test::read_text("/proc/" + std::to_string(pid) + "/cgroup")))
            if (line.find(name_) != std::string::npos)
                out += line + "\n";
        return out;
    }

    // The folder of the group of that kind ("v2"); empty when none was made.
    std::string folder(const std::string& kind) const
    {
        for (const user_group& group : groups_)
            if (group.name == kind)
                return group.folder;
        return std::string();
    }

    std::string names() const
    {
        std::string out;
        for (const user_group& group : groups_)
            out += group.name + " ";
        return out;
    }

private:
    // Made by the test's own process: its id is the machine's, not the
    // sandbox's.
    const std::string name_ = "quorlix-test-place-" + std::to_string(::getpid());
    std::vector<user_group> groups_;
    std::string why_not_;
};

// A field of /proc/<pid>/status ("Groups"), as it stands after the colon.
std::string status_field(pid_t pid, const std::string& key)
{
    for (const std::string& line : lines_of(sup_test::read_text("/proc/" + std::to_string(pid) + "/status")))
        if (line.rfind(key + ":", 0) == 0)
            return line.substr(key.size() + 1);
    return "?";
}

// The processes of the sandbox that run the processor.
std::vector<pid_t> processor_processes()
{
    std::vector<pid_t> out;
    for (const platformprocess::process_entry& entry : platformprocess::find_by_name(PROGRAM_NAME))
        out.push_back(entry.pid);
    return out;
}

pid_t parent_of(pid_t pid)
{
    const std::string stat = sup_test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    return end == std::string::npos ? 0 : std::atoi(stat.c_str() + end + 4);
}

} // namespace

// The user's run starts in control groups handed to him (v2 and, where the
// machine mounts them apart, the v1 freezer, CPU and memory hierarchies).
// While it waits for the lock it is in none of them any more; the user then
// freezes them, takes their CPU time and weight to the least and holds
// their memory where it is with the OOM killer off. Another user's start
// beside it waits for the lock too; once the lock is free both runs end,
// and 000101 is restored.
TEST_F(RaisedRights, ARecoveryLeavesTheControlGroupsHandedToItsCaller)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    journal_back_to_101(inst_dir);
    ::unlink((user_dir + "/quorlix-sup.log").c_str());
    const user_groups groups(raised_sandbox::USER_ID);
    if (!groups.unavailable().empty())
        GTEST_SKIP() << groups.unavailable();
    // The other user's folder.
    const std::string other_dir = base / "other";
    ::mkdir(other_dir.c_str(), 0700);
    ASSERT_EQ(0, ::chown(other_dir.c_str(), raised_sandbox::OTHER_USER_ID, raised_sandbox::OTHER_USER_ID));
    std::vector<std::string> other_arguments = arguments({"--recover"});
    other_arguments[3] = other_dir;
    other_arguments[7] = other_arguments[9] = std::to_string(raised_sandbox::OTHER_USER_ID);
    // What the scene saw, from inside the sandbox (a process of its own).
    const std::string left_in = records + "/left-in";
    const std::string refused = records + "/refused";

    const int status = raised_sandbox::run(inst_dir, [&] {
        sw_update::unique_fd lock = take_lock();
        if (!lock)
            return 10;
        const pid_t run = start_prepared(arguments({"--recover"}), environment(), raised_sandbox::USER_ID, {},
                                         [&] { return groups.join(); });
        if (!waits_for_the_lock(*inst))
            return 11;
        sup_test::write_text(left_in, groups.held(run));
        sup_test::write_text(refused, groups.restrict_as(raised_sandbox::USER_ID));
        const pid_t other = start_prepared(other_arguments, environment(), raised_sandbox::OTHER_USER_ID, {},
                                           [] { return true; });
        lock.reset();
        int run_end = -1;
        int other_end = -1;
        const bool ended = raised_sandbox::await([&] {
            if (run_end < 0 && ::waitpid(run, &run_end, WNOHANG) != run)
                run_end = -1;
            if (other_end < 0 && ::waitpid(other, &other_end, WNOHANG) != other)
                other_end = -1;
            return run_end >= 0 && other_end >= 0;
        });
        // A frozen run ends only once thawed, even when killed.
        groups.thaw();
        if (!ended)
            return 12;
        if (!WIFEXITED(run_end) || !WIFEXITED(other_end))
            return 13;
        return WEXITSTATUS(run_end) * 16 + WEXITSTATUS(other_end);
    });
    EXPECT_EQ("", sup_test::read_text(left_in)) << "the run waits for the lock in the user's groups";
    EXPECT_EQ("", sup_test::read_text(refused)) << "the user could not restrict his groups (" << groups.names()
                                                << ")";
    EXPECT_TRUE(sup_test::exists(left_in));
    EXPECT_EQ(0, status) << "10-11: the scene could not be set, 12: a run did not end, 13: a run was killed; "
                            "else the user's run's status times 16 plus the other user's\n"
                         << inst->log();
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << inst->log();
}

// Where the run may not leave a group (the hierarchy is mounted read-only
// here, as in some containers), it says so in its log and goes on as it
// is: 000101 is restored.
TEST_F(RaisedRights, ARecoveryThatCannotLeaveAControlGroupSaysSoAndGoesOn)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    journal_back_to_101(inst_dir);
    ::unlink((user_dir + "/quorlix-sup.log").c_str());
    const user_groups groups(raised_sandbox::USER_ID);
    const std::string v2 = top_of("");
    if (v2.empty() || groups.names().find("v2") == std::string::npos)
        GTEST_SKIP() << "no cgroup v2 group can be made here";

    const int status = raised_sandbox::run(inst_dir, [&] {
        const pid_t run =
            start_prepared(arguments({"--recover"}), environment(), raised_sandbox::USER_ID, {}, [&] {
                return groups.join() &&
                       ::mount(nullptr, v2.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
            });
        return end_of(run);
    });
    EXPECT_EQ(0, status) << "120: the scene could not be set\n" << inst->log();
    const std::string log = inst->log();
    EXPECT_NE(std::string::npos, log.find("The run keeps its caller's place here: control group v2:/")) << log;
    EXPECT_NE(std::string::npos, log.find("stays: cannot move into " + v2 + ": Read-only file system")) << log;
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << log;
}

// Something else stands at the v2 hierarchy's place when the run starts in
// the user's group: a folder of the user's mounted over it (the file the
// run would write its id into is the user's), or the user's own group. The
// run writes nothing into a file that is no control group's, reads its
// groups back, and says in its log that it stays in the user's group; then
// it goes on and restores 000101.
TEST_F(RaisedRights, ARecoveryWhoseMoveDidNotTakeSaysSo)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    const user_groups groups(raised_sandbox::USER_ID);
    const std::string v2 = top_of("");
    if (v2.empty() || groups.folder("v2").empty())
        GTEST_SKIP() << "no cgroup v2 group can be made here";
    const std::string users_folder = base / "cgroup-like";
    ASSERT_EQ(0, ::mkdir(users_folder.c_str(), 0755));
    sup_test::write_text(users_folder + "/cgroup.procs", "");
    for (const std::string& path : {users_folder, users_folder + "/cgroup.procs"})
        ASSERT_EQ(0, ::chown(path.c_str(), raised_sandbox::USER_ID, raised_sandbox::GROUP_ID));

    struct Case {
        const char* name;
        std::string over;  // what is mounted at the hierarchy's place
        std::string said;
    };
    const Case cases[] = {
        {"a folder of the user's", users_folder,
         "stays: cannot move into " + v2 + ": " + v2 + "/cgroup.procs is no control group's file"},
        {"the user's own group", groups.folder("v2"), "stays: the move into " + v2 + " did not take"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_back_to_101(inst_dir);
        ::unlink((user_dir + "/quorlix-sup.log").c_str());
        const int status = raised_sandbox::run(inst_dir, [&] {
            const pid_t run =
                start_prepared(arguments({"--recover"}), environment(), raised_sandbox::USER_ID, {}, [&] {
                    return groups.join() && ::mount(c.over.c_str(), v2.c_str(), nullptr, MS_BIND, nullptr) == 0;
                });
            return end_of(run);
        });
        const std::string log = inst->log();
        EXPECT_EQ(0, status) << "120: the scene could not be set\n" << log;
        EXPECT_NE(std::string::npos, log.find("The run keeps its caller's place here: control group v2:/")) << log;
        EXPECT_NE(std::string::npos, log.find(c.said)) << log;
        EXPECT_EQ("", sup_test::read_text(users_folder + "/cgroup.procs")) << "the run wrote into the user's file";
        EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << log;
    }
}

// The user's run leads a session of its own, whose autogroup he has set to
// nice 19: the run cannot start a session (it leads one), so a child of it
// does, and that child, which waits for the lock, has an autogroup of its
// own at nice 0. The process the user started ends as that child ends,
// once 000101 is restored.
TEST_F(RaisedRights, ARecoveryLeavesTheAutogroupOfTheSessionItLeads)
{
    if (!sup_test::exists("/proc/self/autogroup"))
        GTEST_SKIP() << "the kernel has no autogroups (/proc/self/autogroup)";
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    journal_back_to_101(inst_dir);
    ::unlink((user_dir + "/quorlix-sup.log").c_str());
    // What the scene saw, from inside the sandbox (a process of its own).
    const std::string leader_file = records + "/leader-autogroup";
    const std::string worker_file = records + "/worker-autogroup";

    const int status = raised_sandbox::run(inst_dir, [&] {
        sw_update::unique_fd lock = take_lock();
        if (!lock)
            return 10;
        const pid_t run = start_prepared(arguments({"--recover"}), environment(), raised_sandbox::USER_ID, {},
                                         [] {
                                             if (::setsid() < 0)
                                                 return false;
                                             std::ofstream nice("/proc/self/autogroup");
                                             nice << "19" << std::flush;
                                             return static_cast<bool>(nice);
                                         });
        if (!waits_for_the_lock(*inst))
            return 11;
        pid_t worker = 0;
        for (const pid_t pid : processor_processes())
            if (parent_of(pid) == run)
                worker = pid;
        sup_test::write_text(leader_file, sup_test::read_text("/proc/" + std::to_string(run) + "/autogroup"));
        if (worker > 0 && ::getsid(worker) == worker)
            sup_test::write_text(worker_file, sup_test::read_text("/proc/" + std::to_string(worker) + "/autogroup"));
        lock.reset();
        return end_of(run);
    });
    EXPECT_EQ(0, status) << "10-11: the scene could not be set\n" << inst->log();
    const std::string leader_group = sup_test::read_text(leader_file);
    const std::string worker_group = sup_test::read_text(worker_file);
    EXPECT_NE(std::string::npos, leader_group.find("nice 19")) << leader_group;
    EXPECT_TRUE(sup_test::exists(worker_file)) << "no child of the run waits for the lock in a session of its own";
    EXPECT_NE(std::string::npos, worker_group.find("nice 0")) << worker_group;
    EXPECT_NE(leader_group.substr(0, leader_group.find(' ')), worker_group.substr(0, worker_group.find(' ')));
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << inst->log();
}

// The user starts his run with a supplementary group of his and three
// descriptors left open for it: a file he holds a lock on (flock), one he
// holds an open file description's lock on, and the write end of a pipe he
// reads. Waiting for the lock, the run has no supplementary group, and
// none of its descriptors is one of those: the pipe ends for the user as
// soon as his own write end is closed.
TEST_F(RaisedRights, ARecoveryKeepsNoneOfItsCallersGroupsOrFiles)
{
    ASSERT_EQ(0, run_processor(arguments(), {admin}, true)) << inst->log();
    journal_back_to_101(inst_dir);
    ::unlink((user_dir + "/quorlix-sup.log").c_str());
    const gid_t users_group = raised_sandbox::USER_ID + 2;
    // What the scene saw, from inside the sandbox (a process of its own).
    const std::string groups_file = records + "/groups";
    const std::string kept_file = records + "/kept";
    const std::string pipe_file = records + "/pipe";

    const int status = raised_sandbox::run(inst_dir, [&] {
        sw_update::unique_fd lock = take_lock();
        if (!lock)
            return 10;
        const std::string flocked = records + "/flocked";
        const std::string ofd_locked = records + "/ofd-locked";
        sw_update::unique_fd first(::open(flocked.c_str(), O_RDWR | O_CREAT, 0644));
        sw_update::unique_fd second(::open(ofd_locked.c_str(), O_RDWR | O_CREAT, 0644));
        int ends[2];
        if (!first || !second || ::pipe(ends) != 0 || ::flock(first.get(), LOCK_EX) != 0)
            return 10;
        sw_update::unique_fd read_end(ends[0]);
        sw_update::unique_fd write_end(ends[1]);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(second.get(), F_OFD_SETLK, &whole) != 0)
            return 10;
        std::map<std::pair<dev_t, ino_t>, std::string> callers;
        for (const auto& fd : {std::make_pair(first.get(), "flocked file"), std::make_pair(second.get(), "OFD-locked file"),
                               std::make_pair(write_end.get(), "pipe")}) {
            struct stat st;
            ::fstat(fd.first, &st);
            callers[{st.st_dev, st.st_ino}] = fd.second;
        }
        const pid_t run = start_prepared(arguments({"--recover"}), environment(), raised_sandbox::USER_ID,
                                         {users_group}, [] { return true; });
        if (!waits_for_the_lock(*inst))
            return 11;
        sup_test::write_text(groups_file, status_field(run, "Groups"));
        std::string kept;
        const std::string fds = "/proc/" + std::to_string(run) + "/fd";
        if (DIR* open_fds = ::opendir(fds.c_str())) {
            for (const dirent* entry; (entry = ::readdir(open_fds)) != nullptr;) {
                struct stat st;
                const std::string name = entry->d_name;
                if (name[0] != '.' && ::stat((fds + "/" + name).c_str(), &st) == 0 &&
                    callers.count({st.st_dev, st.st_ino}))
                    kept += name + ": " + callers[{st.st_dev, st.st_ino}] + "\n";
            }
            ::closedir(open_fds);
        }
        sup_test::write_text(kept_file, kept);
        write_end.reset();
        char byte = 0;
        ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
        sup_test::write_text(pipe_file, ::read(read_end.get(), &byte, 1) == 0 ? "ended" : "open");
        lock.reset();
        return end_of(run);
    });
    EXPECT_EQ(0, status) << "10-11: the scene could not be set\n" << inst->log();
    std::string groups_seen = sup_test::read_text(groups_file);
    groups_seen.erase(std::remove_if(groups_seen.begin(), groups_seen.end(), ::isspace), groups_seen.end());
    EXPECT_TRUE(sup_test::exists(groups_file));
    EXPECT_EQ("", groups_seen) << "the run's supplementary groups";
    EXPECT_TRUE(sup_test::exists(kept_file));
    EXPECT_EQ("", sup_test::read_text(kept_file)) << "descriptors of the user's the run holds";
    EXPECT_EQ("ended", sup_test::read_text(pipe_file)) << "the run holds the write end of the user's pipe";
    EXPECT_EQ("client data 101\n", sup_test::read_text(inst_dir + "/data/a.txt")) << inst->log();
}
