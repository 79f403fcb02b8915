// Rule sets the firewall tests share.
#pragma once

#include <platformfirewall/firewall.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace platformfirewall {

constexpr std::uint32_t kEngine = 0x7f000001;

// An instance's rule set: its connection rule, runs of mail ports and an
// engine port.
inline std::vector<divert_rule> instance_rules(std::uint32_t uid, std::uint16_t queue, std::vector<std::uint16_t> ports) {
  std::vector<divert_rule> rules{connection_rule(7, uid, queue)};
  for (const divert_rule& r : opening_rules(7, uid, queue, std::move(ports))) rules.push_back(r);
  rules.push_back(engine_rule(7, uid, queue, kEngine, 2525));
  return rules;
}

}  // namespace platformfirewall
