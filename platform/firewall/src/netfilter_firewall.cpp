// Divert rules in netfilter, through the iptables front end with the
// NFQUEUE target. The front end is started through the process layer by
// absolute path with an argument vector: no shell, no PATH look-up, a fixed
// environment and a clean process state, in a process that runs as root.
// Protocol numbers, ports and addresses are written and read as numbers, so
// no system database (protocols, services, hosts) is needed.
#include <platformfirewall/firewall.h>

#include "iptables_rules.h"

#include <platformprocess/process.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace platformfirewall {

namespace xt {

namespace {

std::string quad(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

char kind_code(rule_kind kind) {
  switch (kind) {
    case rule_kind::opening: return 'o';
    case rule_kind::connection: return 'c';
    case rule_kind::engine: return 'e';
  }
  return '?';
}

bool read_number(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || v > max) return false;
  out = v;
  return true;
}

}  // namespace

std::string encode(const divert_rule& r, unsigned long long id, std::size_t index, std::size_t count) {
  return "quorlix n=" + std::to_string(r.number) + " u=" + std::to_string(r.uid) + " q=" +
         std::to_string(r.divert_port) + " k=" + std::string(1, kind_code(r.kind)) + " p=" +
         std::to_string(r.port) + " a=" + hex(r.address) + " m=" + std::to_string(r.marked_queue) +
         " id=" + std::to_string(id) + " part=" + std::to_string(index) + "/" + std::to_string(count);
}

bool decode(const std::string& comment, decoded& out) {
  std::istringstream words(comment);
  std::string word;
  if (!(words >> word) || word != "quorlix") return false;
  std::map<std::string, std::string> fields;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos || !fields.emplace(word.substr(0, eq), word.substr(eq + 1)).second) return false;
  }
  static const char* const keys[] = {"n", "u", "q", "k", "p", "a", "m", "id", "part"};
  if (fields.size() != std::size(keys)) return false;
  for (const char* key : keys)
    if (fields.count(key) == 0) return false;
  unsigned long long n = 0, u = 0, q = 0, p = 0, a = 0, m = 0, id = 0, index = 0, count = 0;
  const std::string& part = fields["part"];
  const std::size_t slash = part.find('/');
  if (!read_number(fields["n"], 65535, n) || !read_number(fields["u"], 0xffffffffULL, u) ||
      !read_number(fields["q"], 65535, q) || !read_number(fields["p"], 65535, p) ||
      !read_number(fields["a"], 0xffffffffULL, a) || !read_number(fields["m"], 65535, m) ||
      !read_number(fields["id"], ~0ULL, id) || slash == std::string::npos ||
      !read_number(part.substr(0, slash), 8, index) || !read_number(part.substr(slash + 1), 8, count) ||
      index >= count)
    return false;
  const std::string& k = fields["k"];
  divert_rule r;
  if (k == "o")
    r.kind = rule_kind::opening;
  else if (k == "c")
    r.kind = rule_kind::connection;
  else if (k == "e")
    r.kind = rule_kind::engine;
  else
    return false;
  r.number = static_cast<std::uint16_t>(n);
  r.uid = static_cast<std::uint32_t>(u);
  r.divert_port = static_cast<std::uint16_t>(q);
  r.port = static_cast<std::uint16_t>(p);
  r.address = static_cast<std::uint32_t>(a);
  r.marked_queue = static_cast<std::uint16_t>(m);
  // A field the kind does not use must be zero, as the constructors leave
  // it: otherwise equal rules would not compare equal.
  const bool unused_zero = r.kind == rule_kind::opening      ? r.address == 0 && r.marked_queue == 0
                           : r.kind == rule_kind::connection ? r.port == 0 && r.address == 0
                                                             : r.marked_queue == 0;
  if (!unused_zero) return false;
  out.rule = r;
  out.id = id;
  out.index = index;
  out.count = count;
  return true;
}

std::vector<piece> pieces(const divert_rule& r, unsigned long long id, const chain_names& chains) {
  const std::vector<std::string> to_queue{"-j", "NFQUEUE", "--queue-num", std::to_string(r.divert_port)};
  struct planned {
    chain_ref chain;
    std::vector<std::string> matches;
    std::vector<std::string> target;
  };
  std::vector<planned> plan;
  switch (r.kind) {
    case rule_kind::opening:
      // The host's filter rules came first (security runs after filter):
      // what reaches this chain is what the host lets the user send.
      plan.push_back({chains.out,
                      {"-p", "tcp", "-m", "tcp", "--dport", std::to_string(r.port), "--syn", "-m", "addrtype",
                       "!", "--dst-type", "LOCAL", "-m", "owner", "--uid-owner", std::to_string(r.uid), "-m",
                       "conntrack", "--ctstate", "NEW"},
                      to_queue});
      break;
    case rule_kind::connection: {
      const std::string mark = hex(connection_mark(r.marked_queue));
      // No bypass: when nobody holds the queue, the kernel drops the packet.
      plan.push_back({chains.out,
                      {"-p", "tcp", "-m", "connmark", "--mark", mark, "-m", "conntrack", "--ctdir", "ORIGINAL"},
                      to_queue});
      if (r.marked_queue == r.divert_port) {
        // The divert layer gives a diverted opening SYN the queue's mark;
        // the connection keeps it, the packet goes on without it.
        plan.push_back({chains.post, {"-m", "mark", "--mark", mark}, {"-j", "CONNMARK", "--save-mark"}});
        plan.push_back({chains.post, {"-m", "mark", "--mark", mark}, {"-j", "MARK", "--set-xmark", "0x0/0xffffffff"}});
      }
      break;
    }
    case rule_kind::engine: {
      // Before connection tracking: rewritten here, the engine's packets
      // are seen as the server's answers on the client's connection.
      std::vector<std::string> target = to_queue;
      target.push_back("--queue-bypass");
      plan.push_back({chains.raw,
                      {"-p", "tcp", "-s", quad(r.address) + "/32", "!", "-d", "127.0.0.0/8", "-m", "tcp",
                       "--sport", std::to_string(r.port), "-m", "addrtype", "--dst-type", "LOCAL"},
                      target});
      break;
    }
  }
  std::vector<piece> out;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    piece p{plan[i].chain, plan[i].matches};
    p.words.insert(p.words.end(), {"-m", "comment", "--comment", encode(r, id, i, plan.size())});
    p.words.insert(p.words.end(), plan[i].target.begin(), plan[i].target.end());
    out.push_back(std::move(p));
  }
  return out;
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
    } else if (c == ' ' || c == '\t' || c == '\n') {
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

}  // namespace xt

namespace {

// The fixed environment of every front-end run.
const std::vector<std::string> kEnvironment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"};

std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "no message" : line;
}

bool executable(const char* path) { return access(path, X_OK) == 0; }

// The system's iptables (its own choice of front end) first, then either
// front end by name.
std::string find_front_end() {
  for (const char* path : {"/usr/sbin/iptables", "/sbin/iptables", "/usr/sbin/iptables-nft",
                           "/sbin/iptables-nft", "/usr/sbin/iptables-legacy", "/sbin/iptables-legacy"})
    if (executable(path)) return path;
  return std::string();
}

std::string find_nft() {
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft"})
    if (executable(path)) return path;
  return std::string();
}

struct listed_piece {
  xt::chain_ref chain;
  std::vector<std::string> words;  // after "-A <chain>"
  xt::decoded rule;
};

// What one listing found: our pieces, and which of our chains exist and are
// entered from their hooks.
struct listing_t {
  std::vector<listed_piece> pieces;
  std::map<std::string, bool> exists;   // by chain name
  std::map<std::string, bool> entered;  // by chain name
};

class netfilter_firewall : public firewall {
 public:
  netfilter_firewall(const std::string& base, int timeout_ms)
      : chains_(base), timeout_ms_(timeout_ms), program_(find_front_end()) {}

  std::vector<divert_rule> list_rules() override {
    const listing_t now = listing();
    // A rule counts only when every one of its pieces is there, in a chain
    // that its hook enters.
    std::map<unsigned long long, std::pair<xt::decoded, std::vector<bool>>> seen;
    for (const listed_piece& p : now.pieces) {
      auto& entry = seen[p.rule.id];
      if (entry.second.empty()) {
        entry.first = p.rule;
        entry.second.assign(p.rule.count, false);
      }
      const auto entered = now.entered.find(p.chain.name);
      if (p.rule.index < entry.second.size() && entry.first.rule == p.rule.rule && entered != now.entered.end() &&
          entered->second)
        entry.second[p.rule.index] = true;
    }
    std::vector<std::pair<unsigned long long, divert_rule>> complete;
    for (const auto& [id, entry] : seen)
      if (std::all_of(entry.second.begin(), entry.second.end(), [](bool b) { return b; }))
        complete.push_back({id, entry.first.rule});
    std::stable_sort(complete.begin(), complete.end(), [](const auto& a, const auto& b) {
      return a.second.number != b.second.number ? a.second.number < b.second.number : a.first < b.first;
    });
    std::vector<divert_rule> rules;
    for (const auto& c : complete) rules.push_back(c.second);
    return rules;
  }

  void add_rule(const divert_rule& rule) override {
    const std::vector<xt::piece> parts = xt::pieces(rule, next_id(), chains_);
    listing_t now = listing();
    for (const xt::piece& p : parts) ensure_chain(p.chain, now);
    for (const xt::piece& p : parts) {
      std::vector<std::string> args{"-w", "-t", p.chain.table, "-A", p.chain.name};
      args.insert(args.end(), p.words.begin(), p.words.end());
      check(iptables(args), "cannot add the divert rule");
    }
  }

  void delete_rules(std::uint16_t number) override {
    for (const listed_piece& p : listing().pieces)
      if (p.rule.rule.number == number) remove(p);
    tidy();
  }

  void delete_rule(const divert_rule& rule) override {
    const std::vector<listed_piece> listed = listing().pieces;
    unsigned long long last = 0;
    bool found = false;
    for (const listed_piece& p : listed)
      if (p.rule.rule == rule && (!found || p.rule.id > last)) {
        last = p.rule.id;
        found = true;
      }
    if (!found) return;
    for (const listed_piece& p : listed)
      if (p.rule.id == last) remove(p);
    tidy();
  }

  void delete_rules_of(std::uint16_t number, std::uint32_t uid) override {
    for (const listed_piece& p : listing().pieces)
      if (p.rule.rule.number == number && p.rule.rule.uid == uid) remove(p);
    tidy();
  }

 private:
  platformprocess::exit_status run(const std::string& program, const std::vector<std::string>& args) {
    platformprocess::spawn_options options;
    options.capture_output = true;
    options.no_input = true;
    options.environment = kEnvironment;
    options.clean = platformprocess::clean_state::always;
    options.timeout = std::chrono::milliseconds(timeout_ms_);
    platformprocess::exit_status status;
    try {
      status = platformprocess::run(program, args, options);
    } catch (const platformprocess::process_error& e) {
      throw firewall_error(e.what());
    }
    if (status.timed_out)
      throw firewall_timeout(program + " did not answer within " + std::to_string(timeout_ms_) + " ms");
    return status;
  }

  platformprocess::exit_status iptables(const std::vector<std::string>& args) {
    if (program_.empty()) throw firewall_error("cannot run iptables: not installed");
    return run(program_, args);
  }

  void check(const platformprocess::exit_status& s, const char* what) {
    if (!s.success()) throw firewall_error(std::string(what) + ": " + first_line(s.output));
  }

  // An id that grows with every rule added on this host, so that a listing
  // can give rules in the order they were added; micro-seconds of the clock,
  // never twice the same in one process.
  unsigned long long next_id() {
    static std::mutex mutex;
    static unsigned long long last = 0;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(mutex);
    last = std::max(last + 1, static_cast<unsigned long long>(now));
    return last;
  }

  // One "-S" of each table that holds a chain of ours.
  listing_t listing() {
    listing_t out;
    for (const xt::chain_ref& c : chains_.all()) {
      out.exists[c.name] = false;
      out.entered[c.name] = false;
    }
    for (const std::string& table : {chains_.raw.table, chains_.out.table, chains_.post.table}) {
      const platformprocess::exit_status r = iptables({"-w", "-t", table, "-S"});
      // A table the front end cannot list holds nothing of ours.
      if (!r.success()) continue;
      std::istringstream lines(r.output);
      for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> words = xt::split_line(line);
        if (words.size() < 2) continue;
        for (const xt::chain_ref& c : chains_.all()) {
          if (c.table != table) continue;
          if (words[0] == "-N" && words[1] == c.name) out.exists[c.name] = true;
          if (words.size() == 4 && words[0] == "-A" && words[1] == c.hook && words[2] == "-j" && words[3] == c.name)
            out.entered[c.name] = true;
          if (words[0] == "-A" && words[1] == c.name) {
            listed_piece p;
            if (!xt::decode(xt::comment_of(words), p.rule)) continue;
            p.chain = c;
            p.words.assign(words.begin() + 2, words.end());
            out.pieces.push_back(std::move(p));
          }
        }
      }
    }
    return out;
  }

  void ensure_chain(const xt::chain_ref& c, listing_t& now) {
    if (!now.exists.at(c.name)) {
      // Another redirector may make it at the same moment.
      const platformprocess::exit_status made = iptables({"-w", "-t", c.table, "-N", c.name});
      if (!made.success() && !iptables({"-w", "-t", c.table, "-S", c.name}).success())
        check(made, "cannot create the rule chain");
      // Listed once: a chain made now must not be made again for the next
      // piece in it.
      now.exists[c.name] = true;
    }
    // First in its hook: ours sees the user's packets whatever the
    // built-in chain's later rules accept.
    if (!now.entered.at(c.name)) {
      check(iptables({"-w", "-t", c.table, "-I", c.hook, "1", "-j", c.name}), "cannot enter the rule chain");
      now.entered[c.name] = true;
    }
  }

  void remove(const listed_piece& p) {
    std::vector<std::string> args{"-w", "-t", p.chain.table, "-D", p.chain.name};
    args.insert(args.end(), p.words.begin(), p.words.end());
    check(iptables(args), "cannot delete the divert rule");
  }

  // With no rule of ours left: no jump, no chain of ours, and with the
  // nf_tables front end no table that only held them.
  void tidy() {
    const listing_t now = listing();
    if (!now.pieces.empty()) return;
    for (const xt::chain_ref& c : chains_.all()) {
      if (!now.exists.at(c.name)) continue;
      while (iptables({"-w", "-t", c.table, "-D", c.hook, "-j", c.name}).success()) {
      }
      check(iptables({"-w", "-t", c.table, "-F", c.name}), "cannot empty the rule chain");
      check(iptables({"-w", "-t", c.table, "-X", c.name}), "cannot delete the rule chain");
    }
    drop_empty_tables();
  }

  // The nf_tables front end creates the tables and their base chains on
  // first use and leaves them behind. A table with no rule and no chain of
  // its own does nothing; remove it so nothing of ours stays.
  void drop_empty_tables() {
    const platformprocess::exit_status version = iptables({"--version"});
    if (version.output.find("nf_tables") == std::string::npos) return;
    const std::string nft = find_nft();
    if (nft.empty()) return;
    for (const std::string& table : {chains_.raw.table, chains_.out.table, chains_.post.table}) {
      const platformprocess::exit_status rules = iptables({"-w", "-t", table, "-S"});
      if (!rules.success()) continue;
      bool empty = true;
      std::istringstream lines(rules.output);
      for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> w = xt::split_line(line);
        if (w.empty()) continue;
        if (w[0] == "-P" && w.size() == 3 && w[2] == "ACCEPT") continue;
        empty = false;
      }
      if (empty) (void)run(nft, {"delete", "table", "ip", table});
    }
  }

  xt::chain_names chains_;
  int timeout_ms_;
  std::string program_;
};

}  // namespace

std::unique_ptr<firewall> make_netfilter_firewall(const std::string& base, int timeout_ms) {
  return std::make_unique<netfilter_firewall>(base, timeout_ms);
}

}  // namespace platformfirewall
