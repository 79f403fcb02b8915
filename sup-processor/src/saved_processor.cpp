// Handing a recovery to the processor saved with its backup; see the header.
#include <supprocessor/saved_processor.h>

#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>

#include <swupdate/unique_fd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace {

using sw_update::unique_fd;

// The saved copy carries the name of the installed processor.
constexpr char PROCESSOR_PROGRAM[] = "quorlix-sup-processor";

// Root's, and no one else may change it: what a user could replace or
// rename must not be run with root's rights.
bool roots_alone(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens name below folder without following a link; empty with why set
// when it is missing, not of the expected type, or not roots_alone.
unique_fd open_checked(int folder, const std::string& name, bool directory, std::string& why)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
    unique_fd fd(folder < 0 ? ::open(name.c_str(), flags) : ::openat(folder, name.c_str(), flags));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        why = name + ": " + std::strerror(errno);
        return unique_fd();
    }
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        why = name + ": not a " + (directory ? "folder" : "regular file");
        return unique_fd();
    }
    if (!roots_alone(st)) {
        why = name + ": not root's alone (owner " + std::to_string(st.st_uid) + ", mode " +
              std::to_string(st.st_mode & 07777) + ")";
        return unique_fd();
    }
    return fd;
}

bool is_version_text(const std::string& text)
{
    return text.size() >= 6 && text.size() <= 10 &&
           text.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

std::vector<std::string> recovery_arguments(const sup_settings& settings)
{
    return {"--client-folder", settings.client_folder, "--user-folder", settings.user_folder,
            "--system-folder", settings.system_folder, "--uid",        settings.uid_text,
            "--gid",           settings.gid_text,      "--recover"};
}

void hand_over_to_saved_processor(const sup_settings& settings, const std::string& version,
                                  const char* prefix)
{
    // Without root the launcher could have started the copy itself; this
    // run restores with its own code then.
    if (::geteuid() != 0 || !is_version_text(version))
        return;
    std::string why;
    const unique_fd client = open_checked(-1, settings.client_folder, true, why);
    unique_fd at;
    if (client) {
        const unique_fd backup = open_checked(client.get(), BACKUP_FOLDER, true, why);
        const unique_fd saved_client =
            backup ? open_checked(backup.get(), "client", true, why) : unique_fd();
        const unique_fd saved_version =
            saved_client ? open_checked(saved_client.get(), version, true, why) : unique_fd();
        if (saved_version)
            at = open_checked(saved_version.get(), PROCESSOR_PROGRAM, false, why);
    }
    if (!at) {
        log_printf("%s no saved processor of version %s to restore with (%s); restoring with this "
                   "one\n",
                   prefix, version.c_str(), why.c_str());
        return;
    }
    struct stat saved;
    struct stat self;
    if (::fstat(at.get(), &saved) == 0 && ::stat("/proc/self/exe", &self) == 0 &&
        saved.st_dev == self.st_dev && saved.st_ino == self.st_ino)
        return;  // this run is the saved copy

    const std::string path = settings.client_folder + "/" + BACKUP_FOLDER + "/client/" + version +
                             "/" + PROCESSOR_PROGRAM;
    std::vector<std::string> words = {path};
    for (const std::string& a : recovery_arguments(settings))
        words.push_back(a);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // The caller's environment, as the launcher would have handed it: the
    // copy keeps it aside for the pop-ups it shows the caller.
    std::vector<std::string> environment = settings.session.environment;
    std::vector<char*> envp;
    if (settings.session.raised) {
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    log_printf("%s handing the restore to the processor saved with version %s: '%s'\n", prefix,
               version.c_str(), path.c_str());
    flush_log();
    ::fexecve(at.get(), argv.data(), settings.session.raised ? envp.data() : environ);
    log_printf("%s the saved processor could not be started (%s); restoring with this one\n",
               prefix, std::strerror(errno));
    flush_log();
}
