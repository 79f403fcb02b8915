// Path confinement for the processor's passes. Package paths are checked
// for their text once when the document is loaded; symbolic links can only
// be judged against the tree at hand, so every pass checks them again before
// it touches an entry.
#include "processor/tree_paths.h"

#include <swupdate/exception.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace sw_update {
namespace internal {

namespace {

bool resolve(const std::string& path, std::string& resolved)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
        return false;
    resolved = real.get();
    return true;
}

bool is_within(const std::string& resolved, const std::string& root)
{
    if (resolved == root)
        return true;
    if (root == "/")
        return true;
    return resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
           resolved[root.size()] == '/';
}

}  // namespace

bool is_plain_relative_path(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return false;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? end : end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string::npos)
            return true;
        start = end + 1;
    }
}

void require_inside_tree(const std::string& root, const std::string& relative,
                         std::unordered_set<std::string>* checked_folders)
{
    // The root's own resolved path is only needed when a link turns up,
    // which in a sound tree never happens: it is not worked out before.
    std::string real_root;
    bool root_resolved = false;
    std::string current = root;
    std::string::size_type start = 0;
    while (start <= relative.size()) {
        std::string::size_type end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        current += "/" + relative.substr(start, end - start);
        const bool last = end == relative.size();
        start = end + 1;
        if (!last && checked_folders && checked_folders->count(current))
            continue;

        struct stat st;
        if (::lstat(current.c_str(), &st) != 0)
            return;
        if (!S_ISLNK(st.st_mode)) {
            if (!last && checked_folders && S_ISDIR(st.st_mode))
                checked_folders->insert(current);
            continue;
        }
        if (!root_resolved) {
            if (!resolve(root, real_root))
                return;
            root_resolved = true;
        }
        std::string target;
        if (!resolve(current, target) || !is_within(target, real_root))
            SW_UPDATE_RAISE(error_not_allowed_here, 0, current);
    }
}

}  // namespace internal
}  // namespace sw_update
