// What building the next version tree writes, told from an update package
// without building it.
//
// A package's size says little about the tree it builds: a kept file is a
// copy of the old one, and a patch of a few bytes may copy its source many
// times over. next_tree_entries follows the package's tokens over the
// entries of an old tree as processor::apply_package does and answers the
// entries of the new tree with the size each file will have, so that the
// room a chain of packages needs can be known before any of it is written.
#ifndef SWUPDATE_TREE_WRITES_H
#define SWUPDATE_TREE_WRITES_H

#include <swupdate/byte_vector.h>
#include <swupdate/exception.h>

#include <cstdint>
#include <map>
#include <string>

namespace sw_update {

struct tree_entry {
    bool folder = false;
    std::uint64_t size = 0;  // a file's bytes; 0 for a folder
    bool operator==(const tree_entry& other) const
    {
        return folder == other.folder && size == other.size;
    }
};

// A component tree: each entry by its path relative to the tree's folder.
typedef std::map<std::string, tree_entry> tree_entries;

struct next_tree {
    tree_entries entries;         // what the package puts in the new tree
    std::uint64_t listing_size = 0;  // the applied-patch listing's bytes
    std::int32_t new_version = 0;
};

// The new tree apply_package builds from an old tree holding old_tree with
// the package's document (the raw deflate stream, without signature block),
// taken over and freed while it is inflated. Where apply_package would
// fail partway, the entries are those it would write had it not failed, so
// the answer is never less than what it writes. Raises as
// processor::load_package for a document that does not load.
next_tree next_tree_entries(byte_vector&& package, const tree_entries& old_tree);

} // namespace sw_update

#endif
