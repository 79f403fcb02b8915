// Giving up root for the user the processor works for.
#include <supprocessor/user_ids.h>

#include <platformprocess/process.h>
#include <swupdate/exception.h>

#include <cerrno>
#include <limits>

// Accepts one to ten ASCII digits and nothing else, so signs, spaces and trailing text give
// nullopt; "2147483648" sums to 2147483648, above the int32 maximum, and also gives nullopt.
std::optional<std::int32_t> parse_id(const std::string& text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    // Ten digits stay below 10^10, so this 64-bit sum cannot overflow before the range check.
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void drop_to_user_ids(std::int32_t uid, std::int32_t gid,
                      const std::optional<std::vector<gid_t>>& groups)
{
    // Negative ids are refused with EINVAL before any id of the process is changed.
    if (uid < 0 || gid < 0)
        SW_UPDATE_THROW(sw_update::error_setuid_failed, EINVAL);
    platformprocess::identity as;
    as.uid = static_cast<uid_t>(uid);
    as.gid = static_cast<gid_t>(gid);
    as.groups = groups;
    const platformprocess::identity_failure failure = platformprocess::become(as);
    // Failures to set the group list or the gid are reported as setgid errors, and uid or regain
    // failures as setuid errors, each carrying the error number from become.
    switch (failure.step) {
    case platformprocess::identity_failure::none:
        return;
    case platformprocess::identity_failure::groups:
    case platformprocess::identity_failure::gid:
        SW_UPDATE_THROW(sw_update::error_setgid_failed, failure.error);
    case platformprocess::identity_failure::uid:
    case platformprocess::identity_failure::regain:
        SW_UPDATE_THROW(sw_update::error_setuid_failed, failure.error);
    }
}
