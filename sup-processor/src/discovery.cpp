// Package discovery: from the files in C/updates to two verified chains of
// client and system packages that end at the same version.
#include <supprocessor/discovery.h>

#include <supprocessor/package_names.h>
#include <supprocessor/signatures.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>

#include <swupdate/exception.h>
#include <swupdate/file_tools.h>
#include <swupdate/unique_fd.h>

#include <platformprocess/folder.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

// The entries of C/updates as they are (nothing below them is listed, no
// link is followed); raises what the file tools' listing would.
std::vector<std::string> entries_of(sw_update::file_tools& tools, const std::string& updates)
{
    if (!tools.is_directory(updates))
        SW_UPDATE_THROW(sw_update::error_not_directory, 0);
    const sw_update::unique_fd folder(
        ::open(updates.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A folder that did not open is listed as a bad descriptor, which the
    // listing reports as not opened.
    platformprocess::folder_listing listing = platformprocess::list_folder(folder.get());
    if (!listing.opened)
        SW_UPDATE_THROW(sw_update::error_opendir_failed, listing.error);
    if (listing.error != 0)
        SW_UPDATE_THROW(sw_update::error_readdir_failed, listing.error);
    return std::move(listing.names);
}

// Keeps the entries that are regular files with a package name. Anything
// else (a folder, a FIFO, a device, a link, a file of another name) is
// removed as itself, a folder with what it holds but without following a
// link inside; it is logged, and its failure to go stops nothing.
std::vector<std::string> package_files(sw_update::file_tools& tools, const std::string& updates,
                                       const std::vector<std::string>& entries,
                                       const char* prefix)
{
    std::vector<std::string> kept;
    for (const std::string& name : entries) {
        const std::string path = updates + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode) && sup_package_name(name).is_valid()) {
            kept.push_back(name);
            continue;
        }
        log_printf("%s '%s' is not an update package; removed.\n", prefix, path.c_str());
        try {
            tools.remove_tree(path, 1);
        } catch (...) {
            log_caught_exception(prefix);
        }
    }
    return kept;
}

// Why a set of packages cannot be staged; each is logged before the removal.
const char* chain_error(const std::vector<std::string>& client,
                        const std::vector<std::string>& system)
{
    if (client.empty() || client.size() != system.size())
        return "%s error system/client nr. sup files inequal\n";
    if (check_sup_chain(client) == 0 || check_sup_chain(system) == 0)
        return "%s error system/client chains check failed\n";
    if (package_name_field(client.back(), FIELD_TO_VERSION) !=
        package_name_field(system.back(), FIELD_TO_VERSION))
        return "%s error system/client chains had different endings.\n";
    return nullptr;
}

// The packages of the client and of the system, each in the order of
// `names`.
void split_by_component(const std::vector<std::string>& names, std::vector<std::string>& client,
                        std::vector<std::string>& system)
{
    for (const std::string& name : names) {
        const std::string component = package_name_field(name, FIELD_COMPONENT);
        if (component == "system")
            system.push_back(name);
        else if (component == "client")
            client.push_back(name);
    }
}

} // namespace

bool search_client_sys_updates(sup_settings& settings)
{
    const char* prefix = PREFIX_SEARCH_CLIENT_SYS_UPDATES;
    try {
        sw_update::file_tools tools;
        log_in_progress(prefix);
        const std::string updates = settings.client_folder + "/" + UPDATES_FOLDER;

        const std::vector<std::string> entries = entries_of(tools, updates);
        log_printf("%s found %d files in %s folder \n", prefix, static_cast<int>(entries.size()),
                   updates.c_str());
        if (entries.empty()) {
            log_printf("%s  no SUPs available\n", prefix);
            return false;
        }
        std::vector<std::string> kept = package_files(tools, updates, entries, prefix);
        if (kept.empty()) {
            log_printf("%s  no SUPs available\n", prefix);
            return false;
        }

        log_printf("%s filter sup files ... in progres ...\n", prefix);
        filter_packages(kept, updates, settings.client_version);
        log_printf("%s filter sup files done.\n", prefix);
        log_printf("%s %d sup valid files remaning.\n", prefix, static_cast<int>(kept.size()));
        if (kept.empty()) {
            log_printf("%s  no SUPs available\n", prefix);
            return false;
        }
        sort_package_names(kept);

        std::vector<std::string> client;
        std::vector<std::string> system;
        split_by_component(kept, client, system);

        if (const char* error = chain_error(client, system)) {
            log_printf(error, prefix);
            for (const std::string& name : kept)
                tools.remove_file(updates + "/" + name);
            return false;
        }

        settings.client_packages = client;
        settings.system_packages = system;

        if (!check_sup_signatures(settings)) {
            log_printf("%s error checking sup signatures \n", prefix);
            return false;
        }
        log_printf("%s Valid SUP files were detected: \n", prefix);
        return true;
    } catch (...) {
        log_caught_exception(prefix);
    }
    return false;
}
