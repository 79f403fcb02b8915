// The processor installed set-user-id root in an installation that root
// owns, in the set-user-id sandbox (raised_sandbox.h), started by the test
// user as the launcher starts it: the fixture the tests of such runs share.
#ifndef SUPPROCESSOR_TESTS_RAISED_RIGHTS_H
#define SUPPROCESSOR_TESTS_RAISED_RIGHTS_H

#include "raised_sandbox.h"
#include "staged_install.h"

#include <supprocessor/popups.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/switch_over.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace raised_rights {

using namespace staged_install;

inline const std::string INSTALLED = quorlix::build::install_folder;

// Every entry below root with type and mode bits, owner and group, and a
// file's content.
inline tree_snapshot owned_state(const std::string& root)
{
    tree_snapshot out;
    processor_test::for_each_entry(
        root, [&](const std::string& rel, const std::string& path, const struct stat& st) {
            std::ostringstream state;
            state << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid;
            if (S_ISREG(st.st_mode) && st.st_size < 4096)
                state << " " << sup_test::read_text(path);
            out[rel] = state.str();
        });
    return out;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The installation at 000101 with packages to 000102, all root's, in
// base/inst, and the user's folder; the message program, the engine and the
// launcher are scripts that record who ran them (uid, groups, DISPLAY) and
// their arguments in base/records.
class RaisedRights : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = raised_sandbox::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        admin = *raised_sandbox::admin_group_id();
        ::umask(022);
        ASSERT_EQ(0, ::chmod(base.path().c_str(), 0711));
        for (const std::string& folder : {inst_dir, base / "home", records})
            ::mkdir(folder.c_str(), 0755);
        ASSERT_EQ(0, ::chmod(records.c_str(), 0777));
        inst.emplace(inst_dir, inst_dir, user_dir);
        ASSERT_EQ(0, ::chown(user_dir.c_str(), raised_sandbox::USER_ID, raised_sandbox::GROUP_ID));
        ASSERT_EQ(0, ::chmod(user_dir.c_str(), 0700));
        ::chmod((inst_dir + "/lib/x.so").c_str(), 04755);

        // Who runs each program, and with which display.
        const std::string who = "\"$(id -u) $(id -G) $DISPLAY|$*\"";
        // Beside each pop-up: the ids of the run that shows it (its parent)
        // and whether anyone holds the installation's lock meanwhile.
        const std::string held =
            "$(i=$(stat -c %i " + INSTALLED + "/quorlix-sup.lock 2>/dev/null); "
            "[ -n \"$i\" ] && grep -v -- '->' /proc/locks | grep -q \":$i \" && echo held || echo free)";
        script(inst->msg_program(),
               "printf '%s\\n' \"$(grep ^Uid: /proc/$PPID/status | tr -s '\\t ' ' ') lock " + held +
                   "\" >> " + records + "/msg-run\n"
               "printf '%s\\n' " + who + " >> " + records + "/msg\n"
               "case \"$2\" in '# '*) exec sleep 60;; esac\n"
               "for a in \"$@\"; do [ \"$a\" = -r ] && exit 100; done\nexit 0\n");
        script(inst->mail_program(), "printf '%s\\n' " + who + " >> " + records + "/mail\nexit 0\n");
        script(inst->launcher_program(), "printf '%s\\n' " + who + " > " + records +
                                             "/launcher.tmp\nmv " + records + "/launcher.tmp " +
                                             records + "/launcher\n");

        // The processor itself, set-user-id root (without debugging data,
        // so that the trees the update copies stay small).
        const std::string processor = inst_dir + "/" + PROGRAM_NAME;
        if (::access("/usr/bin/strip", X_OK) == 0)
            program_double::run("/usr/bin/strip", {"--strip-debug", processor});
        ASSERT_EQ(0, ::chown(processor.c_str(), 0, 0));
        ASSERT_EQ(0, ::chmod(processor.c_str(), 04755));
    }

    void script(const std::string& path, const std::string& body)
    {
        sup_test::write_text(path, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
    }

    std::vector<std::string> arguments(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> a = {"--client-folder", INSTALLED, "--user-folder", user_dir,
                                      "--system-folder", INSTALLED,
                                      "--uid", std::to_string(raised_sandbox::USER_ID),
                                      "--gid", std::to_string(raised_sandbox::GROUP_ID)};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // The caller's environment: its display, and a fault point that a
    // raised run must not read (it would fail the run's first step).
    std::vector<std::string> environment() const
    {
        return {"PATH=/usr/bin:/bin", "DISPLAY=:77", "HOME=" + (base / "home"),
                "QUORLIX_SUP_FAULT_AT=normal:1"};
    }

    // Runs the processor as the test user in the sandbox; with
    // wait_for_apply, until the apply run it hands over to has ended.
    int run_processor(const std::vector<std::string>& args, const std::vector<gid_t>& groups,
                      bool wait_for_apply)
    {
        return raised_sandbox::run(inst_dir, [&] {
            const int status = raised_sandbox::run_as_user(args, groups, environment());
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (wait_for_apply && std::chrono::steady_clock::now() < limit) {
                const std::string log = inst->log();
                const std::size_t launch = log.find("(--apply) Launch the app");
                if (launch != std::string::npos && log.find("\nDONE\n", launch) != std::string::npos &&
                    sup_test::exists(records + "/launcher"))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return status;
        });
    }

    std::string record(const char* name) const { return sup_test::read_text(records + "/" + name); }

    // How the scripts record the test user: uid, groups, display.
    std::string user_with(const std::vector<gid_t>& groups) const
    {
        std::vector<gid_t> all = {raised_sandbox::GROUP_ID};
        all.insert(all.end(), groups.begin(), groups.end());
        std::string out = std::to_string(raised_sandbox::USER_ID);
        for (gid_t g : all)
            out += " " + std::to_string(g);
        return out + " :77|";
    }

    sup_test::temp_dir base;
    const std::string inst_dir = base / "inst";
    const std::string user_dir = base / "home/.quorlix";
    const std::string records = base / "records";
    std::optional<installation> inst;
    gid_t admin = 0;
};

// The journal of a copy-over cut short after an administrator's update to
// 000102, as the launcher's recovery finds it.
inline void journal_back_to_101(const std::string& inst_dir)
{
    switch_journal journal;
    journal.restore_version = "000101";
    journal.newer_client_list = read_whole_file(inst_dir + "/" + CLIENT_VERSION_FILE);
    journal.newer_system_list = read_whole_file(inst_dir + "/" + SYSTEM_VERSION_FILE);
    write_journal(inst_dir, journal);
}

} // namespace raised_rights

using raised_rights::RaisedRights;

#endif
