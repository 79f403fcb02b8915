// Divert rules in netfilter, through the iptables front end with the
// NFQUEUE target. The front end is started through the process layer by
// absolute path with an argument vector: no shell, no PATH look-up, a fixed
// environment and a clean process state, in a process that runs as root.
// Protocol numbers, ports and addresses are written and read as numbers, so
// no system database (protocols, services, hosts) is needed.
//
// Every change is one iptables-restore --noflush: with the legacy front end
// each table is replaced in one commit, with nf_tables the whole text is
// one transaction. An owner's chains are written whole (a chain declared in
// the text is emptied first), so a change never needs to know the owner's
// old rules, and no other owner's chain or jump is named.
//
// What a change or a check reads is the owner's own chains and no more.
// With nf_tables they are asked of the kernel chain by chain (nft_reader.h),
// as the iptables programs would read the tables' base chains whole; the
// jump from a hook is the reference the kernel counts to the chain, and only
// when that count is not one is the rule set read whole to see where they
// come from. The legacy kernel interface hands out and takes whole tables
// anyway: there iptables-save reads them.
#include <platformfirewall/firewall.h>
#include <platformfirewall/tracking_request.h>

#include "iptables_rules.h"
#include "ipv6_refusal.h"
#include "nft_reader.h"
#include "rule_reader.h"

#include <platformprocess/process.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string_view>

namespace platformfirewall {

namespace xt {

const char* const kNoUsersSocket = "0-4294967294";

std::string quad(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

namespace {


std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

bool read_number(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || v > max) return false;
  out = v;
  return true;
}

// Plain decimal only: what we write in a chain name.
bool read_decimal(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
      (text.size() > 1 && text[0] == '0'))
    return false;
  return read_number(text, max, out);
}

// The hooks our chains are entered from; filter OUTPUT only in the IPv6
// firewall (ipv6_refusal.h).
bool is_hook(const std::string& table, const std::string& chain) {
  return (table == "raw" && chain == "OUTPUT") || (table == "security" && chain == "OUTPUT") ||
         (table == "mangle" && chain == "POSTROUTING") || (table == "filter" && chain == "OUTPUT");
}

std::string runs_text(const std::vector<divert_rule>& runs, char range, char comma) {
  std::string text;
  for (const divert_rule& r : runs) {
    if (!text.empty()) text += comma;
    text += std::to_string(r.port);
    if (r.port_last > r.port) text += range + std::to_string(r.port_last);
  }
  return text;
}

std::string comment(const owner_t& o, std::uint16_t queue, char kind, const std::string& ports,
                    std::uint32_t address) {
  return "quorlix n=" + std::to_string(o.number) + " u=" + std::to_string(o.uid) + " q=" + std::to_string(queue) +
         " k=" + std::string(1, kind) + " p=" + ports + " a=" + hex(address);
}

std::vector<std::string> to_queue(std::uint16_t queue) {
  return {"-j", "NFQUEUE", "--queue-num", std::to_string(queue)};
}

// A rule of `chain`: the matches, then the comment, then the target.
piece commented(const chain_ref& chain, std::vector<std::string> matches, const std::string& text,
                const std::vector<std::string>& target) {
  matches.insert(matches.end(), {"-m", "comment", "--comment", text});
  matches.insert(matches.end(), target.begin(), target.end());
  return piece{chain, std::move(matches)};
}

// The opening rules from rules[i] on: runs of one queue, as many as one
// multiport match holds; `i` is left at the first rule not taken. The
// host's filter rules came first (security runs after filter): what reaches
// this chain is what the host lets the user send. Every SYN of the user's
// is taken, whatever its tracking says: a client port used again while
// the tracking of an earlier connection on the same addresses lingers
// (its last packets unseen) is tracked as that connection's, not as new,
// and must still reach this user's queue and never the server. The
// redirector's mark on the diverted SYN then becomes the connection's.
// `refused`: the IPv6 form, whose SYNs are answered with a reset instead.
piece opening_piece(const chain_ref& chain, const owner_t& owner, const std::vector<divert_rule>& rules,
                    std::size_t& i, bool refused = false) {
  const std::uint16_t queue = rules[i].divert_port;
  std::vector<divert_rule> runs;
  std::size_t slots = 0;
  while (i < rules.size() && rules[i].kind == rule_kind::opening && rules[i].divert_port == queue) {
    const std::size_t need = rules[i].port_last > rules[i].port ? 2 : 1;
    if (slots + need > MULTIPORT_SLOTS) break;
    slots += need;
    runs.push_back(rules[i++]);
  }
  std::vector<std::string> matches = {"-p", "tcp", "-m", "multiport", "--dports", runs_text(runs, ':', ','),
                                      "-m", "tcp", "--syn", "-m", "addrtype", "!", "--dst-type", "LOCAL",
                                      "-m", "owner", "--uid-owner", std::to_string(owner.uid)};
  return commented(chain, matches, comment(owner, queue, 'o', runs_text(runs, '-', ','), 0),
                   refused ? std::vector<std::string>{"-j", "REJECT", "--reject-with", "tcp-reset"} : to_queue(queue));
}

// The engine rule's two rules. Before connection tracking: rewritten here,
// the engine's packets are seen as the server's answers on the client's
// connection. Only the owner's own sockets: another user's on that port is
// not the owner's engine.
void add_engine_pieces(const owner_chains& chains, const owner_t& owner, const divert_rule& r,
                       std::vector<piece>& engine) {
  std::vector<std::string> target = to_queue(r.divert_port);
  target.push_back("--queue-bypass");
  const std::vector<std::string> from_engine = {
      "-p", "tcp", "-s", quad(r.address) + "/32", "!", "-d", "127.0.0.0/8", "-m", "tcp", "--sport",
      std::to_string(r.port), "-m", "addrtype", "--dst-type", "LOCAL", "-m", "owner"};
  // The last packets of a connection the engine closed come from no user's
  // socket: the stack sends them for a socket in TIME-WAIT or one the engine
  // closed with data or its FIN still to send, or answers for a port nobody
  // listens on. They belong to the same connection and go the same way:
  // unrewritten, the client would take them for a stranger's, never have
  // its FIN acknowledged, and its reset would cut the engine's end of a
  // connection still in use. No socket of any user matches the second rule;
  // both carry the same comment and the engine rule counts only with both.
  const std::string text = comment(owner, r.divert_port, 'e', std::to_string(r.port), r.address);
  std::vector<std::string> owned = from_engine, ownerless = from_engine;
  owned.insert(owned.end(), {"--uid-owner", std::to_string(owner.uid)});
  ownerless.insert(ownerless.end(), {"!", "--uid-owner", kNoUsersSocket});
  engine.push_back(commented(chains.raw, owned, text, target));
  engine.push_back(commented(chains.raw, ownerless, text, target));
}

// The divert layer gives a diverted opening SYN the owner's mark; the
// connection keeps it, the packet goes on without it.
void add_mark_pieces(const owner_chains& chains, const owner_t& owner, const std::string& mark,
                     std::vector<piece>& out) {
  out.push_back(commented(chains.post, {"-m", "mark", "--mark", mark}, comment(owner, 0, 'm', "0", 0),
                          {"-j", "CONNMARK", "--save-mark"}));
  out.push_back(commented(chains.post, {"-m", "mark", "--mark", mark}, comment(owner, 0, 'm', "1", 0),
                          {"-j", "MARK", "--set-xmark", "0x0/0xffffffff"}));
}

// The connection rule's form, in its comment's ports: "1", the one that
// leaves SYNs to the opening rules.
const char* const kConnectionForm = "1";

// A comment's fields: the words after "quorlix", each "key=value" once,
// exactly the keys n, u, q, k, p and a, held in that order.
constexpr std::string_view kFieldKeys[] = {"n", "u", "q", "k", "p", "a"};
using comment_fields = std::array<std::string, std::size(kFieldKeys)>;

bool read_fields(std::string_view text, comment_fields& fields) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  bool first = true;
  unsigned seen = 0;
  for (std::size_t at = 0;;) {
    while (at < text.size() && space(text[at])) ++at;
    if (at == text.size()) break;
    std::size_t end = at;
    while (end < text.size() && !space(text[end])) ++end;
    const std::string_view word = text.substr(at, end - at);
    at = end;
    if (first) {
      if (word != "quorlix") return false;
      first = false;
      continue;
    }
    const std::size_t eq = word.find('=');
    if (eq == std::string_view::npos) return false;
    const auto key = std::find(std::begin(kFieldKeys), std::end(kFieldKeys), word.substr(0, eq));
    if (key == std::end(kFieldKeys)) return false;
    const unsigned i = static_cast<unsigned>(key - std::begin(kFieldKeys));
    if ((seen & (1u << i)) != 0) return false;
    seen |= 1u << i;
    fields[i] = std::string(word.substr(eq + 1));
  }
  return seen == (1u << std::size(kFieldKeys)) - 1;
}

// An opening comment's port runs ("25,465-466"), as rules of `d`'s owner.
bool decode_runs(const std::string& ports, std::uint16_t queue, decoded& d) {
  std::size_t slots = 0;
  for (std::size_t at = 0; at < ports.size();) {
    const std::size_t comma = std::min(ports.find(',', at), ports.size());
    const std::string run = ports.substr(at, comma - at);
    at = comma + 1;
    const std::size_t dash = run.find('-');
    unsigned long long first = 0, last = 0;
    if (!read_decimal(run.substr(0, dash), 65535, first)) return false;
    last = first;
    if (dash != std::string::npos && (!read_decimal(run.substr(dash + 1), 65535, last) || last <= first))
      return false;
    slots += last > first ? 2 : 1;
    d.rules.push_back(opening_rule(d.owner.number, d.owner.uid, queue, static_cast<std::uint16_t>(first),
                                   static_cast<std::uint16_t>(last)));
  }
  return !d.rules.empty() && slots <= MULTIPORT_SLOTS && ports.back() != ',';
}

}  // namespace

std::string opening_guard_comment(const std::vector<divert_rule>& runs) {
  return port_guard_comment(runs_text(runs, ':', ','));
}

owner_chains::owner_chains(const std::string& base, const owner_t& owner) {
  const std::string stem = base + "-" + std::to_string(owner.number) + "-" + std::to_string(owner.uid) + "-";
  raw = {"raw", stem + "r", users_chain_name(base, "raw")};
  out = {"security", stem + "o", users_chain_name(base, "security")};
  post = {"mangle", stem + "p", users_chain_name(base, "mangle")};
}

bool parse_chain_name(const std::string& base, const std::string& name, owner_t& owner, char& which) {
  const std::string prefix = base + "-";
  if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < prefix.size() + 5) return false;
  const std::string rest = name.substr(prefix.size());
  which = rest.back();
  if ((which != 'r' && which != 'o' && which != 'p') || rest[rest.size() - 2] != '-') return false;
  const std::string numbers = rest.substr(0, rest.size() - 2);
  const std::size_t dash = numbers.find('-');
  unsigned long long n = 0, u = 0;
  if (dash == std::string::npos || !read_decimal(numbers.substr(0, dash), 65535, n) ||
      !read_decimal(numbers.substr(dash + 1), 0xffffffffULL, u))
    return false;
  owner.number = static_cast<std::uint16_t>(n);
  owner.uid = static_cast<std::uint32_t>(u);
  return true;
}

std::vector<piece> pieces(const std::string& base, const owner_t& owner, const std::vector<divert_rule>& rules) {
  const owner_chains chains(base, owner);
  const std::string mark = hex(connection_mark(owner.uid));
  std::vector<piece> out;
  std::vector<piece> engine;
  bool any_opening = false;
  for (std::size_t i = 0; i < rules.size();) {
    const divert_rule& r = rules[i];
    switch (r.kind) {
      case rule_kind::opening:
        any_opening = true;
        out.push_back(opening_piece(chains.out, owner, rules, i));
        continue;
      case rule_kind::connection:
        // No bypass: when nobody holds the queue, the kernel drops the packet.
        // No SYN: one on the addresses of a connection of this user's whose
        // tracking lingers is a new connection, maybe of another user, and
        // goes by its own user's opening rule (this user's own SYNs to the
        // diverted ports meet this user's opening rule right after).
        out.push_back(commented(chains.out,
                                {"-p", "tcp", "-m", "tcp", "!", "--syn", "-m", "connmark", "--mark", mark, "-m",
                                 "conntrack", "--ctdir", "ORIGINAL"},
                                comment(owner, r.divert_port, 'c', kConnectionForm, 0), to_queue(r.divert_port)));
        break;
      case rule_kind::engine:
        add_engine_pieces(chains, owner, r, engine);
        break;
    }
    ++i;
  }
  out.insert(out.end(), engine.begin(), engine.end());
  if (any_opening) add_mark_pieces(chains, owner, mark, out);
  return out;
}

std::vector<piece> refusal_pieces(const chain_ref& chain, const owner_t& owner, const std::vector<divert_rule>& rules) {
  std::vector<piece> out;
  for (std::size_t i = 0; i < rules.size();) {
    if (rules[i].kind == rule_kind::opening)
      out.push_back(opening_piece(chain, owner, rules, i, true));
    else
      ++i;
  }
  return out;
}

bool decode(const std::string& text, decoded& out) {
  comment_fields fields;
  if (!read_fields(text, fields)) return false;
  unsigned long long n = 0, u = 0, q = 0, a = 0;
  if (!read_number(fields[0], 65535, n) || !read_number(fields[1], 0xffffffffULL, u) ||
      !read_number(fields[2], 65535, q) || !read_number(fields[5], 0xffffffffULL, a))
    return false;
  const std::string& k = fields[3];
  if (k.size() != 1) return false;
  decoded d;
  d.owner = {static_cast<std::uint16_t>(n), static_cast<std::uint32_t>(u)};
  d.kind = k[0];
  const std::uint16_t queue = static_cast<std::uint16_t>(q);
  const std::string& ports = fields[4];
  unsigned long long p = 0;
  switch (d.kind) {
    case 'o':
      if (a != 0 || queue == 0 || !decode_runs(ports, queue, d)) return false;
      break;
    case 'c':
      // The older form (p=0) took SYNs too: not read as ours, it is made
      // anew by the next setting of its owner's rules.
      if (a != 0 || ports != kConnectionForm || queue == 0) return false;
      d.rules.push_back(connection_rule(d.owner.number, d.owner.uid, queue));
      break;
    case 'e':
      if (!read_decimal(ports, 65535, p) || queue == 0) return false;
      d.rules.push_back(engine_rule(d.owner.number, d.owner.uid, queue, static_cast<std::uint32_t>(a),
                                    static_cast<std::uint16_t>(p)));
      break;
    case 'm':
      if (a != 0 || queue != 0 || (ports != "0" && ports != "1")) return false;
      d.mark_part = ports == "0" ? 0 : 1;
      break;
    default:
      return false;
  }
  out = std::move(d);
  return true;
}

std::vector<std::string> split_line(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\\' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else if (c == '"') {
        quoted = false;
      } else {
        word.push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word.push_back(c);
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

std::string comment_of(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "--comment") return words[i + 1];
  return std::string();
}

listing_t read_listing(const std::string& base, const std::string& save_output) {
  return read_listing(base, save_output, kTables);
}

listing_t read_listing(const std::string& base, const std::string& save_output, const std::vector<std::string>& tables) {
  listing_t out;
  const std::string prefix = base + "-";
  std::string table;
  std::istringstream lines(save_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '*') {
      // Only the tables we use; others may be large and are none of ours.
      table = line.substr(1);
      if (std::find(tables.begin(), tables.end(), table) == tables.end()) table.clear();
      else out.tables[table];
      continue;
    }
    if (table.empty()) continue;
    const std::vector<std::string> words = split_line(line);
    if (words.empty()) continue;
    if (words[0][0] == ':') {
      const std::string chain = words[0].substr(1);
      out.tables[table][chain];
      out.policies[table][chain] = words.size() > 1 ? words[1] : "-";
      if (chain.compare(0, prefix.size(), prefix) == 0) out.ours[table].insert(chain);
      continue;
    }
    if (words[0] != "-A" || words.size() < 2) continue;
    out.tables[table][words[1]].emplace_back(words.begin() + 2, words.end());
    // A plain jump from a hook or a users' chain, or the TCP-only one from
    // a hook into a guard.
    const bool plain = words.size() == 4 && words[2] == "-j";
    const bool tcp_only = words.size() == 6 && words[2] == "-p" && words[3] == "tcp" && words[4] == "-j";
    if ((plain || tcp_only) && words.back().compare(0, prefix.size(), prefix) == 0 &&
        (is_hook(table, words[1]) || is_shared_chain(base, words[1])))
      ++out.jumps[{table, words[1], words.back()}];
  }
  return out;
}

int jumps_to(const listing_t& l, const chain_ref& c) {
  const auto it = l.jumps.find({c.table, c.hook, c.name});
  return it == l.jumps.end() ? 0 : it->second;
}

bool chain_exists(const listing_t& l, const chain_ref& c) {
  const auto t = l.tables.find(c.table);
  return t != l.tables.end() && t->second.count(c.name) != 0;
}

std::string rule_line(const std::string& op, const std::string& chain, const std::vector<std::string>& words) {
  std::string text = op + " " + chain;
  for (const std::string& w : words) {
    const bool quote = w.find_first_of(" \t\"") != std::string::npos || w.empty();
    text += quote ? " \"" + w + "\"" : " " + w;
  }
  return text + "\n";
}

std::vector<divert_rule> rules_in(const std::string& base, const listing_t& listing) {
  struct owned {
    std::vector<divert_rule> out_rules, raw_rules;
    // An engine rule is two kernel rules, its owner's sockets' packets and
    // the ownerless ones: it counts with both.
    std::vector<int> raw_halves;
    bool opening = false;
    bool mark[2] = {false, false};
  };
  std::map<owner_t, owned> by_owner;
  // An owner's chains count only behind the shared chains, in place; an
  // opening rule only with the guard of its ports.
  std::map<std::string, std::set<std::string>> guards;
  std::map<std::string, std::string> users;
  for (const std::string& table : kTables) {
    const shared_chains shared(base, table);
    users[table] = shared.users.name;
    if (!shared_in_place(listing, shared, guards[table])) guards.erase(table);
  }
  for (const auto& [table, chains] : listing.tables) {
    if (guards.count(table) == 0) continue;
    for (const auto& [name, rules] : chains) {
      owner_t owner;
      char which = 0;
      if (!parse_chain_name(base, name, owner, which)) continue;
      // A name parses only in its one written form: it is the owner's chain.
      const char* const home = which == 'r' ? "raw" : which == 'o' ? "security" : "mangle";
      if (table != home || jumps_to(listing, {table, name, users[table]}) != 1) continue;
      for (const std::vector<std::string>& words : rules) {
        decoded d;
        if (!decode(comment_of(words), d) || !(d.owner == owner)) continue;
        owned& o = by_owner[owner];
        if (which == 'o' && d.kind == 'o' &&
            guards[table].count(opening_guard_comment(d.rules)) == 0)
          continue;
        if (which == 'o' && (d.kind == 'o' || d.kind == 'c')) {
          o.opening = o.opening || d.kind == 'o';
          o.out_rules.insert(o.out_rules.end(), d.rules.begin(), d.rules.end());
        } else if (which == 'r' && d.kind == 'e' && guards[table].count(engine_guard_comment(d.rules.at(0).address)) != 0) {
          const bool ownerless = std::find(words.begin(), words.end(), kNoUsersSocket) != words.end();
          for (const divert_rule& r : d.rules) {
            const auto at = std::find(o.raw_rules.begin(), o.raw_rules.end(), r);
            const std::size_t i = static_cast<std::size_t>(at - o.raw_rules.begin());
            if (at == o.raw_rules.end()) {
              o.raw_rules.push_back(r);
              o.raw_halves.push_back(0);
            }
            o.raw_halves[i] |= ownerless ? 2 : 1;
          }
        } else if (which == 'p' && d.kind == 'm') {
          o.mark[d.mark_part] = true;
        }
      }
    }
  }
  std::vector<divert_rule> all;
  for (const auto& [owner, o] : by_owner) {
    // Without its mark rules, a diverted connection would lose its way
    // after the SYN: the opening rules do not count then.
    const bool marks = o.mark[0] && o.mark[1];
    for (const divert_rule& r : o.out_rules)
      if (r.kind != rule_kind::opening || marks) all.push_back(r);
    for (std::size_t i = 0; i < o.raw_rules.size(); ++i)
      if (o.raw_halves[i] == 3) all.push_back(o.raw_rules[i]);
  }
  return all;
}

}  // namespace xt

namespace {

// The fixed environment of every front-end run.
const std::vector<std::string> kEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no message" : line;
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The system's iptables (its own choice of front end) first, then either
// front end by name; its -save and -restore programs go with it.
std::string find_front_end() {
  for (const char* path : {"/usr/sbin/iptables", "/sbin/iptables", "/usr/sbin/iptables-nft",
                           "/sbin/iptables-nft", "/usr/sbin/iptables-legacy", "/sbin/iptables-legacy"})
    if (executable(path) && executable(std::string(path) + "-save") && executable(std::string(path) + "-restore"))
      return path;
  return std::string();
}

std::string find_nft() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft"})
    if (executable(path)) return path;
  return std::string();
}

void check(const platformprocess::exit_status& s, const char* what) {
  if (!s.success()) throw firewall_error(std::string(what) + ": " + first_line(s.output));
}

class netfilter_firewall : public firewall {
 public:
  explicit netfilter_firewall(const std::string& base)
      : base_(base),
        program_(find_front_end()),
        reader_(
            base, [this] { return time_limit_ms(); },
            [this] {
              const platformprocess::exit_status r = run(front_end() + "-save", {});
              check(r, "cannot read the rule set");
              return r.output;
            },
            [this] { return run(front_end(), {"--version"}).output.find("nf_tables") != std::string::npos; }),
        ipv6_(
            base, [this] { return time_limit_ms(); }, program_, [this] { return reader_.nf_tables(); }, find_nft(),
            [this](const std::string& program, const std::vector<std::string>& args,
                   const std::optional<std::string>& input) { return run(program, args, input); }) {}

  std::vector<divert_rule> list_rules() override {
    std::vector<divert_rule> rules = xt::rules_in(base_, reader_.everyones().listing);
    if (ipv6_.needed()) drop_unrefused(rules, ipv6_.refused_everyones());
    std::stable_sort(rules.begin(), rules.end(), [](const divert_rule& a, const divert_rule& b) {
      return a.number != b.number ? a.number < b.number : a.uid < b.uid;
    });
    return rules;
  }

  // Only the security table's chains: each owner's connection rule names
  // its queue, and reading the other tables' (and the IPv6 refusals) would
  // make a start cost in proportion to the number of users.
  std::vector<divert_rule> list_queue_rules() override { return reader_.queue_rules(); }

  std::vector<divert_rule> list_rules_of(std::uint16_t number, std::uint32_t uid) override {
    std::vector<divert_rule> rules = xt::rules_in(base_, reader_.owners({xt::owner_t{number, uid}}).listing);
    // A reading of whole tables (the legacy front end) holds everyone's.
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const divert_rule& r) { return r.number != number || r.uid != uid; }),
                rules.end());
    if (ipv6_.needed()) drop_unrefused(rules, ipv6_.refused({xt::owner_t{number, uid}}));
    return rules;
  }

  void set_rules_of(std::uint16_t number, std::uint32_t uid, const std::vector<divert_rule>& rules) override {
    for (const divert_rule& r : rules)
      if (r.number != number || r.uid != uid) throw firewall_error("a rule of another number or owner: " + describe(r));
    change({{xt::owner_t{number, uid}, rules}});
  }

  void delete_rules(std::uint16_t number) override {
    std::map<xt::owner_t, std::vector<divert_rule>> none;
    const reading now = reader_.everyones();
    for (const auto& [table, names] : now.listing.ours)
      for (const std::string& name : names) {
        xt::owner_t owner;
        char which = 0;
        if (xt::parse_chain_name(base_, name, owner, which) && owner.number == number) none[owner];
      }
    if (ipv6_.needed())
      for (const xt::owner_t& owner : ipv6_.owners())
        if (owner.number == number) none[owner];
    if (!none.empty()) change(none, &now);
  }

  bool forget_connection(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
                         std::uint16_t destination_port) override {
    return forget_tracked_tcp(source, source_port, destination, destination_port);
  }

  // Only our chains are read, and the jumps into them from their hooks are
  // taken from the kernel's count of references: others' rules, however
  // many, are not read. Where that fails (a count still settling after a
  // change, a jump from another chain, a chain of an older layout), the
  // whole rule set is read to find every jump. Done only once no chain of
  // ours is left.
  void remove_all() override {
    reader_.forget();
    for (int attempt = 0;; ++attempt) {
      bool strays = false;
      reading now = attempt == 0 ? reader_.chains_of_ours(strays) : reader_.whole();
      if (strays) now = reader_.whole();
      reader_.forget();
      std::string text;
      if (now.saved) {
        text = xt::remove_all_text(now.listing);
      } else {
        std::map<xt::owner_t, std::vector<divert_rule>> none;
        for (const xt::owner_t& owner : now.owners) none[owner];
        text = xt::restore_text(base_, now.listing, none);
      }
      if (text.empty()) break;
      const platformprocess::exit_status s = restore(text);
      if (s.success()) break;
      if (attempt == 1) check(s, "cannot remove the divert rules");
    }
    if (reader_.any_chain_of_ours()) throw firewall_error("cannot remove the divert rules: chains of ours are left");
    drop_empty_tables();
    if (ipv6_.needed()) ipv6_.remove_all();
  }

 private:
  platformprocess::exit_status run(const std::string& program, const std::vector<std::string>& args,
                                   const std::optional<std::string>& input = std::nullopt) {
    platformprocess::spawn_options options;
    options.capture_output = true;
    options.no_input = true;
    options.input = input;
    options.environment = kEnvironment;
    options.clean = platformprocess::clean_state::always;
    const int limit_ms = time_limit_ms();
    options.timeout = std::chrono::milliseconds(limit_ms);
    platformprocess::exit_status status;
    try {
      status = platformprocess::run(program, args, options);
    } catch (const platformprocess::process_error& e) {
      throw firewall_error(e.what());
    }
    if (status.timed_out)
      throw firewall_timeout(program + " did not answer within " + std::to_string(limit_ms) + " ms");
    return status;
  }

  const std::string& front_end() {
    if (program_.empty()) throw firewall_error("cannot run iptables: not installed");
    return program_;
  }

  platformprocess::exit_status restore(const std::string& text) {
    return run(front_end() + "-restore", {"-w", "--noflush"}, text);
  }

  // One change, built on the last reading this object made (a caller
  // checks what it changed by reading again: a reading it took just before
  // is not read twice). Should the rule set have changed since (the restore
  // then fails whole), once more from a fresh reading.
  // The IPv4 rules, then their IPv6 refusals (also where the IPv4 rules
  // needed no change).
  void change(const std::map<xt::owner_t, std::vector<divert_rule>>& wanted, const reading* known = nullptr) {
    change_ipv4(wanted, known);
    if (ipv6_.needed()) ipv6_.set(wanted);
  }

  void change_ipv4(const std::map<xt::owner_t, std::vector<divert_rule>>& wanted, const reading* known) {
    std::set<xt::owner_t> whose;
    for (const auto& [owner, rules] : wanted) whose.insert(owner);
    for (int attempt = 0;; ++attempt) {
      const std::optional<reading>& last = reader_.last();
      reading now = attempt == 0 && known != nullptr                 ? *known
                    : attempt == 0 && last && last->covers(wanted) ? *last
                                                                      : reader_.owners(whose);
      const std::string text = xt::restore_text(base_, now.listing, wanted);
      if (text.empty()) return;
      const platformprocess::exit_status s = restore(text);
      reader_.forget();
      if (s.success()) {
        // What it wrote is known: the next change needs no reading first.
        xt::apply(base_, now.listing, wanted);
        now.owners.insert(whose.begin(), whose.end());
        reader_.remember(std::move(now));
        break;
      }
      if (attempt == xt::kChangeTries - 1) check(s, "cannot change the divert rules");
    }
    // With nothing of ours left, nothing of ours stays: no table either.
    bool empty = true;
    for (const auto& [owner, rules] : wanted) empty = empty && rules.empty();
    if (empty && !reader_.any_chain_of_ours()) drop_empty_tables();
  }

  // The nf_tables front end creates the tables and their base chains on
  // first use and leaves them behind. A table with no rule and no chain of
  // its own does nothing; remove it so nothing of ours stays.
  void drop_empty_tables() {
    if (!reader_.nf_tables()) return;
    const std::string nft = find_nft();
    if (nft.empty()) return;
    for (const std::string& table : xt::kTables) {
      const nft::table_summary t = nft::summarize_table(table, true, time_limit_ms());
      if (t.exists && t.only_empty_base_chains) (void)run(nft, {"delete", "table", "ip", table});
    }
  }

  std::string base_;
  std::string program_;
  rule_reader reader_;
  ipv6_refusal ipv6_;
};

}  // namespace

std::unique_ptr<firewall> make_netfilter_firewall(const std::string& base) {
  return std::make_unique<netfilter_firewall>(base);
}

}  // namespace platformfirewall
