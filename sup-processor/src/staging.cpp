// Staging a component: version-file driven copies and deletions, and the
// package chain that builds each next version tree beside the previous one.
#include <supprocessor/staging.h>

#include <supprocessor/install_checks.h>
#include <supprocessor/package_names.h>
#include <supprocessor/signatures.h>
#include <supprocessor/sup_log.h>

#include <swupdate/byte_vector.h>
#include <swupdate/exception.h>
#include <swupdate/file_tools.h>
#include <swupdate/processor.h>

#include <utility>

namespace {

// Reads the version file whole and loads it into proc.
void load_version_file(sw_update::file_tools& tools, sw_update::processor& proc,
                       const std::string& path)
{
    sw_update::byte_vector bytes;
    tools.read_file(path, bytes, 0);
    proc.load_package(bytes);
}

} // namespace

bool copy_component(const std::string& source, const std::string& target,
                   const std::string& version_folder, const std::string& version_name,
                   const char* prefix)
{
    // The copies of the backup and the staging keep every attribute and
    // never follow a link planted in either tree.
    return run_step(prefix, [&] {
        copy_listed(source, target, read_whole_file(version_folder + "/" + version_name));
        return true;
    });
}

bool delete_component(const std::string& folder, const std::string& version_folder,
                     const std::string& version_name, const char* prefix)
{
    return run_step(prefix, [&] {
        sw_update::file_tools tools;
        sw_update::processor proc;
        load_version_file(tools, proc, version_folder + "/" + version_name);
        proc.delete_files(folder);
        return true;
    });
}

bool process_component(const std::vector<std::string>& packages,
                      const std::string& updates_folder, const std::string& staging_folder,
                      const std::string& start_version, std::string& processed_version,
                      const char* prefix)
{
    log_printf("%s in progress...\n", prefix);
    try {
        sw_update::file_tools tools;
        std::string current_version = start_version;
        std::string current_tree = staging_folder + "/" + start_version;
        for (const std::string& name : packages) {
            log_printf("%s process: %s\n", prefix, name.c_str());
            // Names come from the listing of the updates folder; one that
            // climbs out of it is never read.
            if (!stays_inside(name)) {
                log_printf("%s error:  package name leaves the updates folder.\n", prefix);
                return false;
            }
            sw_update::byte_vector bytes;
            tools.read_file(updates_folder + "/" + name, bytes, 0);
            if (!strip_signature(bytes)) {
                log_printf("%s error:  striping signature.\n", prefix);
                return false;
            }
            sw_update::processor proc;
            // Freed while it is inflated: a large package is not held twice.
            proc.load_package(std::move(bytes));
            // The package's own version, not its file name, names the tree.
            const std::string new_version = format_version(proc.get_new_version());
            // A package must hold the step from the version reached so far,
            // and, where its name says which step it is, that step: the
            // hand-over later trusts the names.
            const std::string old_version = format_version(proc.get_old_version());
            const bool named = package_name_field(name, 0) == "quorlix";
            if (old_version != current_version ||
                (named && (old_version != package_name_field(name, 4) ||
                           new_version != package_name_field(name, 5)))) {
                log_printf("%s error:  package %s holds %s to %s.\n", prefix, name.c_str(),
                           old_version.c_str(), new_version.c_str());
                return false;
            }
            const std::string new_tree = staging_folder + "/" + new_version;
            proc.apply_package(current_tree, new_tree,
                               new_tree + "/patch-applied-client." + new_version);
            current_tree = new_tree;
            current_version = new_version;
        }
        processed_version = current_version;
        log_printf("%s in done. \n", prefix);
        return true;
    } catch (...) {
        log_caught_exception(prefix);
    }
    return false;
}
