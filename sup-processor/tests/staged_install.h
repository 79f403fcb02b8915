// A small installation for the staging, normal-run and apply-run tests: a
// client folder and a system folder at version 000101 with their version
// files, the message and mail engine doubles, a copy of the built processor
// in the client component (it becomes the saved copy that runs the apply
// run), a launcher that records its arguments, and one signed update package
// per component leading to 000102.
#ifndef SUPPROCESSOR_TESTS_STAGED_INSTALL_H
#define SUPPROCESSOR_TESTS_STAGED_INSTALL_H

#include "test_support.h"
// Documents are written byte by byte from the package layout by the update
// library's own test support.
#include "../../lib/libswupdate/source/tests/processor_test_support.h"

#include <mail_double/mail_double.h>
#include <msg_double/msg_double.h>

#include <dirent.h>

#include <chrono>
#include <map>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace staged_install {

using processor_test::bytes;
using processor_test::double_sha256;
using processor_test::text;

enum op : std::uint8_t { KEEP_VERIFIED = 1, NEW_FILE = 3, REMOVE_FILE = 4, KEEP = 9 };
constexpr int FILE_KIND = 10;
constexpr int FOLDER_KIND = 20;

struct token {
    op operation;
    std::string path;
    int kind;
    bytes data;    // NEW_FILE: the content (written with mode 0644)
    bytes digest;  // KEEP_VERIFIED: the expected digest
};

// One document (version file or package data), raw-deflated.
inline bytes document(std::uint32_t old_version, std::uint32_t new_version,
                      const std::vector<token>& tokens)
{
    processor_test::document d;
    d.product = 0x51;
    d.old_version = old_version;
    d.new_version = new_version;
    d.so_id = 0x1A2;
    for (const token& t : tokens) {
        const bool new_file = t.operation == NEW_FILE;
        d.tokens.emplace_back(t.operation, t.path, t.kind, new_file ? 0644 : -1,
                              new_file ? t.data : bytes(), t.digest);
    }
    return processor_test::package(d);
}

constexpr char ARMOUR[] = "----- BEGIN QUORLIX SIGNATURE -----";

inline bytes signed_package(const bytes& data)
{
    bytes out = data;
    const bytes block = text(std::string(ARMOUR) + "\nsigned by the test\n");
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

inline void write_bytes(const std::string& path, const bytes& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
}

inline std::string copy_binary(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    ::chmod(to.c_str(), 0755);
    return to;
}

// Every entry below root with its type, permission bits and file content;
// a file larger than a page stands in by its size and digest (the trees
// hold copies of the processor and the doubles, and copying those around
// is slow under the sanitizers).
typedef std::map<std::string, std::string> tree_snapshot;

inline tree_snapshot snapshot(const std::string& root)
{
    tree_snapshot out;
    processor_test::for_each_entry(
        root, [&](const std::string& rel, const std::string& full, const struct stat& st) {
            std::string state = std::to_string(st.st_mode) + ":";
            if (S_ISREG(st.st_mode)) {
                const std::string content = sup_test::read_text(full);
                if (content.size() <= 4096) {
                    state += content;
                } else {
                    const bytes digest = double_sha256(text(content));
                    state += std::to_string(content.size()) + " bytes, digest " +
                             std::string(digest.begin(), digest.end());
                }
            }
            out[rel] = state;
        });
    return out;
}

// Keeps only the entries that do not start with one of the prefixes.
inline tree_snapshot without(tree_snapshot s, const std::vector<std::string>& prefixes)
{
    for (auto it = s.begin(); it != s.end();) {
        bool drop = false;
        for (const std::string& p : prefixes)
            drop = drop || it->first.compare(0, p.size(), p) == 0;
        it = drop ? s.erase(it) : std::next(it);
    }
    return s;
}

constexpr char PROGRAM_NAME[] = "quorlix-sup-processor";
constexpr char MSG_IN_BUNDLE[] = "quorlix-msg.app/Contents/MacOS/quorlix-msg";
constexpr char LAUNCHER_IN_BUNDLE[] = "quorlix-launcher.app/Contents/MacOS/quorlix-launcher";
constexpr char CLIENT_PACKAGE[] = "quorlix-client-mac-ppc-000101-000102.sup";
constexpr char SYSTEM_PACKAGE[] = "quorlix-system-mac-ppc-000101-000102.sup";

// The installation at 000101 and the packages to 000102.
class installation {
public:
    installation() : client(root / "client"), system(root / "system"), user(root / "user")
    {
        lay_out();
    }

    // Laid out as the package installs the product: the message program
    // comes later, with the engine, so neither the installed version nor
    // the packages list it.
    struct message_program_unlisted {};
    explicit installation(message_program_unlisted)
        : client(root / "client"), system(root / "system"), user(root / "user"), msg_listed(false)
    {
        lay_out();
    }

    // The same in the given folders; client and system may be one folder.
    installation(std::string client_folder, std::string system_folder, std::string user_folder)
        : client(std::move(client_folder)), system(std::move(system_folder)),
          user(std::move(user_folder))
    {
        lay_out();
    }

    void lay_out()
    {
        for (const std::string& folder : {client, system, user, client + "/updates",
                                          client + "/data", system + "/lib"})
            ::mkdir(folder.c_str(), 0755);
        msg_double::make_folders(client + "/" + MSG_IN_BUNDLE);
        msg_double::install(msg_program());
        mail_double::install(mail_program());
        copy_binary(SUP_PROCESSOR_PROGRAM, client + "/" + PROGRAM_NAME);
        const std::string launcher = launcher_program();
        msg_double::make_folders(launcher);
        // Records its arguments, one a line, once it has been started.
        sup_test::write_text(launcher,
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\"\n"
                             "mv \"$0.tmp\" \"$0.args\"\n");
        ::chmod(launcher.c_str(), 0755);

        sup_test::write_text(client + "/data/a.txt", "client data 101\n");
        sup_test::write_text(client + "/readme.txt", "readme 101\n");
        sup_test::write_text(system + "/sys.bin", "system binary 101\n");
        sup_test::write_text(system + "/lib/x.so", "library\n");

        write_bytes(client + "/quorlix-system.ver", system_version_file(101, "system binary 101\n"));
        write_bytes(client + "/quorlix-client.ver",
                    client_version_file(101, {{"data/a.txt", "client data 101\n"},
                                              {"readme.txt", "readme 101\n"}}, msg_listed));
        write_bytes(client + "/updates/" + CLIENT_PACKAGE,
                    signed_package(client_package(102, {}, msg_listed)));
        write_bytes(client + "/updates/" + SYSTEM_PACKAGE, signed_package(system_package()));
    }

    std::string msg_program() const { return client + "/" + MSG_IN_BUNDLE; }
    std::string mail_program() const { return client + "/quorlix-mail"; }
    std::string launcher_program() const { return client + "/" + LAUNCHER_IN_BUNDLE; }
    std::string log() const { return sup_test::read_text(user + "/quorlix-sup.log"); }

    // The system component: sys.bin with its digest, lib and lib/x.so.
    static bytes system_version_file(std::uint32_t version, const std::string& sys_bin)
    {
        return document(version, version,
                        {{KEEP_VERIFIED, "sys.bin", FILE_KIND, {}, double_sha256(text(sys_bin))},
                         {KEEP, "lib", FOLDER_KIND, {}, {}},
                         {KEEP, "lib/x.so", FILE_KIND, {}, {}}});
    }

    // The programs every client version keeps: the message program in its
    // bundle, the launcher in its bundle (as the installed product lists
    // it) and the processor itself.
    static std::vector<token> kept_programs(bool msg_listed = true)
    {
        std::vector<token> out;
        if (msg_listed)
            out = {{KEEP, "quorlix-msg.app", FOLDER_KIND, {}, {}},
                   {KEEP, "quorlix-msg.app/Contents", FOLDER_KIND, {}, {}},
                   {KEEP, "quorlix-msg.app/Contents/MacOS", FOLDER_KIND, {}, {}},
                   {KEEP, MSG_IN_BUNDLE, FILE_KIND, {}, {}}};
        const std::vector<token> programs = {
            {KEEP, "quorlix-launcher.app", FOLDER_KIND, {}, {}},
            {KEEP, "quorlix-launcher.app/Contents", FOLDER_KIND, {}, {}},
            {KEEP, "quorlix-launcher.app/Contents/MacOS", FOLDER_KIND, {}, {}},
            {KEEP, LAUNCHER_IN_BUNDLE, FILE_KIND, {}, {}},
            {KEEP, PROGRAM_NAME, FILE_KIND, {}, {}}};
        out.insert(out.end(), programs.begin(), programs.end());
        return out;
    }

    // The client component: the message program, the processor itself, the
    // system version file, the data folder and the given files with digests.
    static bytes client_version_file(std::uint32_t version,
                                     const std::vector<std::pair<std::string, std::string>>& files,
                                     bool msg_listed = true)
    {
        std::vector<token> tokens = kept_programs(msg_listed);
        tokens.push_back({KEEP, "quorlix-system.ver", FILE_KIND, {}, {}});
        tokens.push_back({KEEP, "data", FOLDER_KIND, {}, {}});
        for (const auto& f : files)
            tokens.push_back({KEEP_VERIFIED, f.first, FILE_KIND, {}, double_sha256(text(f.second))});
        return document(version, version, tokens);
    }

    // 000101 -> 000102: data/a.txt changes, readme.txt goes, new.txt (and
    // each of `added`) comes, both version files are replaced.
    static bytes client_package(std::uint32_t new_version = 102,
                                const std::vector<std::pair<std::string, std::string>>& added = {},
                                bool msg_listed = true)
    {
        std::vector<std::pair<std::string, std::string>> files = {
            {"data/a.txt", "client data 102\n"}, {"new.txt", "new in 102\n"}};
        files.insert(files.end(), added.begin(), added.end());
        std::vector<token> tokens = kept_programs(msg_listed);
        const std::vector<token> changes = {
            {KEEP, "data", FOLDER_KIND, {}, {}},
            {REMOVE_FILE, "data/a.txt", FILE_KIND, {}, {}},
            {NEW_FILE, "data/a.txt", FILE_KIND, text(files[0].second), {}},
            {REMOVE_FILE, "readme.txt", FILE_KIND, {}, {}},
            {NEW_FILE, "new.txt", FILE_KIND, text(files[1].second), {}}};
        tokens.insert(tokens.end(), changes.begin(), changes.end());
        for (const auto& f : added)
            tokens.push_back({NEW_FILE, f.first, FILE_KIND, text(f.second), {}});
        const std::vector<token> version_files = {
            {REMOVE_FILE, "quorlix-client.ver", FILE_KIND, {}, {}},
            {NEW_FILE, "quorlix-client.ver", FILE_KIND,
             client_version_file(new_version, files, msg_listed), {}},
            {REMOVE_FILE, "quorlix-system.ver", FILE_KIND, {}, {}},
            {NEW_FILE, "quorlix-system.ver", FILE_KIND,
             system_version_file(new_version, "system binary 102\n"), {}}};
        tokens.insert(tokens.end(), version_files.begin(), version_files.end());
        return document(101, new_version, tokens);
    }

    // 000101 -> 000102: sys.bin changes, the tree's version file is replaced.
    static bytes system_package(std::uint32_t new_version = 102)
    {
        return document(
            101, new_version,
            {{REMOVE_FILE, "sys.bin", FILE_KIND, {}, {}},
             {NEW_FILE, "sys.bin", FILE_KIND, text("system binary 102\n"), {}},
             {KEEP, "lib", FOLDER_KIND, {}, {}},
             {KEEP, "lib/x.so", FILE_KIND, {}, {}},
             {REMOVE_FILE, "quorlix-system.ver", FILE_KIND, {}, {}},
             {NEW_FILE, "quorlix-system.ver", FILE_KIND,
              system_version_file(new_version, "system binary 102\n"), {}}});
    }

    // The processor's command line for this installation.
    std::vector<std::string> arguments(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> a = {"--client-folder", client, "--user-folder", user,
                                      "--system-folder", system, "--uid", std::to_string(::getuid()),
                                      "--gid", std::to_string(::getgid())};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // Waits until the launcher has recorded its arguments; empty when it was
    // not started within the time.
    std::string wait_for_launcher(std::chrono::seconds timeout = std::chrono::seconds(30)) const
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        const std::string record = launcher_program() + ".args";
        while (!sup_test::exists(record) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return sup_test::read_text(record);
    }

    sup_test::temp_dir root;
    const std::string client;
    const std::string system;
    const std::string user;
    const bool msg_listed = true;
};

} // namespace staged_install

#endif
