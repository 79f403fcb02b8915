// Durable replacements with the run's fault points; see the header.
#include "observed_replace.h"

#include <supprocessor/fault_points.h>

#include <swupdate/durable.h>
#include <swupdate/exception.h>

namespace tree_steps {

namespace {

using platformfiles::replace_call;
using platformfiles::replace_step;
using sw_update::durability_event;

// The error a failure of `call` has always raised.
sw_update::error_code error_of(replace_call call)
{
    switch (call) {
    case replace_call::remove_stale: return sw_update::error_unlink_failed;
    case replace_call::create: return sw_update::error_open_failed;
    case replace_call::write:
    case replace_call::close: return sw_update::error_write_failed;
    case replace_call::owner: return sw_update::error_chown_failed;
    case replace_call::mode: return sw_update::error_chmod_failed;
    case replace_call::sync:
    case replace_call::sync_first:
    case replace_call::sync_folder: return sw_update::error_sync_failed;
    case replace_call::place: return sw_update::error_rename_failed;
    }
    return sw_update::error_write_failed;
}

void note_synced(const std::vector<std::string>& paths)
{
    for (const std::string& path : paths)
        sw_update::note_change(durability_event::synced, path);
}

// Installs two hooks on options and then runs replace, so the hooks capture `last` and `how` by
// reference and are only valid while replace runs; a reported failure is turned into a raised
// error.
template <typename Replace>
void replace_with(platformfiles::replace_options& options, const observed_replace& how,
                  Replace&& replace)
{
    // Starts at create, so a failure before any call is announced is raised as an open failure on
    // the temporary path.
    replace_call last = replace_call::create;
    options.before = [&](replace_call call, const std::string&) {
        last = call;
        // before_place runs just ahead of the rename that puts the file in place, before any fault
        // point for that call.
        if (call == replace_call::place && how.before_place)
            how.before_place();
        // A fault point fires only for the calls listed in how.fault_points.
        if (how.fault_points.count(call) != 0)
            fault_point();
    };
    // Each step the replacement reports is recorded as a durability event, on the temporary path
    // or on the path lists given in how.
    options.seen = [&](replace_step step, const std::string&) {
        switch (step) {
        case replace_step::created:
            sw_update::note_change(durability_event::created, how.temporary_path);
            break;
        case replace_step::written:
            sw_update::note_change(durability_event::wrote, how.temporary_path);
            break;
        case replace_step::synced:
            sw_update::note_change(durability_event::synced, how.temporary_path);
            break;
        case replace_step::first_synced: note_synced(how.synced_first); break;
        case replace_step::placed:
            sw_update::note_change(durability_event::renamed, how.temporary_path, how.path);
            break;
        case replace_step::folder_synced: note_synced(how.synced_after); break;
        }
    };
    const platformfiles::file_failure failure = replace();
    if (failure.failed()) {
        // This relies on the enum order: calls before sync_first concern the temporary file, later
        // ones the final path. For example, a failed write raises error_write_failed on
        // how.temporary_path, while a failed place raises error_rename_failed on how.path.
        const bool temporary = last < replace_call::sync_first;
        // A failed read of the source wins over the code of the last call.
        const sw_update::error_code code = failure.step == platformfiles::file_failure::read
                                               ? sw_update::error_read_failed
                                               : error_of(last);
        SW_UPDATE_RAISE(code, failure.error, temporary ? how.temporary_path : how.path);
    }
}

} // namespace

void replace_observed(int folder, const std::string& name, const std::string& content,
                      platformfiles::replace_options options, const observed_replace& how)
{
    // options already carries the hooks set by replace_with when replace_file receives it.
    replace_with(options, how, [&] { return platformfiles::replace_file(folder, name, content, options); });
}

void replace_observed_from(int folder, const std::string& name, int source,
                           platformfiles::replace_options options, const observed_replace& how)
{
    replace_with(options, how,
                 [&] { return platformfiles::replace_file_from(folder, name, source, options); });
}

} // namespace tree_steps
