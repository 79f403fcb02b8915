// What stands in the installation beside a version; see the header.
#include <supprocessor/unlisted_entries.h>

#include "tree_steps.h"

#include <supprocessor/installation_lock.h>
#include <supprocessor/sup_settings.h>
#include <supprocessor/update_attempts.h>

#include <platformprocess/folder.h>
#include <swupdate/update_journal.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>

using namespace tree_steps;

namespace {

// The update processor's own entries at the top of the client folder.
const char* const PROCESSOR_OWN[] = {UPDATES_FOLDER, FAILED_UPDATES_FOLDER, BACKUP_FOLDER,
                                     TMP_FOLDER,     LOCK_FILE,             sw_update::journal_file,
                                     ATTEMPTS_FILE};
// What the mail engine's installer puts at the top of the client folder.
const char* const ENGINE_PIECES[] = {MAIL_PROGRAM, "quorlix-msg.app", CTL_PROGRAM,
                                     "quorlix-controller.app"};

// One of the processor's own entries, or a name made beside one of them
// (its journal's mark, a temporary).
bool processor_own(const std::string& name)
{
    for (const char* own : PROCESSOR_OWN) {
        const std::string base = own;
        if (name == base || name.compare(0, base.size() + 1, base + ".") == 0)
            return true;
    }
    return false;
}

bool engine_piece(const std::string& name)
{
    return std::find(std::begin(ENGINE_PIECES), std::end(ENGINE_PIECES), name) !=
           std::end(ENGINE_PIECES);
}

// Whether `paths` holds name or anything below it.
bool lists_any_of(const std::set<std::string>& paths, const std::string& name)
{
    const auto at = paths.lower_bound(name);
    return at != paths.end() && (*at == name || at->compare(0, name.size() + 1, name + "/") == 0);
}

// The paths of a list, with the folders above each of them.
void add_listed(const std::vector<version_entry>& entries, std::set<std::string>& out)
{
    for (const version_entry& entry : entries) {
        for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
             slash = entry.path.find('/', slash + 1))
            out.insert(entry.path.substr(0, slash));
        out.insert(entry.path);
    }
}

// What may stand below one component folder, and the exceptions at its
// top when it is the client folder.
struct folder_rules {
    std::set<std::string> listed;
    bool client = false;
    std::set<std::string> newer;  // what the version being put in place lists
};

// The first entry below the folder open on `folder` (relative path `rel`,
// empty for the top) that the rules do not allow; empty when none.
std::string first_unlisted_below(int folder, const std::string& rel, const folder_rules& rules)
{
    platformprocess::folder_listing listing = platformprocess::list_folder(folder);
    if (!listing.complete()) {
        errno = listing.error;
        fail(sw_update::error_readdir_failed);
    }
    std::sort(listing.names.begin(), listing.names.end());
    for (const std::string& name : listing.names) {
        const std::string path = rel.empty() ? name : rel + "/" + name;
        const bool top = rel.empty();
        if (top && rules.client && processor_own(name))
            continue;
        if (rules.listed.count(path) == 0) {
            if (top && rules.client && engine_piece(name) && !lists_any_of(rules.newer, name))
                continue;
            return path;
        }
        struct stat st;
        if (!entry_stat(folder, name, st) || !S_ISDIR(st.st_mode))
            continue;
        const unique_fd inner = open_folder_at(folder, name.c_str());
        const std::string found = first_unlisted_below(inner.get(), path, rules);
        if (!found.empty())
            return found;
    }
    return std::string();
}

std::string first_unlisted_in(const std::string& root, const folder_rules& rules)
{
    const unique_fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        fail(sw_update::error_opendir_failed);
    const std::string found = first_unlisted_below(folder.get(), std::string(), rules);
    return found.empty() ? found : root + "/" + found;
}

} // namespace

std::string first_unlisted_entry(const std::string& client, const std::string& system,
                                 const installed_version& version, const installed_version& newer)
{
    folder_rules client_rules;
    folder_rules system_rules;
    client_rules.client = true;
    client_rules.listed = {CLIENT_VERSION_FILE, SYSTEM_VERSION_FILE};
    add_listed(version_entries(version.client_list), client_rules.listed);
    add_listed(version_entries(version.system_list), system_rules.listed);
    add_listed(version_entries(newer.client_list), client_rules.newer);
    if (client == system) {
        client_rules.listed.insert(system_rules.listed.begin(), system_rules.listed.end());
        add_listed(version_entries(newer.system_list), client_rules.newer);
    }
    const std::string found = first_unlisted_in(client, client_rules);
    if (!found.empty() || client == system)
        return found;
    return first_unlisted_in(system, system_rules);
}
