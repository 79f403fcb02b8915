// nf_tables read through netlink: one request for a chain's head (does it
// exist, how many references it has), one dump of its rules filtered by
// table and chain in the kernel.
#include "nft_reader.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nf_tables_compat.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/xt_owner.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

namespace platformfirewall::nft {

namespace {

// The attributes of one level, by type: views into the message, which
// outlives them. Types past those nf_tables uses are left out.
class attr_set {
 public:
  attr_set(const char* data, std::size_t length) {
    while (length >= NLA_HDRLEN) {
      nlattr a;
      std::memcpy(&a, data, sizeof a);
      if (a.nla_len < NLA_HDRLEN || a.nla_len > length) break;
      const unsigned type = a.nla_type & NLA_TYPE_MASK;
      if (type < kTypes) {
        values_[type] = std::string_view(data + NLA_HDRLEN, a.nla_len - NLA_HDRLEN);
        present_ |= 1u << type;
      }
      const std::size_t step = std::min<std::size_t>(NLA_ALIGN(a.nla_len), length);
      data += step;
      length -= step;
    }
  }
  explicit attr_set(std::string_view nested) : attr_set(nested.data(), nested.size()) {}

  bool has(int type) const { return type >= 0 && type < kTypes && (present_ & (1u << type)) != 0; }
  // The value, or an empty view where there is none.
  std::string_view operator[](int type) const { return has(type) ? values_[type] : std::string_view(); }

 private:
  static constexpr int kTypes = 32;
  std::array<std::string_view, kTypes> values_{};
  std::uint32_t present_ = 0;
};

// Calls `each` with every element of a nested list, in order.
template <typename F>
void for_each_element(std::string_view nested, F each) {
  const char* data = nested.data();
  std::size_t length = nested.size();
  while (length >= NLA_HDRLEN) {
    nlattr a;
    std::memcpy(&a, data, sizeof a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > length) break;
    each(std::string_view(data + NLA_HDRLEN, a.nla_len - NLA_HDRLEN));
    const std::size_t step = std::min<std::size_t>(NLA_ALIGN(a.nla_len), length);
    data += step;
    length -= step;
  }
}

std::string_view text_of(std::string_view value) { return value.substr(0, value.find('\0')); }

std::uint32_t u32_of(std::string_view value) {
  std::uint32_t v = 0;
  if (value.size() >= sizeof v) std::memcpy(&v, value.data(), sizeof v);
  return ntohl(v);
}

// One netlink conversation with nf_tables, ended by `deadline`.
class connection {
 public:
  connection(int timeout_ms, family of)
      : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms)),
        family_(of == family::ipv6 ? NFPROTO_IPV6 : NFPROTO_IPV4),
        fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER)) {
    if (fd_ < 0) throw firewall_error(std::string("cannot ask nf_tables: ") + std::strerror(errno));
  }
  ~connection() { ::close(fd_); }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Sends a request of `type` with `attrs` (type, text with its end).
  // `each` sees every answer's attributes; false from it ends a dump
  // early. A dump the kernel marks as crossed by a change is asked again
  // whole, after `restart` (which drops what `each` gathered). False when
  // the kernel answers "no such object".
  bool ask(std::uint16_t type, bool dump, const std::vector<std::pair<std::uint16_t, std::string>>& attrs,
           const std::function<bool(const attr_set&)>& each,
           const std::function<void()>& restart = [] {}) {
    for (;;) {
      bool interrupted = false;
      const bool found = ask_once(type, dump, attrs, each, interrupted);
      if (interrupted) {
        restart();
        continue;
      }
      if (after_answer()) after_answer()();
      return found;
    }
  }

  static std::function<void()>& after_answer() {
    static std::function<void()> hook;
    return hook;
  }

 private:
  bool ask_once(std::uint16_t type, bool dump, const std::vector<std::pair<std::uint16_t, std::string>>& attrs,
                const std::function<bool(const attr_set&)>& each, bool& interrupted) {
    std::string message(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)), '\0');
    for (const auto& [attr, value] : attrs) {
      nlattr a{};
      a.nla_type = attr;
      a.nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + value.size() + 1);
      message.append(reinterpret_cast<const char*>(&a), sizeof a);
      message.append(value);
      message.push_back('\0');
      message.append(NLA_ALIGN(a.nla_len) - a.nla_len, '\0');
    }
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(message.size());
    header.nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
    header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : NLM_F_ACK));
    header.nlmsg_seq = ++sequence_;
    std::memcpy(message.data(), &header, sizeof header);
    nfgenmsg family{};
    family.nfgen_family = static_cast<std::uint8_t>(family_);
    family.version = NFNETLINK_V0;
    std::memcpy(message.data() + NLMSG_HDRLEN, &family, sizeof family);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(message.size()))
      throw firewall_error(std::string("cannot ask nf_tables: ") + std::strerror(errno));
    bool wanted = true;
    for (;;) {
      const ssize_t n = receive();
      for (std::size_t at = 0; at + NLMSG_HDRLEN <= static_cast<std::size_t>(n);) {
        nlmsghdr h;
        std::memcpy(&h, buffer_.get() + at, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || at + h.nlmsg_len > static_cast<std::size_t>(n)) break;
        const char* body = buffer_.get() + at + NLMSG_HDRLEN;
        const std::size_t body_length = h.nlmsg_len - NLMSG_HDRLEN;
        at += NLMSG_ALIGN(h.nlmsg_len);
        if (h.nlmsg_seq != sequence_) continue;
        if ((h.nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
        if (h.nlmsg_type == NLMSG_DONE) return true;
        if (h.nlmsg_type == NLMSG_ERROR) {
          nlmsgerr e{};
          std::memcpy(&e, body, std::min(body_length, sizeof e));
          if (e.error == 0) return true;  // the acknowledgement
          if (e.error == -ENOENT) return false;
          if (e.error == -EPERM || e.error == -EACCES)
            throw firewall_no_rights(std::string("nf_tables refused a reading: ") + std::strerror(-e.error));
          throw firewall_error(std::string("nf_tables refused a reading: ") + std::strerror(-e.error));
        }
        if (!wanted || body_length < NLMSG_ALIGN(sizeof(nfgenmsg))) continue;
        wanted = each(attr_set(body + NLMSG_ALIGN(sizeof(nfgenmsg)), body_length - NLMSG_ALIGN(sizeof(nfgenmsg))));
        // A dump no longer wanted: closing the socket ends it.
        if (!wanted && dump) return true;
      }
    }
  }

  ssize_t receive() {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw firewall_timeout("nf_tables did not answer in time");
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw firewall_error(std::string("cannot read from nf_tables: ") + std::strerror(errno));
      if (ready == 0) continue;
      const ssize_t n = ::recv(fd_, buffer_.get(), kBufferSize, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw firewall_error(std::string("cannot read from nf_tables: ") + std::strerror(errno));
      return n;
    }
  }

  std::chrono::steady_clock::time_point deadline_;
  int family_;
  int fd_;
  std::uint32_t sequence_ = 0;
  // Only what the kernel wrote is read: left unfilled, not cleared (a
  // reading opens several connections, each a cleared 64 KiB otherwise).
  static constexpr std::size_t kBufferSize = 1 << 16;
  std::unique_ptr<char[]> buffer_{new char[kBufferSize]};
};

// A rule's comment and whether it is for no user's socket: from the xt
// matches the iptables front end made (or the comment it left in the
// rule's user data). Views into the message.
std::string_view comment_of_rule(const attr_set& rule, bool& ownerless, std::string_view* jump = nullptr) {
  std::string_view comment;
  ownerless = false;
  for_each_element(rule[NFTA_RULE_EXPRESSIONS], [&](std::string_view element) {
    const attr_set expr(element);
    if (!expr.has(NFTA_EXPR_NAME) || !expr.has(NFTA_EXPR_DATA)) return;
    if (jump != nullptr && text_of(expr[NFTA_EXPR_NAME]) == "immediate") {
      // A jump: the verdict the rule ends in names the chain.
      const attr_set immediate(expr[NFTA_EXPR_DATA]);
      const attr_set data(immediate[NFTA_IMMEDIATE_DATA]);
      const attr_set verdict(data[NFTA_DATA_VERDICT]);
      if (verdict.has(NFTA_VERDICT_CHAIN) &&
          static_cast<std::int32_t>(u32_of(verdict[NFTA_VERDICT_CODE])) == NFT_JUMP)
        *jump = text_of(verdict[NFTA_VERDICT_CHAIN]);
      return;
    }
    if (text_of(expr[NFTA_EXPR_NAME]) != "match") return;
    const attr_set match(expr[NFTA_EXPR_DATA]);
    if (!match.has(NFTA_MATCH_NAME) || !match.has(NFTA_MATCH_INFO)) return;
    const std::string_view what = text_of(match[NFTA_MATCH_NAME]), info = match[NFTA_MATCH_INFO];
    if (what == "comment") {
      comment = text_of(info);
    } else if (what == "owner" && info.size() >= sizeof(xt_owner_match_info)) {
      xt_owner_match_info owner;
      std::memcpy(&owner, info.data(), sizeof owner);
      ownerless = (owner.invert & XT_OWNER_UID) != 0 && owner.uid_min == 0 && owner.uid_max == 4294967294u;
    }
  });
  if (comment.empty() && rule.has(NFTA_RULE_USERDATA)) {
    // Type-length-value records; type 0 is the comment.
    const std::string_view u = rule[NFTA_RULE_USERDATA];
    for (std::size_t at = 0; at + 2 <= u.size();) {
      const unsigned type = static_cast<unsigned char>(u[at]), length = static_cast<unsigned char>(u[at + 1]);
      if (at + 2 + length > u.size()) break;
      if (type == 0) comment = text_of(u.substr(at + 2, length));
      at += 2 + length;
    }
  }
  return comment;
}

// The same as words, as an iptables-save line has them, with the chain a
// jump goes to.
std::vector<std::string> rule_words(const attr_set& rule) {
  bool ownerless = false;
  std::string_view jump;
  std::vector<std::string> words = {"-m", "comment", "--comment",
                                    std::string(comment_of_rule(rule, ownerless, &jump))};
  if (ownerless) words.insert(words.end(), {"-m", "owner", "!", "--uid-owner", xt::kNoUsersSocket});
  if (!jump.empty()) words.insert(words.end(), {"-j", std::string(jump)});
  return words;
}

}  // namespace

void read_chains(const std::vector<xt::chain_ref>& chains, xt::listing_t& listing, int timeout_ms, family of,
                 const std::set<std::string>& counted, const std::map<std::string, std::uint32_t>* uses) {
  connection nl(timeout_ms, of);
  for (const xt::chain_ref& c : chains) {
    std::uint32_t use = 0;
    const auto known = uses == nullptr ? std::map<std::string, std::uint32_t>::const_iterator() : uses->find(c.name);
    if (uses != nullptr && known != uses->end()) use = known->second;
    const bool exists = uses != nullptr ? known != uses->end() : nl.ask(NFT_MSG_GETCHAIN, false, {{NFTA_CHAIN_TABLE, c.table}, {NFTA_CHAIN_NAME, c.name}},
                               [&](const attr_set& chain) {
                                 if (chain.has(NFTA_CHAIN_USE)) use = u32_of(chain[NFTA_CHAIN_USE]);
                                 return true;
                               });
    if (!exists) continue;
    auto& rules = listing.tables[c.table][c.name];
    listing.policies[c.table][c.name] = "-";
    listing.ours[c.table].insert(c.name);
    if (counted.count(c.name) != 0) {
      listing.entered[c.table] = static_cast<int>(use);
      continue;
    }
    nl.ask(NFT_MSG_GETRULE, true, {{NFTA_RULE_TABLE, c.table}, {NFTA_RULE_CHAIN, c.name}},
           [&](const attr_set& rule) {
             if (rule.has(NFTA_RULE_CHAIN) && text_of(rule[NFTA_RULE_CHAIN]) == c.name) rules.push_back(rule_words(rule));
             return true;
           },
           [&] { rules.clear(); });
    // The kernel counts a chain's own rules among its uses, beside the
    // jumps to it. The count is only a hint: the kernel settles it for
    // deleted rules after a change has returned, so right after one it may
    // be off either way. It is kept even where it says no jump, so that a
    // reader sees anything but the one jump and reads the hooks instead.
    const long jumps = static_cast<long>(use) - static_cast<long>(rules.size());
    listing.jumps[{c.table, c.hook, c.name}] = static_cast<int>(jumps);
  }
}

void read_chains_at_once(const std::string& table, const std::vector<xt::chain_ref>& chains, xt::listing_t& listing,
                         int timeout_ms, const std::set<std::string>& counted,
                         const std::map<std::string, std::uint32_t>& uses, family of) {
  std::map<std::string, std::vector<std::vector<std::string>>, std::less<>> found;
  for (const xt::chain_ref& c : chains) {
    const auto use = uses.find(c.name);
    if (c.table != table || use == uses.end()) continue;
    listing.tables[c.table][c.name];
    listing.policies[c.table][c.name] = "-";
    listing.ours[c.table].insert(c.name);
    if (counted.count(c.name) != 0)
      listing.entered[c.table] = static_cast<int>(use->second);
    else
      found[c.name];
  }
  connection nl(timeout_ms, of);
  nl.ask(NFT_MSG_GETRULE, true, {{NFTA_RULE_TABLE, table}},
         [&](const attr_set& rule) {
           if (!rule.has(NFTA_RULE_TABLE) || !rule.has(NFTA_RULE_CHAIN) || text_of(rule[NFTA_RULE_TABLE]) != table)
             return true;
           const auto mine = found.find(text_of(rule[NFTA_RULE_CHAIN]));
           if (mine != found.end()) mine->second.push_back(rule_words(rule));
           return true;
         },
         [&] {
           for (auto& [name, rules] : found) rules.clear();
         });
  for (const xt::chain_ref& c : chains) {
    const auto mine = found.find(c.name);
    if (c.table != table || mine == found.end()) continue;
    // As read_chains counts them.
    listing.jumps[{c.table, c.hook, c.name}] =
        static_cast<int>(static_cast<long>(uses.at(c.name)) - static_cast<long>(mine->second.size()));
    listing.tables[c.table][c.name] = std::move(mine->second);
  }
}

bool one_dump_pays(long others, std::size_t ours) { return others <= 4 * static_cast<long>(ours); }

bool read_connection_rules(const xt::names& n, int timeout_ms, std::vector<divert_rule>& out) {
  out.clear();
  const xt::table_ref& security = *xt::find_table(family::ipv4, "security");
  const std::string table = security.name;
  const xt::shared_chains shared(n, security);
  // Only the chains that count: the shared ones and the owners' of this
  // table, with their references and, once read, their rules.
  struct chain_info {
    std::uint32_t use = 0;
    std::uint32_t rules = 0;
    xt::owner_t owner;
    bool owners = false;
    std::vector<divert_rule> connections;
  };
  std::map<std::string, chain_info, std::less<>> chains;
  long others = 0;
  connection nl(timeout_ms, family::ipv4);
  const bool exists = nl.ask(NFT_MSG_GETCHAIN, true, {{NFTA_CHAIN_TABLE, table}}, [&](const attr_set& c) {
    if (!c.has(NFTA_CHAIN_TABLE) || !c.has(NFTA_CHAIN_NAME) || text_of(c[NFTA_CHAIN_TABLE]) != table) return true;
    const std::uint32_t use = c.has(NFTA_CHAIN_USE) ? u32_of(c[NFTA_CHAIN_USE]) : 0;
    std::string name(text_of(c[NFTA_CHAIN_NAME]));
    xt::owner_t owner;
    const xt::table_ref* home = nullptr;
    const bool owners = n.parse(family::ipv4, name, owner, home) && home == &security;
    std::uint32_t block = 0;
    const bool a_block = n.parse_block(family::ipv4, name, home, block) && home == &security;
    if (owners || a_block || name == shared.guard.name || name == shared.users.name)
      chains[std::move(name)] = chain_info{use, 0, owner, owners, {}};
    else if (!n.ours(name))
      others += use;
    return true;
  }, [&] {
    chains.clear();
    others = 0;
  });
  const auto guard = chains.find(shared.guard.name);
  if (!exists || guard == chains.end() || chains.count(shared.users.name) == 0) return true;
  if (!one_dump_pays(others, chains.size())) return false;
  bool connection_guard = false;
  const std::string connection_guard_comment = xt::own_guard_comment(shared);
  nl.ask(NFT_MSG_GETRULE, true, {{NFTA_RULE_TABLE, table}},
         [&](const attr_set& rule) {
           if (!rule.has(NFTA_RULE_TABLE) || !rule.has(NFTA_RULE_CHAIN) || text_of(rule[NFTA_RULE_TABLE]) != table)
             return true;
           const auto mine = chains.find(text_of(rule[NFTA_RULE_CHAIN]));
           if (mine == chains.end()) return true;
           chain_info& c = mine->second;
           ++c.rules;
           bool ownerless = false;
           const std::string_view comment = comment_of_rule(rule, ownerless);
           if (mine == guard) {
             connection_guard = connection_guard || comment == connection_guard_comment;
           } else if (c.owners) {
             xt::decoded d;
             if (xt::decode(std::string(comment), d) && d.owner == c.owner && d.kind == 'c')
               c.connections.insert(c.connections.end(), d.rules.begin(), d.rules.end());
           }
           return true;
         },
         [&] {
           connection_guard = false;
           for (auto& [name, c] : chains) {
             c.rules = 0;
             c.connections.clear();
           }
         });
  // As rules_in counts them: behind the guard, entered once from its hook
  // and holding the connections' guard, each owner's chain entered once.
  // The count of references is only a hint right after a change: anything
  // but one jump is read the usual way.
  if (static_cast<long>(guard->second.use) - static_cast<long>(guard->second.rules) != 1) return false;
  if (!connection_guard) return true;
  for (auto& [name, c] : chains) {
    if (name == shared.guard.name || name == shared.users.name) continue;
    // Each block entered by its dispatch rules, each owner's chain once.
    const long entries = c.owners ? 1 : security.dispatch;
    if (static_cast<long>(c.use) - static_cast<long>(c.rules) != entries) {
      out.clear();
      return false;
    }
    if (c.owners) out.insert(out.end(), c.connections.begin(), c.connections.end());
  }
  std::stable_sort(out.begin(), out.end(), [](const divert_rule& a, const divert_rule& b) {
    return a.number != b.number ? a.number < b.number : a.uid < b.uid;
  });
  return true;
}

void set_after_answer(std::function<void()> hook) { connection::after_answer() = std::move(hook); }

std::uint32_t generation(int timeout_ms) {
  connection nl(timeout_ms, family::ipv4);
  std::uint32_t id = 0;
  bool told = false;
  nl.ask(NFT_MSG_GETGEN, false, {}, [&](const attr_set& gen) {
    told = told || gen.has(NFTA_GEN_ID);
    if (gen.has(NFTA_GEN_ID)) id = u32_of(gen[NFTA_GEN_ID]);
    return true;
  });
  if (!told) throw firewall_error("nf_tables did not tell the rule set's generation");
  return id;
}

std::vector<table_summary> summarize_tables(bool look_for_rules, int timeout_ms, family of) {
  connection nl(timeout_ms, of);
  std::map<std::string, table_summary> by_table;
  nl.ask(NFT_MSG_GETCHAIN, true, {}, [&](const attr_set& c) {
    if (!c.has(NFTA_CHAIN_TABLE) || !c.has(NFTA_CHAIN_NAME)) return true;
    table_summary& out = by_table[std::string(text_of(c[NFTA_CHAIN_TABLE]))];
    out.exists = true;
    out.chains.emplace_back(text_of(c[NFTA_CHAIN_NAME]));
    if (c.has(NFTA_CHAIN_USE)) out.uses[out.chains.back()] = u32_of(c[NFTA_CHAIN_USE]);
    if (!c.has(NFTA_CHAIN_HOOK) || !c.has(NFTA_CHAIN_POLICY) || u32_of(c[NFTA_CHAIN_POLICY]) != NF_ACCEPT)
      out.only_empty_base_chains = false;
    return true;
  }, [&] { by_table.clear(); });
  std::vector<table_summary> out;
  for (auto& entry : by_table) {
    table_summary& t = entry.second;
    t.name = entry.first;
    if (look_for_rules && t.only_empty_base_chains)
      nl.ask(NFT_MSG_GETRULE, true, {{NFTA_RULE_TABLE, t.name}}, [&](const attr_set& r) {
        if (!r.has(NFTA_RULE_TABLE) || text_of(r[NFTA_RULE_TABLE]) != t.name) return true;
        t.only_empty_base_chains = false;
        return false;
      });
    out.push_back(std::move(t));
  }
  return out;
}

table_summary summarize_table(const std::string& table, bool look_for_rules, int timeout_ms, family of) {
  connection nl(timeout_ms, of);
  table_summary out;
  out.name = table;
  out.exists = nl.ask(NFT_MSG_GETCHAIN, true, {{NFTA_CHAIN_TABLE, table}}, [&](const attr_set& c) {
    if (!c.has(NFTA_CHAIN_TABLE) || !c.has(NFTA_CHAIN_NAME) || text_of(c[NFTA_CHAIN_TABLE]) != table) return true;
    out.chains.emplace_back(text_of(c[NFTA_CHAIN_NAME]));
    if (c.has(NFTA_CHAIN_USE)) out.uses[out.chains.back()] = u32_of(c[NFTA_CHAIN_USE]);
    if (!c.has(NFTA_CHAIN_HOOK) || !c.has(NFTA_CHAIN_POLICY) || u32_of(c[NFTA_CHAIN_POLICY]) != NF_ACCEPT)
      out.only_empty_base_chains = false;
    return true;
  }, [&] {
    out.chains.clear();
    out.uses.clear();
    out.only_empty_base_chains = true;
  });
  out.exists = out.exists && !out.chains.empty();
  if (look_for_rules && out.exists && out.only_empty_base_chains)
    nl.ask(NFT_MSG_GETRULE, true, {{NFTA_RULE_TABLE, table}}, [&](const attr_set& r) {
      if (!r.has(NFTA_RULE_TABLE) || text_of(r[NFTA_RULE_TABLE]) != table) return true;
      out.only_empty_base_chains = false;
      return false;
    });
  return out;
}

}  // namespace platformfirewall::nft
