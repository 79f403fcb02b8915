// The bootstrap against real files and processes: users' configurations
// read as those users, and a stand-in redirector (a script that records its
// arguments, the copy it was given and the signals it got) supervised.
// Reading as another user and the root-only copies need root.
#include <redirbootstrap/bootstrap.h>

#include <platformlog/log.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr uid_t kUser = 64101;
constexpr uid_t kOther = 64102;

struct temp_folder {
  temp_folder() {
    char pattern[] = "/tmp/quorlix-bootstrap-XXXXXX";
    path = ::mkdtemp(pattern);
    ::chmod(path.c_str(), 0755);
  }
  ~temp_folder() {
    ::nftw(path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  std::string path;
};

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::string& path, const std::string& text, uid_t owner, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path << ": " << std::strerror(errno);
  ::chmod(path.c_str(), mode);
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const char kConfig[] =
    "# the engine's settings\n"
    "TR_ADDRESS_TO_LISTEN=127.0.0.1:3887\n"
    "TR_PROXY_PASS=secret of the user\n"
    "LSP_PORTS=25,110\r\n"
    "LSP_PORTS =143\n"
    "TR_REDIRECTOR_KEY=0123456789abcdef\n"
    "TR_REDIRECTOR_KEYS=no\n";

TEST(RedirectorLines, OnlyTheRedirectorsKeysAsTheyStand) {
  EXPECT_EQ(redirbootstrap::redirector_lines(kConfig),
            "TR_ADDRESS_TO_LISTEN=127.0.0.1:3887\nLSP_PORTS=25,110\r\nTR_REDIRECTOR_KEY=0123456789abcdef\n");
  EXPECT_EQ(redirbootstrap::redirector_lines("LSP_IGNORE_APPLICATIONS=a;b\nLSP_OSX_PORTS_TO_LISTEN=38000"),
            "LSP_IGNORE_APPLICATIONS=a;b\nLSP_OSX_PORTS_TO_LISTEN=38000\n");
}

class AsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: reads as other users and writes root-only copies";
  }
};

// A home folder of the test user with a user folder.
struct home {
  explicit home(const temp_folder& t, uid_t uid = kUser) : path(t.path + "/home-" + std::to_string(uid)) {
    // A constructor cannot assert: a failed call throws, which fails the
    // test as well.
    ::mkdir(path.c_str(), 0755);
    if (::chown(path.c_str(), uid, uid) != 0) throw std::system_error(errno, std::generic_category(), "chown " + path);
    folder = path + "/.quorlix";
    ::mkdir(folder.c_str(), 0700);
    if (::chown(folder.c_str(), uid, uid) != 0)
      throw std::system_error(errno, std::generic_category(), "chown " + folder);
  }
  redirbootstrap::account user(uid_t uid = kUser) const { return {"user" + std::to_string(uid), uid, uid, path}; }
  std::string path, folder;
};

TEST_F(AsRoot, AUsersConfigurationIsReadOnlyWhenItIsPlainlyTheirs) {
  const struct {
    const char* name;
    std::function<void(const home&, const temp_folder&)> setup;
    bool found;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {"their own file", [](const home& h, const temp_folder&) { write(h.folder + "/quorlix.conf", kConfig, kUser); },
       true, ""},
      {"no file", [](const home&, const temp_folder&) {}, false, ""},
      {"no user folder", [](const home& h, const temp_folder&) { ::rmdir(h.folder.c_str()); }, false, ""},
      {"the file is a link to a file root may read",
       [](const home& h, const temp_folder&) {
         ASSERT_EQ(::symlink("/etc/shadow", (h.folder + "/quorlix.conf").c_str()), 0) << std::strerror(errno);
       },
       true, "quorlix.conf is a link"},
      {"the user folder is a link",
       [](const home& h, const temp_folder& t) {
         ::rmdir(h.folder.c_str());
         ::mkdir((t.path + "/elsewhere").c_str(), 0755);
         write(t.path + "/elsewhere/quorlix.conf", kConfig, kUser);
         ASSERT_EQ(::symlink((t.path + "/elsewhere").c_str(), h.folder.c_str()), 0) << std::strerror(errno);
       },
       true, ".quorlix is a link or not a folder"},
      {"the user folder is a file",
       [](const home& h, const temp_folder&) {
         ::rmdir(h.folder.c_str());
         write(h.folder, kConfig, kUser);
       },
       true, ".quorlix is a link or not a folder"},
      {"another user's user folder",
       [](const home& h, const temp_folder&) {
         ASSERT_EQ(::chown(h.folder.c_str(), kOther, kOther), 0) << std::strerror(errno);
         ::chmod(h.folder.c_str(), 0755);
         write(h.folder + "/quorlix.conf", kConfig, kUser, 0644);
       },
       true, ".quorlix does not belong to the user"},
      {"a home the user may not read",
       [](const home& h, const temp_folder&) {
         write(h.folder + "/quorlix.conf", kConfig, kUser);
         ASSERT_EQ(::chown(h.path.c_str(), kOther, kOther), 0) << std::strerror(errno);
         ::chmod(h.path.c_str(), 0711);
       },
       false, ""},
      {"a file the user may not read",
       [](const home& h, const temp_folder&) { write(h.folder + "/quorlix.conf", kConfig, kUser, 0200); }, true,
       "quorlix.conf cannot be read"},
      {"another user's file",
       [](const home& h, const temp_folder&) { write(h.folder + "/quorlix.conf", kConfig, kOther, 0644); }, true,
       "does not belong to the user"},
      {"a file others may write",
       [](const home& h, const temp_folder&) { write(h.folder + "/quorlix.conf", kConfig, kUser, 0666); }, true,
       "may be written by other users"},
      {"a user folder others may write",
       [](const home& h, const temp_folder&) {
         ::chmod(h.folder.c_str(), 0777);
         write(h.folder + "/quorlix.conf", kConfig, kUser);
       },
       true, ".quorlix may be written by other users"},
      {"a FIFO (never blocks)",
       [](const home& h, const temp_folder&) {
         ASSERT_EQ(::mkfifo((h.folder + "/quorlix.conf").c_str(), 0600), 0) << std::strerror(errno);
         ASSERT_EQ(::chown((h.folder + "/quorlix.conf").c_str(), kUser, kUser), 0) << std::strerror(errno);
       },
       true, "not a regular file"},
      {"a file too large",
       [](const home& h, const temp_folder&) {
         write(h.folder + "/quorlix.conf", std::string(redirbootstrap::kMaxConfigBytes + 1, '#'), kUser);
       },
       true, "larger than"},
  };
  for (const auto& c : cases) {
    temp_folder t;
    const home h(t);
    c.setup(h, t);
    const auto start = std::chrono::steady_clock::now();
    const redirbootstrap::user_config got = redirbootstrap::read_user_config(h.user(), {h.user()});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    EXPECT_EQ(got.found, c.found) << c.name;
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(got.refusal, "") << c.name;
      EXPECT_EQ(got.text, c.found ? kConfig : "") << c.name;
    } else {
      EXPECT_NE(got.refusal.find(c.refusal), std::string::npos) << c.name << ": " << got.refusal;
      EXPECT_EQ(got.text, "") << c.name;
    }
  }
}

// The limit is the largest file taken, whole; one byte more is refused.
TEST_F(AsRoot, AConfigurationOfExactlyTheLimitIsReadWhole) {
  temp_folder t;
  const home h(t);
  const std::string largest(redirbootstrap::kMaxConfigBytes, '#');
  write(h.folder + "/quorlix.conf", largest, kUser);
  const redirbootstrap::user_config got = redirbootstrap::read_user_config(h.user(), {h.user()});
  EXPECT_EQ(got.refusal, "");
  EXPECT_EQ(got.text, largest);
}

// Group write leaves the file to the user only in a group no one else is
// in: Debian's shared "users" group, as another account's primary group or
// as a listed member, is another user's way in.
TEST(PrivateGroups, AGroupCountsAsTheUsersOwnOnlyWithoutAnyOtherMember) {
  const redirbootstrap::account alice{"alice", 1000, 1000, "/home/alice"};
  const std::vector<redirbootstrap::account> everyone = {
      alice, {"bob", 1001, 100, "/home/bob"}, {"alice-again", 1000, 501, "/home/alice"}};
  const auto members = [](gid_t group) -> std::vector<std::string> {
    switch (group) {
      case 27: return {"alice"};           // the user alone, listed
      case 500: return {"alice", "carol"}; // a supplementary member besides
      default: return {};
    }
  };
  // 100: bob's primary group; 501: only the user's own second entry has it.
  EXPECT_EQ(redirbootstrap::private_groups(alice, {1000, 100, 27, 500, 501}, everyone, members),
            (std::set<gid_t>{27, 501, 1000}));
}

TEST_F(AsRoot, AGroupWritableFileIsAcceptedOnlyInAGroupOfTheUsersOwn) {
  constexpr gid_t kShared = 64300;
  const struct {
    const char* name;
    gid_t group;           // the user's primary group and the file's
    gid_t others_group;    // the other account's primary group
    mode_t folder_mode, file_mode;
    const char* refusal;   // empty: accepted
  } cases[] = {
      {"0660 in the user's own group", kUser, kOther, 0700, 0660, ""},
      {"0660 in a group shared with another user", kShared, kShared, 0700, 0660,
       "quorlix.conf may be written by other users"},
      {"a 0770 folder in a group shared with another user", kShared, kShared, 0770, 0600,
       ".quorlix may be written by other users"},
      {"0770 and 0660 in the user's own group", kUser, kOther, 0770, 0660, ""},
  };
  for (const auto& c : cases) {
    temp_folder t;
    const home h(t);
    ASSERT_EQ(::chown(h.folder.c_str(), kUser, c.group), 0) << std::strerror(errno);
    ::chmod(h.folder.c_str(), c.folder_mode);
    write(h.folder + "/quorlix.conf", kConfig, kUser, c.file_mode);
    ASSERT_EQ(::chown((h.folder + "/quorlix.conf").c_str(), kUser, c.group), 0) << std::strerror(errno);
    redirbootstrap::account user = h.user();
    user.gid = c.group;
    const std::vector<redirbootstrap::account> everyone = {user, {"user64102", kOther, c.others_group, "/nonexistent"}};
    const redirbootstrap::user_config got = redirbootstrap::read_user_config(user, everyone);
    EXPECT_TRUE(got.found) << c.name;
    if (std::string(c.refusal).empty()) {
      EXPECT_EQ(got.refusal, "") << c.name;
      EXPECT_EQ(got.text, kConfig) << c.name;
    } else {
      EXPECT_EQ(got.refusal, c.refusal) << c.name;
      EXPECT_EQ(got.text, "") << c.name;
    }
  }
}

// The stand-in redirector: records its process id, its arguments and the copy it was given
// at start, the copy again on SIGHUP, and SIGTERM; ends with the status in
// <folder>/status when that file exists.
std::string stand_in(const temp_folder& t) {
  const std::string program = t.path + "/quorlix-redir";
  std::ofstream(program) << "#!/bin/sh\n"
                            "d=" << t.path << "/record; uid=$4\n"
                            "echo $$ > $d/$uid.pid; echo \"$@\" > $d/$uid.args\n"
                            "cat \"$2\" > $d/$uid.started\n"
                            "if [ -e $d/$uid.status ]; then exit $(cat $d/$uid.status); fi\n"
                            "trap 'cat \"$2\" > $d/$uid.reloaded' HUP\n"
                            "trap 'echo term >> $d/$uid.term; exit 0' TERM\n"
                            "while :; do sleep 0.02; done\n";
  ::chmod(program.c_str(), 0755);
  ::mkdir((t.path + "/record").c_str(), 0755);
  return program;
}

struct fixture {
  explicit fixture(const temp_folder& t) : a(t, kUser), b(t, kOther) {
    write(a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\nTR_PROXY_PASS=x\n", kUser);
    write(b.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4002\nLSP_PORTS=25\n", kOther);
    s.redirector = stand_in(t);
    s.runtime_folder = t.path + "/run";
    s.restart_pause = 100ms;
    s.longest_pause = 400ms;
    s.stop_timeout = 5s;
    s.accounts = [this] {
      return std::vector<redirbootstrap::account>{a.user(kUser), b.user(kOther), {"nobody", 65534, 65534, "/nonexistent"}};
    };
    record = t.path + "/record/";
    // The host's firewall is never touched: each removal is recorded, with
    // whether the user's last redirector had ended (and been collected) by
    // then.
    s.remove_rules = [this](int number, uid_t uid) {
      if (fail_removal) throw std::runtime_error("iptables-restore: Resource temporarily unavailable");
      const pid_t last = static_cast<pid_t>(std::atoi(read(record + std::to_string(uid) + ".pid").c_str()));
      removed.push_back({number, uid, last > 0 && ::kill(last, 0) != 0 && errno == ESRCH});
      starts_before_removal.push_back(said("quorlix-redir started for"));
    };
    s.rule_owners = [this](int number) {
      if (fail_owners) throw std::runtime_error("nf_tables did not answer in time");
      return number == owners_number ? owners : std::set<uid_t>{};
    };
  }
  int said(const std::string& part) const {
    int n = 0;
    for (const std::string& line : log.entries()) n += line.find(part) != std::string::npos;
    return n;
  }
  struct removal {
    int number;
    uid_t uid;
    bool after_end;
    bool operator==(const removal& o) const { return number == o.number && uid == o.uid && after_end == o.after_end; }
  };
  home a, b;
  redirbootstrap::settings s;
  platformlog::MemoryLog log;
  std::string record;
  std::vector<removal> removed;
  std::vector<int> starts_before_removal;  // redirectors started before each removal
  bool fail_removal = false;
  // Who has rules of rule number owners_number in the firewall at the start.
  int owners_number = 1;
  std::set<uid_t> owners;
  bool fail_owners = false;
};

TEST_F(AsRoot, EachUserGetsARedirectorWithARootOnlyCopyOfTheirRedirectorKeys) {
  temp_folder t;
  fixture f(t);
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_EQ(sup.running().size(), 2u);
  for (const uid_t uid : {kUser, kOther}) {
    ASSERT_TRUE(wait_for([&] { return !read(f.record + std::to_string(uid) + ".started").empty(); }));
    const std::string copy = sup.config_path(uid);
    EXPECT_EQ(read(f.record + std::to_string(uid) + ".args"),
              "-c " + copy + " -u " + std::to_string(uid) + " -f 1\n");
    struct stat st {};
    ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((f.s.runtime_folder + "/redir").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Nothing but the redirector's keys leaves the user's file.
  EXPECT_EQ(read(f.record + std::to_string(kUser) + ".started"), "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\n");

  // A changed configuration reaches the running redirector; a vanished one
  // stops it and its copy goes.
  const pid_t first = sup.running().at(kUser);
  write(f.a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4011\nLSP_PORTS=25,587\n", kUser);
  ::unlink((f.b.folder + "/quorlix.conf").c_str());
  sup.scan();
  EXPECT_EQ(sup.running().at(kUser), first);
  EXPECT_TRUE(wait_for([&] {
    return read(f.record + std::to_string(kUser) + ".reloaded") == "TR_ADDRESS_TO_LISTEN=127.0.0.1:4011\nLSP_PORTS=25,587\n";
  }));
  EXPECT_EQ(sup.running().count(kOther), 0u);
  EXPECT_EQ(read(f.record + std::to_string(kOther) + ".term"), "term\n");
  EXPECT_NE(::access(sup.config_path(kOther).c_str(), F_OK), 0);

  sup.stop_all();
  EXPECT_TRUE(sup.running().empty());
  EXPECT_EQ(read(f.record + std::to_string(kUser) + ".term"), "term\n");
}

// The root-only copies cannot be written (the runtime folder is not a
// folder): the scan says so, and the next scan after the folder is fixed
// starts the users' redirectors and gives a changed copy to a running one.
TEST_F(AsRoot, ACopyThatCouldNotBeWrittenIsWrittenAtTheNextScan) {
  temp_folder t;
  fixture f(t);
  write(f.s.runtime_folder, "", 0);
  redirbootstrap::supervisor sup(f.s, f.log);
  EXPECT_THROW(sup.scan(), std::runtime_error);
  EXPECT_TRUE(sup.running().empty());
  ASSERT_EQ(::unlink(f.s.runtime_folder.c_str()), 0);
  sup.scan();
  ASSERT_EQ(sup.running().size(), 2u);
  ASSERT_TRUE(wait_for([&] { return !read(f.record + std::to_string(kUser) + ".started").empty(); }));

  const std::string changed = "TR_ADDRESS_TO_LISTEN=127.0.0.1:4011\nLSP_PORTS=25\n";
  write(f.a.folder + "/quorlix.conf", changed, kUser);
  ::chmod((f.s.runtime_folder + "/redir").c_str(), 0777);  // no longer root's alone
  EXPECT_THROW(sup.scan(), std::runtime_error);
  ::chmod((f.s.runtime_folder + "/redir").c_str(), 0700);
  sup.scan();
  EXPECT_EQ(read(sup.config_path(kUser)), changed);
  EXPECT_TRUE(wait_for([&] { return read(f.record + std::to_string(kUser) + ".reloaded") == changed; }));
}

TEST_F(AsRoot, ARefusedConfigurationIsSaidOnceAndGetsNoRedirector) {
  temp_folder t;
  fixture f(t);
  ::chmod((f.b.folder + "/quorlix.conf").c_str(), 0666);
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  sup.scan();
  EXPECT_EQ(sup.running().count(kOther), 0u);
  int said = 0;
  for (const std::string& line : f.log.entries()) said += line.find("user64102 is not used") != std::string::npos;
  EXPECT_EQ(said, 1);
}

TEST_F(AsRoot, AnEndedRedirectorIsStartedAgainUnlessItRefusedItsConfiguration) {
  temp_folder t;
  fixture f(t);
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  ASSERT_EQ(sup.running().size(), 2u);
  // Both die; started again, kOther's ends at once with status 2 (its
  // configuration is bad) and is left alone.
  std::ofstream(f.record + std::to_string(kOther) + ".status") << "2";
  const pid_t user_pid = sup.running().at(kUser);
  ::kill(user_pid, SIGKILL);
  ::kill(sup.running().at(kOther), SIGKILL);
  auto refused = [&] {
    for (const std::string& line : f.log.entries())
      if (line.find("user64102 is started again once its configuration changes") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_for([&] {
    sup.reap();
    sup.restart_due();
    return sup.running().count(kUser) == 1 && sup.running().at(kUser) != user_pid && refused();
  }));
  std::this_thread::sleep_for(600ms);
  sup.reap();
  sup.restart_due();
  EXPECT_EQ(sup.running().count(kOther), 0u) << "restarted with a configuration it refused";
  std::string said;
  for (const std::string& line : f.log.entries()) said += line + "\n";
  EXPECT_NE(said.find(" was killed by signal 9\n"), std::string::npos) << said;
  EXPECT_NE(said.find("quorlix-redir for user64102 ended with exit status 2\n"), std::string::npos) << said;

  // Once the configuration changes it gets its chance again.
  ::unlink((f.record + std::to_string(kOther) + ".status").c_str());
  write(f.b.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4022\nLSP_PORTS=25\n", kOther);
  sup.scan();
  EXPECT_EQ(sup.running().count(kOther), 1u);
}

// A user's rules go when that user's protection ends, once the redirector
// has ended, and never when the bootstrap stops or a redirector restarts;
// a removal that fails is tried again at the next scan, unless the user is
// back by then.
TEST_F(AsRoot, AUsersRulesGoOnlyWhenTheirProtectionEnds) {
  temp_folder t;
  fixture f(t);
  f.s.rule_number = 7;
  {
    redirbootstrap::supervisor sup(f.s, f.log);
    sup.scan();
    ASSERT_EQ(sup.running().size(), 2u);
    // Both have recorded their process ids, which tell below whether a
    // removal came after the end.
    for (const uid_t uid : {kUser, kOther})
      ASSERT_TRUE(wait_for([&] { return !read(f.record + std::to_string(uid) + ".started").empty(); }));
    ::kill(sup.running().at(kUser), SIGKILL);
    ASSERT_TRUE(wait_for([&] {
      sup.reap();
      sup.restart_due();
      return sup.running().size() == 2u;
    }));
    EXPECT_TRUE(f.removed.empty()) << "a restart keeps the rules";

    ::unlink((f.b.folder + "/quorlix.conf").c_str());
    sup.scan();
    EXPECT_EQ(f.removed, (std::vector<fixture::removal>{{7, kOther, true}}));
    sup.scan();
    EXPECT_EQ(f.removed.size(), 1u) << "removed once";

    // Not removable now: tried again at each scan until it is.
    f.fail_removal = true;
    ::unlink((f.a.folder + "/quorlix.conf").c_str());
    sup.scan();
    sup.scan();
    EXPECT_EQ(sup.running().size(), 0u);
    f.fail_removal = false;
    sup.scan();
    EXPECT_EQ(f.removed, (std::vector<fixture::removal>{{7, kOther, true}, {7, kUser, true}}));
    std::string said;
    for (const std::string& line : f.log.entries()) said += line + "\n";
    EXPECT_EQ(count(said, "the firewall rules of user64101 cannot be removed yet: iptables-restore"), 2) << said;
    EXPECT_EQ(count(said, "the firewall rules of user64101 are removed"), 1) << said;

    // Gone and back before the removal could be made: the rules stay for
    // the new redirector.
    f.fail_removal = true;
    write(f.a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\n", kUser);
    sup.scan();
    ::unlink((f.a.folder + "/quorlix.conf").c_str());
    sup.scan();
    write(f.a.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4001\nLSP_PORTS=25\n", kUser);
    f.fail_removal = false;
    sup.scan();
    EXPECT_EQ(sup.running().count(kUser), 1u);
    EXPECT_EQ(f.removed.size(), 2u) << "the user came back: nothing removed";
    // The bootstrap's own end (the destructor's stop_all) removes nothing.
  }
  EXPECT_EQ(f.removed.size(), 2u);
}

// The service was stopped (the rules kept) while a user's configuration
// went; another user is gone from the password database, and one never had
// a configuration: at its start the bootstrap removes the rules of each of
// them, before it starts any redirector, and keeps those of the user it
// serves. A firewall that cannot be read for them is asked again at the
// next scan.
TEST_F(AsRoot, RulesKeptFromBeforeGoAtTheStartForEveryUserNotServed) {
  for (const bool readable_at_once : {true, false}) {
    SCOPED_TRACE(readable_at_once ? "the firewall answers" : "the firewall answers at the second scan");
    temp_folder t;
    fixture f(t);
    f.s.rule_number = f.owners_number = 7;
    constexpr uid_t kGone = 64199;
    f.owners = {kUser, kOther, kGone, 65534};
    ::unlink((f.b.folder + "/quorlix.conf").c_str());
    f.fail_owners = !readable_at_once;
    redirbootstrap::supervisor sup(f.s, f.log);
    sup.scan();
    EXPECT_EQ(sup.running().count(kUser), 1u);
    if (!readable_at_once) {
      EXPECT_TRUE(f.removed.empty());
      EXPECT_EQ(f.said("the firewall rules kept from before cannot be read yet: nf_tables did not answer in time"), 1);
      f.fail_owners = false;
      sup.scan();
    }
    std::set<uid_t> removed;
    for (const fixture::removal& r : f.removed) {
      EXPECT_EQ(r.number, 7);
      removed.insert(r.uid);
    }
    EXPECT_EQ(removed, (std::set<uid_t>{kOther, kGone, 65534}));
    EXPECT_EQ(f.removed.size(), 3u) << "each once";
    if (readable_at_once) {
      EXPECT_EQ(f.starts_before_removal, (std::vector<int>{0, 0, 0})) << "removed before any redirector started";
    }
    EXPECT_EQ(f.said("the firewall rules of user64102 are removed: their mail goes to the servers directly"), 1);
    EXPECT_EQ(f.said("the firewall rules of uid 64199 (no such user) are removed"), 1);
    sup.scan();
    EXPECT_EQ(f.removed.size(), 3u) << "looked at once, at the start";
  }
}

// A configuration whose reading does not end in time (a machine too busy,
// a file on a mount that hangs) tells nothing about the user: what the
// user had stays. Kept rules of such a user stay until the file is read,
// a running redirector goes on with what it has; once read, the usual
// holds (served, or the rules go).
TEST_F(AsRoot, AConfigurationNotReadInTimeEndsNobodysProtection) {
  temp_folder t;
  fixture f(t);
  f.owners = {kUser, kOther};
  std::set<uid_t> slow = {kOther};
  f.s.read_config = [&](const redirbootstrap::account& a, const std::vector<redirbootstrap::account>& everyone,
                        const std::function<void()>& meanwhile) {
    if (slow.count(a.uid) != 0) {
      redirbootstrap::user_config c;
      c.found = true;
      c.refusal = "reading quorlix.conf did not end in time";
      c.unsettled = true;
      return c;
    }
    return redirbootstrap::read_user_config(a, everyone, meanwhile);
  };
  redirbootstrap::supervisor sup(f.s, f.log);
  sup.scan();
  EXPECT_EQ(sup.running().count(kUser), 1u);
  EXPECT_EQ(sup.running().count(kOther), 0u);
  EXPECT_TRUE(f.removed.empty()) << "the kept rules of a user not read yet went";

  // Read at last, and not served: its kept rules go now.
  slow.clear();
  ::unlink((f.b.folder + "/quorlix.conf").c_str());
  sup.scan();
  EXPECT_EQ(f.removed, (std::vector<fixture::removal>{{1, kOther, false}}));

  write(f.b.folder + "/quorlix.conf", "TR_ADDRESS_TO_LISTEN=127.0.0.1:4002\nLSP_PORTS=25\n", kOther);
  sup.scan();
  ASSERT_EQ(sup.running().size(), 2u);
  const std::map<uid_t, pid_t> before = sup.running();
  slow = {kUser, kOther};
  sup.scan();
  sup.scan();
  EXPECT_EQ(sup.running(), before) << "a redirector stopped or started again for a file not read";
  EXPECT_EQ(f.removed.size(), 1u);
  // Said once each time it begins: at the start for the other user, then
  // for both.
  EXPECT_EQ(f.said("could not be read this time (reading quorlix.conf did not end in time): what it had stays"), 3);
  EXPECT_EQ(read(f.record + std::to_string(kUser) + ".term"), "");

  // Gone once it is read: that user's protection ends as always.
  slow.clear();
  ::unlink((f.a.folder + "/quorlix.conf").c_str());
  sup.scan();
  EXPECT_EQ(sup.running().count(kUser), 0u);
  EXPECT_EQ(f.removed.back(), (fixture::removal{1, kUser, true}));
}

// A scan reads the users' configurations one after another, each in a
// child that may take seconds on a busy machine. A redirector that ends
// meanwhile is collected and started again after its pause, as the loop
// would, not once every reading is done: its user's connections wait in
// the queue only for that. Each slow reading here waits until it sees the
// killed redirector's successor, calling back as a real reading does while
// its child works; a scan that held the restart up would keep each of them
// waiting to its limit. Once the program is told to end, what ends during
// a scan is collected but not started again, even when its restart is due:
// the program stops the others as soon as the scan is over.
TEST_F(AsRoot, ARedirectorThatEndsDuringAScanIsStartedAgainBeforeTheScanEnds) {
  temp_folder t;
  fixture f(t);
  const std::vector<uid_t> slow = {64111, 64112, 64113, 64114};
  const auto accounts = f.s.accounts;
  f.s.accounts = [&] {
    std::vector<redirbootstrap::account> out = accounts();
    for (const uid_t uid : slow) out.push_back({"slow" + std::to_string(uid), uid, uid, "/nonexistent"});
    return out;
  };
  bool ending = false;
  f.s.ending = [&] { return ending; };
  redirbootstrap::supervisor* sup = nullptr;
  pid_t killed = 0;
  bool slow_now = false;
  std::map<uid_t, pid_t> seen;  // per slow reading: the successor it saw
  auto successor = [&]() -> pid_t {
    const std::map<uid_t, pid_t> now = sup->running();
    const auto found = now.find(kUser);
    return found != now.end() && found->second != killed ? found->second : 0;
  };
  f.s.read_config = [&](const redirbootstrap::account& a, const std::vector<redirbootstrap::account>& everyone,
                        const std::function<void()>& meanwhile) {
    if (std::find(slow.begin(), slow.end(), a.uid) == slow.end())
      return redirbootstrap::read_user_config(a, everyone, meanwhile);
    if (slow_now) {
      // The first slow reading comes after the users served were read.
      if (a.uid == slow.front() && killed > 0) ::kill(killed, SIGKILL);
      wait_for([&] {
        meanwhile();
        // Told to end: until its restart is due.
        return ending ? sup->running().count(kUser) == 0 && sup->next_wakeup() == 0ms : successor() != 0;
      });
      meanwhile();
      seen[a.uid] = successor();
    }
    return redirbootstrap::user_config{};  // these users have no configuration
  };
  redirbootstrap::supervisor s(f.s, f.log);
  sup = &s;
  s.scan();
  ASSERT_EQ(s.running().size(), 2u);
  ASSERT_TRUE(wait_for([&] { return !read(f.record + std::to_string(kUser) + ".started").empty(); }));
  killed = s.running().at(kUser);
  const pid_t other = s.running().at(kOther);

  slow_now = true;
  s.scan();
  ASSERT_EQ(seen.size(), slow.size());
  const pid_t next = seen.at(slow.front());
  EXPECT_NE(next, 0) << "not started again while the scan read the others";
  for (const uid_t uid : slow) EXPECT_EQ(seen.at(uid), next) << "uid " << uid;
  // Started once, and the scan that followed took it as it found it.
  EXPECT_EQ(s.running(), (std::map<uid_t, pid_t>{{kUser, next}, {kOther, other}}));
  EXPECT_EQ(f.said("quorlix-redir started for user64101"), 2);
  EXPECT_EQ(f.said("quorlix-redir for user64101 was killed by signal 9"), 1);
  EXPECT_EQ(read(f.record + std::to_string(kUser) + ".term"), "");
  EXPECT_TRUE(f.removed.empty()) << "a restart keeps the rules";

  ASSERT_TRUE(wait_for([&] { return read(f.record + std::to_string(kUser) + ".pid") == std::to_string(next) + "\n"; }));
  killed = next;
  ending = true;
  seen.clear();
  s.scan();
  EXPECT_EQ(seen, (std::map<uid_t, pid_t>{{64111, 0}, {64112, 0}, {64113, 0}, {64114, 0}}));
  EXPECT_EQ(f.said("quorlix-redir for user64101 was killed by signal 9"), 2);
  EXPECT_EQ(s.running(), (std::map<uid_t, pid_t>{{kOther, other}}));
}

}  // namespace
