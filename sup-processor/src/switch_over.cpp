// Putting one version in place of another; see the header.
#include <supprocessor/switch_over.h>

#include "kept_restore.h"
#include "tree_steps.h"

#include <supprocessor/sup_settings.h>

#include <sys/stat.h>

using namespace tree_steps;

namespace {

// Removes, last entry first, what `older` lists and `kept` does not.
void remove_dropped(const std::string& target, const std::vector<version_entry>& older,
                    const std::set<std::string>& kept, pending_syncs& syncs)
{
    for (std::size_t i = older.size(); i-- > 0;)
        if (kept.count(older[i].path) == 0)
            remove_listed(target, older[i], syncs);
}

// The temporary names an earlier attempt may have left beside the files of
// both versions: they go first, so that a restore on a full disk finds the
// room it needs.
void remove_parts(const std::string& target, const std::vector<version_entry>& newer,
                  const std::vector<version_entry>& older, pending_syncs& syncs)
{
    for (const auto* list : {&newer, &older})
        for (const version_entry& e : *list)
            if (!e.folder)
                remove_part(target, e.path, syncs);
}

// The entries of a version file that may not read: an interrupted earlier
// attempt may have left nothing usable, which only means that nothing is
// known to remove.
std::vector<version_entry> readable_entries(const byte_vector& list)
{
    try {
        return version_entries(list);
    } catch (const sw_update::exception&) {
        return std::vector<version_entry>();
    }
}

// The first entry whose type, owner, group or mode in target differs from
// the same entry in source; empty when none does.
std::string first_difference(const std::string& source, const std::string& target,
                             const std::vector<version_entry>& entries)
{
    for (const version_entry& entry : entries) {
        std::string leaf;
        struct stat want;
        struct stat have;
        const unique_fd from = open_parent(source, entry.path, leaf);
        if (!entry_stat(from.get(), leaf, want))
            return entry.path;
        unique_fd to;
        try {
            to = open_parent(target, entry.path, leaf);
        } catch (const sw_update::exception&) {
            return entry.path;
        }
        if (!entry_stat(to.get(), leaf, have) || (want.st_mode & S_IFMT) != (have.st_mode & S_IFMT) ||
            !same_attributes(want, have))
            return entry.path;
    }
    return std::string();
}

} // namespace

void switch_installation(const std::string& client, const std::string& system,
                         const installed_version& to, const installed_version& from,
                         const std::string& kept)
{
    const std::vector<version_entry> to_client = version_entries(to.client_list);
    const std::vector<version_entry> to_system = version_entries(to.system_list);
    const std::vector<version_entry> from_client = readable_entries(from.client_list);
    const std::vector<version_entry> from_system = readable_entries(from.system_list);

    pending_syncs client_syncs(true);
    pending_syncs system_syncs(true);
    remove_parts(system, to_system, from_system, system_syncs);
    remove_parts(client, to_client, from_client, client_syncs);
    remove_part(client, CLIENT_VERSION_FILE, client_syncs);
    install_component(to.system_tree, system, to_system, std::string(), system_syncs);
    install_component(to.client_tree, client, to_client, CLIENT_VERSION_FILE, client_syncs);

    // Where both components share one folder, neither removes the other's.
    std::set<std::string> kept_client = paths_of(to_client);
    std::set<std::string> kept_system = paths_of(to_system);
    kept_client.insert(CLIENT_VERSION_FILE);
    if (client == system) {
        kept_client.insert(kept_system.begin(), kept_system.end());
        kept_system = kept_client;
    }
    // What was there before the version being left wrote over it comes
    // back in its place rather than going with that version.
    if (!kept.empty()) {
        std::set<std::string> listed_client = paths_of(from_client);
        std::set<std::string> listed_system = paths_of(from_system);
        if (client == system) {
            listed_client.insert(listed_system.begin(), listed_system.end());
            listed_system = listed_client;
        }
        restore_kept_entries(kept, client, system, listed_client, listed_system, kept_client,
                             kept_system, client_syncs, system_syncs);
    }
    remove_dropped(system, from_system, kept_system, system_syncs);
    remove_dropped(client, from_client, kept_client, client_syncs);

    // Every rename and removal so far is on the disk before the client
    // version file says that the installation is the new version.
    system_syncs.sync(system);
    client_syncs.sync(client);
    install_file(to.client_tree, client, CLIENT_VERSION_FILE, client_syncs);
    client_syncs.sync(client);
}

std::string attribute_difference(const std::string& client, const std::string& system,
                                 const installed_version& to)
{
    std::vector<version_entry> client_entries = version_entries(to.client_list);
    client_entries.push_back({CLIENT_VERSION_FILE, false});
    std::string differs = first_difference(to.system_tree, system,
                                           version_entries(to.system_list));
    if (!differs.empty())
        return system + "/" + differs;
    differs = first_difference(to.client_tree, client, client_entries);
    return differs.empty() ? differs : client + "/" + differs;
}
