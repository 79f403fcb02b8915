// Listing a folder that is already open.
//
// The folder is named by a descriptor, never by a path, so that what is
// listed is the folder the caller opened (and checked), not whatever a
// link planted under its name leads to later. The caller's descriptor is
// not closed: the listing reads a copy of it from the first entry.
#pragma once

#include <string>
#include <vector>

namespace platformprocess {

struct folder_listing {
  // The entries' names, "." and ".." left out, in the order the system gives
  // them (nothing is sorted). Entries read before a failure are kept.
  std::vector<std::string> names;
  // False when the folder could not be read at all (not a folder, no right
  // to read it, no descriptor left); names is then empty.
  bool opened = false;
  // The errno of the failure, to open or in the middle of the listing; 0
  // when every entry was read.
  int error = 0;
  bool complete() const { return opened && error == 0; }
};

// Lists the folder open on `folder` (a descriptor opened with O_RDONLY and
// O_DIRECTORY). The descriptor stays open; its read position is the
// listing's (the *at calls do not use it).
folder_listing list_folder(int folder);

}  // namespace platformprocess
