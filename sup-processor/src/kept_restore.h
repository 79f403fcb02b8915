// Putting kept entries back during a switch; see kept_entries.h.
#ifndef SUPPROCESSOR_KEPT_RESTORE_H
#define SUPPROCESSOR_KEPT_RESTORE_H

#include "tree_steps.h"

#include <set>
#include <string>

// Puts back, in their order, the entries kept in `kept` that `from` lists
// and `to` does not (the ones the switch would remove), with what is below
// them, and adds their paths to the kept sets so that nothing removes them.
void restore_kept_entries(const std::string& kept, const std::string& client,
                          const std::string& system, const std::set<std::string>& from_client,
                          const std::set<std::string>& from_system,
                          std::set<std::string>& kept_client, std::set<std::string>& kept_system,
                          tree_steps::pending_syncs& client_syncs,
                          tree_steps::pending_syncs& system_syncs);

#endif
