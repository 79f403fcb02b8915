// A file put in place durably through the file layer, its disk calls in the
// order the processor's crash tests hold: a fault point before each call the
// caller names, and every change and sync reported to the durability
// observer under the paths the rest of the run uses.
#ifndef SUPPROCESSOR_OBSERVED_REPLACE_H
#define SUPPROCESSOR_OBSERVED_REPLACE_H

#include <platformfiles/files.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tree_steps {

struct observed_replace {
    std::string temporary_path;  // the temporary, as the observer knows it
    std::string path;            // the name it is put in place under
    // The folders synced before the rename (options.sync_first, in order)
    // and after it (the file's folder, then the temporary's when another).
    std::vector<std::string> synced_first;
    std::vector<std::string> synced_after;
    // The calls a fault point comes before.
    std::set<platformfiles::replace_call> fault_points;
    // The caller's own work just before the rename and its fault point.
    std::function<void()> before_place;
};

// Replaces `name` in `folder` with `content` (or what `source` holds to its
// end); a failure raises sw_update::exception with the code of the call that
// failed and the path concerned.
void replace_observed(int folder, const std::string& name, const std::string& content,
                      platformfiles::replace_options options, const observed_replace& how);
void replace_observed_from(int folder, const std::string& name, int source,
                           platformfiles::replace_options options, const observed_replace& how);

} // namespace tree_steps

#endif
