// The user-deletion run in a temporary installation: the message program
// double gives the user's answers, the mail engine double records the
// revocation requests, and the user folder is checked after each answer.
#include "run_fixture.h"

#include <cstdlib>
#include <mail_double/mail_double.h>
#include <msg_double/msg_double.h>

#include <platformprocess/process.h>
#include <supprocessor/msg_program.h>
#include <supprocessor/popups.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/user_deletion.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <set>
#include <functional>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

using call = std::vector<std::string>;

// A program called `name` (a copy of sleep) run by another user for as long
// as the object lives; killed and waited for when it goes.
class other_users_program {
public:
    other_users_program(const std::string& folder, const std::string& name, uid_t uid)
    {
        ::mkdir(folder.c_str(), 0755);
        const std::string path = folder + "/" + name;
        sup_test::write_text(path, sup_test::read_text("/bin/sleep"));
        ::chmod(path.c_str(), 0755);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setgid(uid) == 0 && ::setuid(uid) == 0)
                ::execl(path.c_str(), name.c_str(), "3600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until it runs under its name, it is not yet what a stop by name finds.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (running() && platformprocess::program_name(pid_) != name &&
               std::chrono::steady_clock::now() < end)
            ::usleep(10000);
    }
    ~other_users_program()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Still running: not ended, whether waited for or not.
    bool running() const
    {
        if (pid_ <= 0)
            return false;
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

private:
    pid_t pid_ = -1;
};

void set_age(const std::string& path, std::int64_t seconds)
{
    const std::time_t when = std::time(nullptr) - static_cast<std::time_t>(seconds);
    struct utimbuf times = {when, when};
    ::utime(path.c_str(), &times);
}

// Client folder with both doubles, a user folder with the engine's
// configuration and two request files older than two hours.
class deletion_env {
public:
    deletion_env()
    {
        ::mkdir(client.c_str(), 0755);
        ::mkdir(user.c_str(), 0755);
        msg_double::make_folders(msg());
        msg_double::install(msg());
        mail_double::install(mail());
        sup_test::write_text(user + "/quorlix.conf", "KEY=value\n");
        sup_test::write_text(user + "/AUTHkey.db", "keys\n");
        add_request("alice@example.org", 3 * 3600);

        settings.client_folder = client;
        settings.user_folder = user;
        settings.system_folder = client;
        settings.msg_program_path = msg();
        // The please-wait pop-up is started without waiting and taken down
        // after the engine call; the engine double answers only once the
        // pop-up has shown (and recorded) itself.
        ::setenv(mail_double::AWAIT_PROGRAM, msg().c_str(), 1);
        ::setenv(mail_double::AWAIT_TEXT, POPUP_DEACTIVATING, 1);
    }

    ~deletion_env()
    {
        ::unsetenv(mail_double::AWAIT_PROGRAM);
        ::unsetenv(mail_double::AWAIT_TEXT);
    }

    void add_request(const std::string& name, std::int64_t age)
    {
        const std::string path = user + "/" + name + ".ers";
        sup_test::write_text(path, "request\n");
        set_age(path, age);
    }

    std::string msg() const { return msg_program_path_in(client); }
    std::string mail() const { return client + "/quorlix-mail"; }
    std::vector<call> popups() const { return msg_double::read_calls(msg()); }
    std::vector<call> engine_calls() const { return mail_double::read_calls(mail()); }
    call revocation(const std::string& name) const
    {
        return {"-c", user + "/quorlix.conf", "-S", user + "/" + name + ".ers"};
    }

    sup_test::temp_dir root;
    const std::string client = root / "client";
    const std::string user = root / "user";
    run_fixture::captured_log log{root / "log.txt"};
    sup_settings settings;
};

call question(const std::string& list) { return {"-u", list, "-r", "100"}; }

call waiting(const std::string& shown)
{
    return {"-s", std::string(POPUP_DEACTIVATING) + shown + POPUP_DEACTIVATING_END};
}

call retry(const std::string& shown)
{
    return {"-s", std::string(POPUP_SEND_ERROR) + shown + POPUP_SEND_ERROR_END, "-r", "100"};
}

TEST(UserDeletion, EachAnswerOfTheUserDecidesWhatHappens)
{
    const struct {
        const char* name;
        std::string answer; // exit status of the "-u" question
        bool folder_removed;
        bool revoked;
        run_outcome outcome; // no choice made is a failure, not a success
        std::string log_line;
    } cases[] = {
        {"delete nothing", "100", false, false, run_outcome::finished,
         "user answered 0. don'delete anything. just exit.\n"},
        {"revoke and delete", "101", true, true, run_outcome::finished,
         "emergency revocation emails were sent.  delete the user folder.\n"},
        {"delete only", "102", true, false, run_outcome::finished,
         "user answered 2. delete the user folder.\n"},
        {"unknown answer 103", "103", false, false, run_outcome::unanswered,
         "failure (3) . don'delete anything. just exit.\n"},
        {"status 0", "0", false, false, run_outcome::unanswered,
         "failure (-100) . don'delete anything. just exit.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deletion_env env;
        msg_double::set_answers(env.msg(), c.answer);

        EXPECT_EQ(c.outcome, user_del_run::run(env.settings));

        EXPECT_EQ(!c.folder_removed, sup_test::exists(env.user));
        EXPECT_TRUE(sup_test::exists(env.client + "/quorlix-mail"));
        const std::vector<call> popups = env.popups();
        ASSERT_FALSE(popups.empty());
        EXPECT_EQ(question("alice@example.org\n"), popups[0]);
        if (!c.revoked) {
            EXPECT_TRUE(env.engine_calls().empty());
            EXPECT_EQ(1u, popups.size());
        } else {
            EXPECT_EQ(std::vector<call>{env.revocation("alice@example.org")}, env.engine_calls());
            EXPECT_EQ((std::vector<call>{question("alice@example.org\n"), waiting("alice@example.org")}),
                      popups);
        }
        EXPECT_TRUE(env.log.has("[ user_del_run::run               ] " + c.log_line)) << env.log.text();
    }
}

TEST(UserDeletion, QuestionListsTheRequestFilesForTheCurrentUser)
{
    deletion_env env;
    ::unlink((env.user + "/alice@example.org.ers").c_str());
    env.settings.user_delete_currentuser = 1;
    msg_double::set_answers(env.msg(), "100");
    EXPECT_EQ(run_outcome::finished, user_del_run::run(env.settings));
    env.add_request("x.y", 3 * 3600);
    EXPECT_EQ(run_outcome::finished, user_del_run::run(env.settings));

    EXPECT_EQ((std::vector<call>{question("#"), question("#x.y\n")}), env.popups());
}

TEST(UserDeletion, RequestFilesAreRegularFilesEndingInDotErs)
{
    deletion_env env;
    for (const char* name : {"a.ERS", "a.ers.bak", "ers", "notes.txt", "x.y.ers", ".ers"})
        sup_test::write_text(env.user + "/" + name, "r\n");
    ::mkdir((env.user + "/b.ers").c_str(), 0755);
    // Links are never request files, whatever they lead to; one that leads
    // nowhere does not end the listing either.
    sup_test::write_text(env.root / "elsewhere.ers", "r\n");
    ASSERT_EQ(0, ::symlink((env.root / "elsewhere.ers").c_str(), (env.user + "/linked.ers").c_str())) << std::strerror(errno);
    ASSERT_EQ(0, ::symlink((env.root / "missing").c_str(), (env.user + "/dangling.ers").c_str())) << std::strerror(errno);

    std::vector<std::string> files, shown;
    user_del_run::detect_ers_files(env.settings, files, shown);

    std::vector<std::pair<std::string, std::string>> found;
    for (std::size_t i = 0; i < files.size(); ++i)
        found.emplace_back(files[i], shown.at(i));
    std::sort(found.begin(), found.end());
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                  {".ers", ""}, {"alice@example.org.ers", "alice@example.org"}, {"x.y.ers", "x.y"}}),
              found);
    EXPECT_EQ(files.size(), shown.size());
}

TEST(UserDeletion, RequestFilesMustBeTwoHoursOld)
{
    deletion_env env;
    const std::string file = env.user + "/alice@example.org.ers";
    struct stat st{};
    ::stat(file.c_str(), &st);
    const std::int64_t mtime = st.st_mtime;
    const std::vector<std::string> list{"alice@example.org.ers"};

    EXPECT_TRUE(user_del_run::old_enough(env.settings, list, mtime + 7200));
    EXPECT_FALSE(user_del_run::old_enough(env.settings, list, mtime + 7199));
    EXPECT_TRUE(user_del_run::old_enough(env.settings, {}, mtime));
    EXPECT_FALSE(user_del_run::old_enough(env.settings, {"missing.ers"}, mtime + 100000));
}

TEST(UserDeletion, AYoungRequestFileRefusesTheRevocation)
{
    deletion_env env;
    env.add_request("bob", 3600);
    msg_double::set_answers(env.msg(), "101");

    EXPECT_EQ(run_outcome::requests_too_young, user_del_run::run(env.settings));

    EXPECT_TRUE(sup_test::exists(env.user + "/quorlix.conf"));
    EXPECT_TRUE(env.engine_calls().empty());
    const std::vector<call> popups = env.popups();
    ASSERT_EQ(2u, popups.size());
    EXPECT_EQ((call{"-s", POPUP_REQUEST_TOO_YOUNG}), popups[1]);
}

// A failed request leaves the user folder; the failure notice's answer
// decides whether main runs the whole procedure again.
TEST(UserDeletion, FailedRevocationKeepsTheFolder)
{
    const struct {
        const char* name;
        bool with_configuration;
        std::string engine_answers;
        std::string msg_answers; // "-u", then retry questions, then the notice
        run_outcome result;
        std::size_t engine_runs;
    } cases[] = {
        {"first fails, no retry, notice OK", true, "1 0", "101 0 100", run_outcome::finished, 2},
        {"first fails, no retry, notice Cancel", true, "1 0", "101 0 0", run_outcome::run_again, 2},
        {"no configuration, notice OK", false, "0", "101 100", run_outcome::finished, 0},
        {"no configuration, notice Cancel", false, "0", "101 0", run_outcome::run_again, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        deletion_env env;
        env.add_request("bob", 3 * 3600);
        if (!c.with_configuration)
            ::unlink((env.user + "/quorlix.conf").c_str());
        mail_double::set_answers(env.mail(), c.engine_answers);
        msg_double::set_answers(env.msg(), c.msg_answers);

        EXPECT_EQ(c.result, user_del_run::run(env.settings));

        EXPECT_TRUE(sup_test::exists(env.user + "/alice@example.org.ers"));
        const std::vector<call> engine = env.engine_calls();
        EXPECT_EQ(c.engine_runs, engine.size());
        if (c.engine_runs == 2u) {
            std::vector<call> sorted = engine;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ((std::vector<call>{env.revocation("alice@example.org"), env.revocation("bob")}),
                      sorted);
        }
        const std::vector<call> popups = env.popups();
        ASSERT_FALSE(popups.empty());
        EXPECT_EQ((call{"-s", POPUP_DEACTIVATION_FAILED, "-r", "100"}), popups.back());
    }
}

TEST(UserDeletion, RetriedRequestIsSentAgainUntilItSucceeds)
{
    deletion_env env;
    mail_double::set_answers(env.mail(), "1 1 1 0");
    msg_double::set_answers(env.msg(), "101 100 100 100");

    EXPECT_EQ(run_outcome::finished, user_del_run::run(env.settings));

    EXPECT_EQ(std::vector<call>(4, env.revocation("alice@example.org")), env.engine_calls());
    const std::string shown = "alice@example.org";
    EXPECT_EQ((std::vector<call>{question(shown + "\n"), waiting(shown), retry(shown), waiting(shown),
                                 retry(shown), waiting(shown), retry(shown), waiting(shown)}),
              env.popups());
    EXPECT_FALSE(sup_test::exists(env.user));
}

TEST(UserDeletion, MissingOrBrokenProgramsDeleteNothing)
{
    {
        SCOPED_TRACE("no message program");
        deletion_env env;
        ::unlink(env.msg().c_str());
        EXPECT_EQ(run_outcome::unanswered, user_del_run::run(env.settings));
        EXPECT_TRUE(env.log.has("[ user_del_run::ask_user          ] eXception.(result : -1 ) \n"));
        EXPECT_TRUE(sup_test::exists(env.user + "/quorlix.conf"));
    }
    {
        SCOPED_TRACE("no engine program, notice OK");
        deletion_env env;
        ::unlink(env.mail().c_str());
        msg_double::set_answers(env.msg(), "101 100");
        EXPECT_EQ(run_outcome::finished, user_del_run::run(env.settings));
        EXPECT_TRUE(env.log.has("[ user_del_run::call_quorlix_mail ] eXception caught\n"));
        EXPECT_TRUE(sup_test::exists(env.user + "/quorlix.conf"));
    }
}

TEST(UserDeletion, AnInvalidUserFolderEndsTheRun)
{
    deletion_env env;
    env.settings.user_folder = env.root / "missing";
    EXPECT_EQ(run_outcome::user_folder_invalid, user_del_run::run(env.settings));
    sup_test::write_text(env.root / "plain", "x");
    env.settings.user_folder = env.root / "plain";
    EXPECT_EQ(run_outcome::user_folder_invalid, user_del_run::run(env.settings));

    EXPECT_TRUE(env.popups().empty());
    EXPECT_TRUE(sup_test::exists(env.root / "plain"));
    EXPECT_TRUE(env.log.has("[ user_del_run::run               ] user folder : '" + (env.root / "plain") +
                            "' is _invalid_. Just exist.\n"));
}

// Removing the user folder removes exactly that folder: links inside it go
// as links, and a user folder that is itself a link loses only the link.
TEST(UserDeletion, RemovalNeverReachesThroughLinks)
{
    deletion_env env;
    const std::string outside = env.root / "outside";
    ::mkdir(outside.c_str(), 0755);
    sup_test::write_text(outside + "/keep.txt", "keep\n");
    ASSERT_EQ(0, ::symlink(outside.c_str(), (env.user + "/linked-folder").c_str())) << std::strerror(errno);
    ASSERT_EQ(0, ::symlink((outside + "/keep.txt").c_str(), (env.user + "/linked-file").c_str())) << std::strerror(errno);
    msg_double::set_answers(env.msg(), "102");

    EXPECT_EQ(run_outcome::finished, user_del_run::run(env.settings));
    EXPECT_FALSE(sup_test::exists(env.user));
    EXPECT_EQ("keep\n", sup_test::read_text(outside + "/keep.txt"));

    const std::string link = env.root / "user-link";
    ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str())) << std::strerror(errno);
    env.settings.user_folder = link;
    EXPECT_EQ(run_outcome::finished, user_del_run::run(env.settings));
    EXPECT_FALSE(sup_test::exists(link));
    EXPECT_EQ("keep\n", sup_test::read_text(outside + "/keep.txt"));
    EXPECT_TRUE(sup_test::exists(env.client + "/quorlix-mail"));
}

TEST(UserDeletion, KillAllStopsTheProductInOrderUntilAStopFails)
{
    deletion_env env;
    env.settings.uid = 4242;
    run_fixture::test_tools tools;
    user_del_run::kill_all(env.settings, tools);
    EXPECT_EQ(run_fixture::stops_in("user 4242"), tools.stopped);
    EXPECT_TRUE(env.log.has("[ user_del_run::kill_all          ] killing done.\n"));

    run_fixture::test_tools failing;
    failing.fail_stop_at = "quorlix-launcher";
    user_del_run::kill_all(env.settings, failing);
    const std::vector<std::string> all = run_fixture::stops_in("user 4242");
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 2), failing.stopped);
    EXPECT_TRUE(env.log.has("[ user_del_run::kill_all          ] eXception killing\n"));
}

// Run as root for a user, the real program works in the user's folder with
// the user's ids and follows nothing planted there: a link in place of its
// log is not written through, a dangling link in place of its scratch file
// does not create the file it names, a link named like a request file is not
// handed to the engine. The links point into a folder only root may enter.
TEST(UserDeletion, AsRootFollowsNoLinkPlantedInTheUserFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program for another user";
    const uid_t user_id = 65534;
    const gid_t group_id = 65534;

    sup_test::temp_dir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string client = root / "client";
    const std::string home = root / "home";
    const std::string user = home + "/.quorlix";
    const std::string secret = root / "secret";
    ::mkdir(client.c_str(), 0755);
    ::mkdir(home.c_str(), 0700);
    ASSERT_EQ(::chown(home.c_str(), user_id, group_id), 0);
    ::mkdir(user.c_str(), 0700);
    ::mkdir(secret.c_str(), 0700);

    // The doubles keep their records beside themselves, as the user.
    const std::string msg = msg_program_path_in(client);
    const std::string mail = client + "/quorlix-mail";
    msg_double::make_folders(msg);
    msg_double::install(msg);
    mail_double::install(mail);
    msg_double::set_answers(msg, "101");
    mail_double::set_answers(mail, "0");
    for (std::string folder = msg.substr(0, msg.rfind('/')); folder.size() >= client.size();
         folder = folder.substr(0, folder.rfind('/')))
        ASSERT_EQ(::chown(folder.c_str(), user_id, group_id), 0) << folder;

    sup_test::write_text(user + "/quorlix.conf", "KEY=value\n");
    sup_test::write_text(user + "/alice.ers", "request\n");
    set_age(user + "/alice.ers", 3 * 3600);
    for (const char* name : {"", "/quorlix.conf", "/alice.ers"})
        ASSERT_EQ(::chown((user + name).c_str(), user_id, group_id), 0);

    // A big root file as the log (root would empty it or append to it), a
    // name that does not exist yet as the scratch file, a root file as a
    // request.
    const std::string big(300000, 'r');
    sup_test::write_text(secret + "/log-target", big);
    sup_test::write_text(secret + "/request-target", "root only\n");
    set_age(secret + "/request-target", 3 * 3600);
    const struct {
        const char* link;
        const char* target;
    } planted[] = {
        {"/quorlix-sup.log", "/log-target"},
        {"/.tmp.sup.processing", "/created-by-root"},
        {"/evil.ers", "/request-target"},
    };
    for (const auto& p : planted) {
        ASSERT_EQ(::symlink((secret + p.target).c_str(), (user + p.link).c_str()), 0);
        ASSERT_EQ(::lchown((user + p.link).c_str(), user_id, group_id), 0);
    }

    // Another user's program of the product's name keeps running.
    const other_users_program other(root / "other", MSG_PROGRAM, 65533);

    ::setenv(mail_double::AWAIT_PROGRAM, msg.c_str(), 1);
    ::setenv(mail_double::AWAIT_TEXT, POPUP_DEACTIVATING, 1);
    const int status = sup_test::run_program(
        {"--user-delete", "--client-folder", client, "--user-folder", user, "--system-folder",
         client, "--uid", std::to_string(user_id), "--gid", std::to_string(group_id)},
        root / "streams");
    ::unsetenv(mail_double::AWAIT_PROGRAM);
    ::unsetenv(mail_double::AWAIT_TEXT);

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(other.running());
    EXPECT_EQ(sup_test::read_text(secret + "/log-target"), big);
    EXPECT_FALSE(sup_test::exists(secret + "/created-by-root"));
    EXPECT_EQ(sup_test::read_text(secret + "/request-target"), "root only\n");
    // Only the user's own request went to the engine, and as the user.
    const std::vector<call> engine = mail_double::read_calls(mail);
    ASSERT_EQ(engine.size(), 1u) << sup_test::read_text(root / "streams");
    EXPECT_EQ(engine[0], (call{"-c", user + "/quorlix.conf", "-S", user + "/alice.ers"}));
    struct stat record;
    ASSERT_EQ(::stat((mail + ".calls").c_str(), &record), 0);
    EXPECT_EQ(record.st_uid, user_id);
    // The user's folder went, links as links.
    EXPECT_FALSE(sup_test::exists(user));
    EXPECT_TRUE(sup_test::exists(home));
}


// A user folder that is not the user's own (a link to a shared sticky
// folder, a link to another user's, another user's folder itself) is
// refused: the real program, run as root for the user, writes nothing into
// it, not even its log, which stays on the streams it was started with;
// nothing in it is sent or removed, and a link in its place loses only
// itself.
TEST(UserDeletion, NothingIsWrittenIntoAUserFolderThatIsNotTheUsersOwn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program for another user";
    // A user no other test runs as: a run for a user stops that user's
    // programs, and tests running beside this one must keep theirs.
    const uid_t user_id = 65532;
    const gid_t group_id = 65532;
    const uid_t other_id = 65533;
    sup_test::temp_dir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
    const std::string client = root / "client";
    ::mkdir(client.c_str(), 0755);
    const std::string msg = msg_program_path_in(client);
    const std::string mail = client + "/quorlix-mail";
    msg_double::make_folders(msg);
    msg_double::install(msg);
    mail_double::install(mail);
    for (std::string folder = msg.substr(0, msg.rfind('/')); folder.size() >= client.size();
         folder = folder.substr(0, folder.rfind('/')))
        ASSERT_EQ(::chown(folder.c_str(), user_id, group_id), 0) << folder;

    const struct {
        const char* what;
        uid_t owner;  // of the folder the user folder is or points to
        bool link;
    } cases[] = {
        {"link to a shared sticky folder", 0, true},
        {"link to another user's sticky folder", other_id, true},
        {"another user's sticky folder", other_id, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string home = root / ("home" + std::to_string(++n));
        const std::string user = home + "/.quorlix";
        const std::string shared = root / ("shared" + std::to_string(n));
        ::mkdir(home.c_str(), 0700);
        ASSERT_EQ(::chown(home.c_str(), user_id, group_id), 0);
        const std::string folder = c.link ? shared : user;
        ::mkdir(folder.c_str(), 0755);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        sup_test::write_text(folder + "/quorlix.conf", "KEY=value\n");
        sup_test::write_text(folder + "/bob.ers", "request\n");
        set_age(folder + "/bob.ers", 3 * 3600);
        for (const char* name : {"/quorlix.conf", "/bob.ers"})
            ASSERT_EQ(::chown((folder + name).c_str(), c.owner, c.owner), 0);
        if (c.link) {
            ASSERT_EQ(::symlink(shared.c_str(), user.c_str()), 0);
            ASSERT_EQ(::lchown(user.c_str(), user_id, group_id), 0);
        }
        const std::string streams = root / ("streams" + std::to_string(n));
        msg_double::set_answers(msg, "102");  // delete only

        const int status = sup_test::run_program(
            {"--user-delete", "--client-folder", client, "--user-folder", user, "--system-folder",
             client, "--uid", std::to_string(user_id), "--gid", std::to_string(group_id)},
            streams);

        const std::string log = sup_test::read_text(streams);
        EXPECT_EQ(status, 0) << log;
        EXPECT_NE(log.find("user folder : '" + user + "' is a link or not the user's own: nothing is "
                           "read from it or written into it.\n"),
                  std::string::npos)
            << log;
        std::set<std::string> names;
        if (DIR* d = ::opendir(folder.c_str())) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    names.insert(e->d_name);
            ::closedir(d);
        }
        EXPECT_EQ((std::set<std::string>{"bob.ers", "quorlix.conf"}), names) << log;
        EXPECT_TRUE(mail_double::read_calls(mail).empty());
        struct stat st;
        EXPECT_EQ(!c.link, ::lstat(user.c_str(), &st) == 0) << "a link goes, a folder stays";
    }
}

} // namespace
