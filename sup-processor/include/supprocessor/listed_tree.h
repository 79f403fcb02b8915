// The trees a version file lists: reading its entries, and copying what it
// lists from one tree into another. Both the staging of a component and the
// switch-over between versions work on such trees.
//
// All work is done under folder descriptors opened without following links,
// so a link planted in a tree is replaced, never followed.
#ifndef SUPPROCESSOR_LISTED_TREE_H
#define SUPPROCESSOR_LISTED_TREE_H

#include <swupdate/byte_vector.h>

#include <string>
#include <vector>

// Suffix of the temporary name under which a file is written beside its place.
constexpr char PART_SUFFIX[] = ".sup-part";

// One entry listed by a version file.
struct version_entry {
    std::string path;
    bool folder;
};

// The entries of a version file, in its order; raises 401 for bytes that do
// not decode or a path that could leave the tree, 409 for an operation a
// version file does not hold.
std::vector<version_entry> version_entries(const sw_update::byte_vector& version_file);

// One side of a switch: a client tree and a system tree with the version
// files that list them (the system list is the one the client tree carries).
struct installed_version {
    std::string client_tree;
    std::string system_tree;
    sw_update::byte_vector client_list;
    sw_update::byte_vector system_list;
};

// Copies every entry the version file lists from source into target, each
// file through a temporary name beside its place, keeping owner, group and
// mode (set-id bits included); links are never followed on either side.
// Everything copied is on the disk when it returns.
void copy_listed(const std::string& source, const std::string& target,
                 const sw_update::byte_vector& version_file);

// Reads a whole file through the file tools.
sw_update::byte_vector read_whole_file(const std::string& path);

// True when name is a relative path without empty, "." or ".." components,
// so that folder + "/" + name stays inside folder.
bool stays_inside(const std::string& name);

#endif
