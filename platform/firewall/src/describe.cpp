// Canonical text of a divert rule, and the firewall's default single-rule
// removal.
#include <platformfirewall/firewall.h>

#include <iterator>
#include <string>

namespace platformfirewall {

namespace {

std::string quad(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

std::string text(const address_match& m) {
  switch (m.type) {
    case address_match::kind::any: return "any";
    case address_match::kind::me: return "me";
    case address_match::kind::network: break;
  }
  return quad(m.address) + "/" + quad(m.mask);
}

std::string text(const port_match& m) {
  if (m.type == port_match::kind::any || m.ports.empty()) return "";
  std::string out;
  for (std::size_t i = 0; i < m.ports.size(); ++i) {
    if (i > 0) {
      const bool joined_range = m.type == port_match::kind::range && i == 1;
      const bool joined_mask = m.type == port_match::kind::masked && i == 1;
      out += joined_range ? "-" : joined_mask ? ":" : ",";
    }
    out += std::to_string(m.ports[i]);
  }
  return " " + out;
}

}  // namespace

void firewall::delete_rule(const divert_rule& rule) {
  std::vector<divert_rule> same_number;
  for (const divert_rule& r : list_rules())
    if (r.number == rule.number) same_number.push_back(r);
  for (auto r = same_number.rbegin(); r != same_number.rend(); ++r) {
    if (*r == rule) {
      same_number.erase(std::next(r).base());
      delete_rules(rule.number);
      for (const divert_rule& keep : same_number) add_rule(keep);
      return;
    }
  }
}

std::string describe(const divert_rule& r) {
  return std::to_string(r.number) + " divert " + std::to_string(r.divert_port) + " proto " +
         std::to_string(r.protocol) + " from " + text(r.source) + text(r.source_ports) + " to " +
         text(r.destination) + text(r.destination_ports) + " uid " + std::to_string(r.uid);
}

}  // namespace platformfirewall
