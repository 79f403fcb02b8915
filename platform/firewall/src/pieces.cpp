// Divert rules as netfilter rules of both families, and their comments
// read back. Protocol numbers, ports and addresses are written and read as
// numbers, so no system database (protocols, services, hosts) is needed.
#include "iptables_rules.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace platformfirewall::xt {

const char* const kNoUsersSocket = "0-4294967294";

namespace {

// The mark of ours: on every connection the divert layer diverts and its
// SYN; in the filter table, on a SYN an opening rule will divert, so that
// no refusal takes it (the guard takes it off again there).
const char* const kMarkOfOurs = "0x80000000/0x80000000";

bool read_number(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || v > max) return false;
  out = v;
  return true;
}

const table_ref& table(family f, char letter) {
  for (const table_ref& t : tables_of(f))
    if (t.letter == letter) return t;
  return tables_of(f).front();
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

const std::vector<std::string> kReset = {"-j", "REJECT", "--reject-with", "tcp-reset"};

// A rule of `chain`: the matches, then the comment, then the target.
piece commented(const chain_ref& chain, std::vector<std::string> matches, const std::string& text,
                const std::vector<std::string>& target) {
  matches.insert(matches.end(), {"-m", "comment", "--comment", text});
  matches.insert(matches.end(), target.begin(), target.end());
  return piece{chain, std::move(matches)};
}

// The opening rules (or refusals) from rules[i] on: runs of one kind and
// queue, as many as one multiport match holds; `i` is left at the first
// rule not taken. Every SYN of the user's is taken, whatever its tracking
// says: a client port used again while the tracking of an earlier
// connection on the same addresses lingers (its last packets unseen) is
// tracked as that connection's, not as new, and must still reach this
// user's rules and never the server.
void add_run_pieces(const names& n, const owner_t& owner, const std::vector<divert_rule>& rules, std::size_t& i,
                    std::vector<piece>& out) {
  const rule_kind kind = rules[i].kind;
  const std::uint16_t queue = rules[i].divert_port;
  std::vector<divert_rule> runs;
  std::size_t slots = 0;
  while (i < rules.size() && rules[i].kind == kind && rules[i].divert_port == queue) {
    const std::size_t need = rules[i].port_last > rules[i].port ? 2 : 1;
    if (slots + need > MULTIPORT_SLOTS) break;
    slots += need;
    runs.push_back(rules[i++]);
  }
  const std::vector<std::string> syn = {"-p", "tcp", "-m", "multiport", "--dports", runs_text(runs, ':', ','),
                                        "-m", "tcp", "--syn", "-m", "addrtype", "!", "--dst-type", "LOCAL",
                                        "-m", "owner", "--uid-owner", std::to_string(owner.uid)};
  const chain_ref ipv6 = n.owner_chain(owner, table(family::ipv6, '6'));
  const chain_ref filter = n.owner_chain(owner, table(family::ipv4, 'f'));
  if (kind == rule_kind::refusal) {
    const std::string text = comment(owner, 0, 'x', runs_text(runs, '-', ','), 0);
    // Refused here only where no opening rule marked it on its way to a
    // queue.
    std::vector<std::string> unmarked = syn;
    unmarked.insert(unmarked.end(), {"-m", "mark", "!", "--mark", kMarkOfOurs});
    out.push_back(commented(filter, unmarked, text, kReset));
    out.push_back(commented(ipv6, syn, text, kReset));
    return;
  }
  // The host's filter rules came first (security runs after filter): what
  // reaches the queue is what the host lets the user send. The redirector's
  // mark on the diverted SYN then becomes the connection's. Over IPv6,
  // which is not diverted, the same SYN is refused.
  const std::string text = comment(owner, queue, 'o', runs_text(runs, '-', ','), 0);
  out.push_back(commented(n.owner_chain(owner, table(family::ipv4, 'o')), syn, text, to_queue(queue)));
  out.push_back(commented(filter, syn, text, {"-j", "MARK", "--set-xmark", kMarkOfOurs}));
  out.push_back(commented(ipv6, syn, text, kReset));
}

// The engine rule's two rules. Before connection tracking: rewritten here,
// the engine's packets are seen as the server's answers on the client's
// connection. Only the owner's own sockets: another user's on that port is
// not the owner's engine.
void add_engine_pieces(const chain_ref& raw, const owner_t& owner, const divert_rule& r, std::vector<piece>& out) {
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
  out.push_back(commented(raw, owned, text, target));
  out.push_back(commented(raw, ownerless, text, target));
}

// The divert layer gives a diverted opening SYN the owner's mark; the
// connection keeps it, the packet goes on without it.
void add_mark_pieces(const chain_ref& post, const owner_t& owner, std::vector<piece>& out) {
  const std::string mark = hex(connection_mark(owner.uid));
  out.push_back(commented(post, {"-m", "mark", "--mark", mark}, comment(owner, 0, 'm', "0", 0),
                          {"-j", "CONNMARK", "--save-mark"}));
  out.push_back(commented(post, {"-m", "mark", "--mark", mark}, comment(owner, 0, 'm', "1", 0),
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

// A comment's port runs ("25,465-466"), as rules of `d`'s owner made by
// `make`.
template <typename Make>
bool decode_runs(const std::string& ports, decoded& d, Make make) {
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
    d.rules.push_back(make(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last)));
  }
  return !d.rules.empty() && slots <= MULTIPORT_SLOTS && ports.back() != ',';
}

}  // namespace

bool entered_last(const std::vector<divert_rule>& rules) {
  return !rules.empty() && std::all_of(rules.begin(), rules.end(),
                                       [](const divert_rule& r) { return r.kind == rule_kind::refusal; });
}

std::vector<piece> pieces(const names& n, const owner_t& owner, const std::vector<divert_rule>& rules) {
  std::vector<piece> out;
  std::vector<piece> engine;
  bool any_opening = false;
  for (std::size_t i = 0; i < rules.size();) {
    const divert_rule& r = rules[i];
    switch (r.kind) {
      case rule_kind::opening:
        any_opening = true;
        add_run_pieces(n, owner, rules, i, out);
        continue;
      case rule_kind::refusal:
        add_run_pieces(n, owner, rules, i, out);
        continue;
      case rule_kind::connection:
        // No bypass: when nobody holds the queue, the kernel drops the packet.
        // No SYN: one on the addresses of a connection of this user's whose
        // tracking lingers is a new connection, maybe of another user, and
        // goes by its own user's opening rule (this user's own SYNs to the
        // diverted ports meet this user's opening rule right after).
        out.push_back(commented(n.owner_chain(owner, table(family::ipv4, 'o')),
                                {"-p", "tcp", "-m", "tcp", "!", "--syn", "-m", "connmark", "--mark",
                                 hex(connection_mark(owner.uid)), "-m", "conntrack", "--ctdir", "ORIGINAL"},
                                comment(owner, r.divert_port, 'c', kConnectionForm, 0), to_queue(r.divert_port)));
        break;
      case rule_kind::engine:
        add_engine_pieces(n.owner_chain(owner, table(family::ipv4, 'r')), owner, r, engine);
        break;
    }
    ++i;
  }
  out.insert(out.end(), engine.begin(), engine.end());
  if (any_opening) add_mark_pieces(n.owner_chain(owner, table(family::ipv4, 'p')), owner, out);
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
      if (a != 0 || queue == 0 || !decode_runs(ports, d, [&](std::uint16_t first, std::uint16_t last) {
            return opening_rule(d.owner.number, d.owner.uid, queue, first, last);
          }))
        return false;
      break;
    case 'x':
      if (a != 0 || queue != 0 || !decode_runs(ports, d, [&](std::uint16_t first, std::uint16_t last) {
            divert_rule r;
            r.kind = rule_kind::refusal;
            r.number = d.owner.number;
            r.uid = d.owner.uid;
            r.port = first;
            r.port_last = last;
            return r;
          }))
        return false;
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

std::string needed_guard_comment(const table_ref& table, const decoded& d) {
  if (table.letter == 'r' && d.kind == 'e' && !d.rules.empty())
    return "quorlix guard engine " + quad(d.rules.front().address) + "/32";
  const bool syn_table = table.letter == 'o' || table.letter == 'f' || table.letter == '6';
  if (syn_table && (d.kind == 'o' || d.kind == 'x')) return "quorlix guard ports " + runs_text(d.rules, ':', ',');
  return std::string();
}

}  // namespace platformfirewall::xt
