// Package discovery: from the files in C/updates to two verified chains of
// client and system packages that end at the same version.
#include <supprocessor/discovery.h>

#include <supprocessor/package_names.h>
#include <supprocessor/signatures.h>
#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>

#include <swupdate/file_tools.h>

namespace {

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

} // namespace

bool search_client_sys_updates(sup_settings& settings)
{
    const char* prefix = PREFIX_SEARCH_CLIENT_SYS_UPDATES;
    try {
        sw_update::file_tools tools;
        log_in_progress(prefix);
        const std::string updates = settings.client_folder + "/" + UPDATES_FOLDER;

        std::vector<std::string> kept = tools.list_directory_recursive(updates);
        log_printf("%s found %d files in %s folder \n", prefix, static_cast<int>(kept.size()),
                   updates.c_str());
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
        for (const std::string& name : kept) {
            const std::string component = package_name_field(name, FIELD_COMPONENT);
            if (component == "system")
                system.push_back(name);
            else if (component == "client")
                client.push_back(name);
        }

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
