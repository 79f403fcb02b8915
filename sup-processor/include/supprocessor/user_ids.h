// Giving up root for the user the processor works for.
#ifndef SUPPROCESSOR_USER_IDS_H
#define SUPPROCESSOR_USER_IDS_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The whole text as a user or group id: decimal digits only, at most
// 2147483647. Anything else (empty, a sign, blanks, letters) is no id.
std::optional<std::int32_t> parse_id(const std::string& text);

// Takes the user's ids for the rest of the process's life: supplementary
// groups (when running as root: `groups`, or without them the user's from
// the group database), then the group id, then the user id, each checked,
// then a check that root cannot be taken back. Raises sw_update::exception
// 122 (groups or group) or 121 (user, or root still within reach) with the
// errno as sub-code; the process must then not go on with the user's work.
void drop_to_user_ids(std::int32_t uid, std::int32_t gid,
                      const std::optional<std::vector<gid_t>>& groups = std::nullopt);

#endif
