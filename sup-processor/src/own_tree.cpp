// Links planted in the processor's own folders.
#include <supprocessor/own_tree.h>

#include <supprocessor/sup_log.h>
#include <supprocessor/sup_settings.h>

#include <platformfiles/files.h>
#include <platformprocess/folder.h>
#include <swupdate/durable.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// What could be read of the folder; nothing when it cannot be listed.
std::vector<std::string> entries_of(int folder)
{
    return platformprocess::list_folder(folder).names;
}

// Looks at the entry name of folder (path for the log): removes it when it
// is a link, walks into it when it is a real folder.
void clear_entry(int folder, const std::string& name, const std::string& path, const char* prefix)
{
    struct stat st;
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (S_ISLNK(st.st_mode)) {
        if (::unlinkat(folder, name.c_str(), 0) == 0) {
            sw_update::note_change(sw_update::durability_event::removed, path);
            log_printf("%s '%s' is a symbolic link; removed.\n", prefix, path.c_str());
        } else {
            log_printf("%s '%s' is a symbolic link and could not be removed: %s\n", prefix,
                       path.c_str(), std::strerror(errno));
        }
        return;
    }
    if (!S_ISDIR(st.st_mode))
        return;
    // Opened without following: what was swapped for a link since it was
    // looked at is left for the next walk.
    const platformfiles::open_result inner =
        platformfiles::open_beneath(folder, name, {platformfiles::open_rules::folder});
    if (!inner)
        return;
    for (const std::string& child : entries_of(inner.fd.get()))
        clear_entry(inner.fd.get(), child, path + "/" + child, prefix);
}

} // namespace

void remove_planted_links(const std::string& client_folder, const char* prefix)
{
    // The installation folder is where its path leads (the launcher names
    // it); from there on nothing is followed.
    const platformfiles::open_result client =
        platformfiles::open_path(client_folder, {platformfiles::open_rules::folder});
    if (!client)
        return;
    for (const char* name : {UPDATES_FOLDER, BACKUP_FOLDER, TMP_FOLDER})
        clear_entry(client.fd.get(), name, client_folder + "/" + name, prefix);
}
