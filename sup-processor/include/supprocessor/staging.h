// Moving one component (client or system) between folders with the update
// library's processor: copying and deleting the files a version file lists,
// and applying a chain of update packages to a staged tree.
//
// Each operation logs under the prefix its caller hands in, catches every
// exception itself and answers whether it succeeded. Nothing done
// before a failure is undone.
#ifndef SUPPROCESSOR_STAGING_H
#define SUPPROCESSOR_STAGING_H

#include <supprocessor/listed_tree.h>

#include <string>
#include <vector>

// Copies every file and folder that version_folder/version_name lists from
// source to target, replacing files that are there.
bool copy_component(const std::string& source, const std::string& target,
                   const std::string& version_folder, const std::string& version_name,
                   const char* prefix);

// Removes from folder the files, and then the empty folders, that
// version_folder/version_name lists.
bool delete_component(const std::string& folder, const std::string& version_folder,
                     const std::string& version_name, const char* prefix);

// Applies the packages (names relative to updates_folder, in order) one after
// the other: the tree staging_folder/start_version becomes
// staging_folder/<new version of each package>. On success processed_version
// receives the last version built (start_version for an empty list); on
// failure it keeps its value. A name that would lead outside updates_folder
// fails without being read.
bool process_component(const std::vector<std::string>& packages,
                      const std::string& updates_folder, const std::string& staging_folder,
                      const std::string& start_version, std::string& processed_version,
                      const char* prefix);

#endif
