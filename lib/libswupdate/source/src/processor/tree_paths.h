// Keeping the paths a package or version file names inside the tree the
// processor works on.
#ifndef SWUPDATE_PROCESSOR_TREE_PATHS_H
#define SWUPDATE_PROCESSOR_TREE_PATHS_H

#include <string>
#include <unordered_set>

namespace sw_update {
namespace internal {

// True for a plain relative path: not empty, no leading "/", no empty, "."
// or ".." component and no zero byte (which would cut the path short at the
// system call).
bool is_plain_relative_path(const std::string& path);

// Raises error_not_allowed_here when root + "/" + relative, or any folder
// on the way to it, is a symbolic link that leads outside root or nowhere.
// Parts that do not exist yet are not checked: they are created under a
// folder that was. A root that cannot be resolved is left to the file
// operations to report.
//
// checked_folders, when given, remembers within one pass the folders on the
// way that were found to be real folders, so that the entries of one folder
// do not look at the same folders again and again.
void require_inside_tree(const std::string& root, const std::string& relative,
                         std::unordered_set<std::string>* checked_folders = nullptr);

}  // namespace internal
}  // namespace sw_update

#endif
