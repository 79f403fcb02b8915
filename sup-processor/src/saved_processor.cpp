// Handing a recovery to the processor saved with its backup; see the header.
#include <supprocessor/saved_processor.h>

#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>

#include <platformfiles/files.h>
#include <platformprocess/process.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace {

using platformprocess::unique_fd;

// The saved copy carries the name of the installed processor.
constexpr char PROCESSOR_PROGRAM[] = "quorlix-sup-processor";

// Root's, and no one else may change it: what a user could replace or
// rename must not be run with root's rights.
platformfiles::open_rules roots_alone(platformfiles::open_rules::kind_t kind)
{
    return {kind, uid_t{0}, true};
}

// The last name of a relative path: the entry an opening beneath stopped at.
std::string last_name(const std::string& relative)
{
    const std::string::size_type slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

// Why an opening of a `kind` was refused, named by `entry` (in the words the
// log has always used).
std::string refusal(const platformfiles::file_failure& failure,
                    platformfiles::open_rules::kind_t kind, const std::string& entry)
{
    using platformfiles::file_failure;
    switch (failure.step) {
    case file_failure::open:
        return entry + ": " + std::strerror(failure.error);
    case file_failure::kind:
        return entry + ": not a " +
               (kind == platformfiles::open_rules::folder ? "folder" : "regular file");
    case file_failure::owner:
        return entry + ": not root's alone (owner " + std::to_string(failure.found_owner) + ")";
    case file_failure::writable: {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(failure.found_mode));
        return entry + ": not root's alone (mode " + mode + ")";
    }
    default:
        return failure.describe();
    }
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
    using platformfiles::open_rules;
    const std::string saved_folder = std::string(BACKUP_FOLDER) + "/client/" + version;
    std::string why;
    unique_fd at;
    // One descriptor at a time, each checked before the next is opened
    // beneath it: the installation folder (not through a link in its place),
    // its backup of the version, and the copy there.
    platformfiles::open_result client =
        platformfiles::open_path(settings.client_folder, roots_alone(open_rules::folder), false);
    platformfiles::open_result saved =
        client ? platformfiles::open_beneath(client.fd.get(), saved_folder,
                                             roots_alone(open_rules::folder))
               : platformfiles::open_result{};
    platformfiles::open_result program =
        saved ? platformfiles::open_beneath(saved.fd.get(), PROCESSOR_PROGRAM,
                                            roots_alone(open_rules::file))
              : platformfiles::open_result{};
    if (!client)
        why = refusal(client.failure, open_rules::folder, settings.client_folder);
    else if (!saved)
        why = refusal(saved.failure, open_rules::folder, last_name(saved.failure.name));
    else if (!program)
        why = refusal(program.failure, open_rules::file, PROCESSOR_PROGRAM);
    else
        at = std::move(program.fd);
    if (!at) {
        log_printf("%s no saved processor of version %s to restore with (%s); restoring with this "
                   "one\n",
                   prefix, version.c_str(), why.c_str());
        return;
    }
    struct stat saved_copy;
    struct stat self;
    if (::fstat(at.get(), &saved_copy) == 0 && ::stat("/proc/self/exe", &self) == 0 &&
        saved_copy.st_dev == self.st_dev && saved_copy.st_ino == self.st_ino)
        return;  // this run is the saved copy

    const std::string path = settings.client_folder + "/" + saved_folder + "/" + PROCESSOR_PROGRAM;
    // The caller's environment, as the launcher would have handed it: the
    // copy keeps it aside for the pop-ups it shows the caller.
    std::optional<std::vector<std::string>> environment;
    if (settings.session.raised)
        environment = settings.session.environment;
    log_printf("%s handing the restore to the processor saved with version %s: '%s'\n", prefix,
               version.c_str(), path.c_str());
    flush_log();
    try {
        platformprocess::replace_process(at.get(), path, recovery_arguments(settings), environment);
    } catch (const platformprocess::process_error& e) {
        log_printf("%s the saved processor could not be started (%s); restoring with this one\n",
                   prefix, e.what());
        flush_log();
    }
}
