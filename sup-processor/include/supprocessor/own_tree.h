// The processor's own folders in the client folder ("updates", "backup",
// "tmp"): no symbolic link is ever followed there.
#ifndef SUPPROCESSOR_OWN_TREE_H
#define SUPPROCESSOR_OWN_TREE_H

#include <string>

// Removes every symbolic link found at C/updates, C/backup, C/tmp or
// anywhere below them, and logs each under prefix ("'<path>' is a symbolic
// link; removed."). Nothing the processor writes there is a link, so one
// found there was planted: followed by a run as root it would choose where
// backups are written, trees removed or packages read. Folders are walked
// by descriptor, never through a link. A link that cannot be removed is
// logged too; never throws.
void remove_planted_links(const std::string& client_folder, const char* prefix);

#endif
