// Divert rules in netfilter, through the iptables front end with the
// NFQUEUE target. The front end is started by absolute path with an
// argument vector: no shell, no PATH look-up, in a process that runs as
// root. Protocol numbers and ports are written and read as numbers, so no
// system database (protocols, services) is needed.
#include <platformfirewall/firewall.h>

#include "iptables_rules.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

std::string address_code(const address_match& m) {
  switch (m.type) {
    case address_match::kind::any: return "a";
    case address_match::kind::me: return "m";
    case address_match::kind::network: break;
  }
  return "n:" + hex(m.address) + "/" + hex(m.mask);
}

std::string ports_code(const port_match& m) {
  if (m.type == port_match::kind::any || m.ports.empty()) return "-";
  std::string out = m.type == port_match::kind::range ? "r:" : m.type == port_match::kind::masked ? "k:" : "l:";
  for (std::size_t i = 0; i < m.ports.size(); ++i) out += (i ? "," : "") + std::to_string(m.ports[i]);
  return out;
}

bool read_number(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || v > max) return false;
  out = v;
  return true;
}

bool read_address(const std::string& code, address_match& m) {
  if (code == "a") {
    m = address_match{};
    return true;
  }
  if (code == "m") {
    m = address_match{address_match::kind::me, 0, 0};
    return true;
  }
  const std::size_t slash = code.find('/');
  unsigned long a = 0, k = 0;
  if (code.rfind("n:", 0) != 0 || slash == std::string::npos ||
      !read_number(code.substr(2, slash - 2), 0xffffffffUL, a) ||
      !read_number(code.substr(slash + 1), 0xffffffffUL, k))
    return false;
  m = address_match{address_match::kind::network, static_cast<std::uint32_t>(a),
                    static_cast<std::uint32_t>(k)};
  return true;
}

bool read_ports(const std::string& code, port_match& m) {
  m = port_match{};
  if (code == "-") return true;
  if (code.size() < 3 || code[1] != ':') return false;
  m.type = code[0] == 'r' ? port_match::kind::range
           : code[0] == 'k' ? port_match::kind::masked
           : code[0] == 'l' ? port_match::kind::list
                            : port_match::kind::any;
  if (m.type == port_match::kind::any) return false;
  std::istringstream items(code.substr(2));
  for (std::string item; std::getline(items, item, ',');) {
    unsigned long v = 0;
    if (!read_number(item, 65535, v)) return false;
    m.ports.push_back(static_cast<std::uint16_t>(v));
  }
  return !m.ports.empty();
}

// "--sport"/"--dport" words for a port match; a mask becomes the range of
// ports it lets through when that is one range, which is all the
// redirector asks for.
void port_words(std::vector<std::string>& w, const port_match& m, const char* option) {
  if (m.type == port_match::kind::any || m.ports.empty()) return;
  std::vector<std::string> items;
  std::size_t i = 0;
  if (m.type == port_match::kind::range && m.ports.size() >= 2) {
    items.push_back(std::to_string(m.ports[0]) + ":" + std::to_string(m.ports[1]));
    i = 2;
  } else if (m.type == port_match::kind::masked && m.ports.size() >= 2) {
    const std::uint16_t mask = m.ports[1];
    const std::uint16_t low = m.ports[0] & mask;
    const std::uint16_t high = static_cast<std::uint16_t>(low | static_cast<std::uint16_t>(~mask));
    items.push_back(std::to_string(low) + ":" + std::to_string(high));
    i = 2;
  }
  for (; i < m.ports.size(); ++i) items.push_back(std::to_string(m.ports[i]));
  if (items.size() == 1) {
    w.insert(w.end(), {option, items[0]});
    return;
  }
  std::string joined;
  for (std::size_t k = 0; k < items.size(); ++k) joined += (k ? "," : "") + items[k];
  w.insert(w.end(), {"-m", "multiport", std::string(option == std::string("--sport") ? "--sports" : "--dports"),
                     joined});
}

std::string network_text(const address_match& m) {
  return quad(m.address & m.mask) + "/" + quad(m.mask);
}

}  // namespace

std::uint32_t reinjected_mark(std::uint16_t queue) {
  return (static_cast<std::uint32_t>(queue) << 16) | kReinjectedMark;
}

std::string encode(const divert_rule& r, unsigned long id, std::size_t index, std::size_t count) {
  return "quorlix n=" + std::to_string(r.number) + " id=" + std::to_string(id) + " k=" +
         std::to_string(index) + "/" + std::to_string(count) + " q=" + std::to_string(r.divert_port) +
         " p=" + std::to_string(r.protocol) + " s=" + address_code(r.source) + " sp=" +
         ports_code(r.source_ports) + " d=" + address_code(r.destination) + " dp=" +
         ports_code(r.destination_ports) + " u=" + std::to_string(r.uid);
}

bool decode(const std::string& comment, decoded& out) {
  std::istringstream words(comment);
  std::string word;
  if (!(words >> word) || word != "quorlix") return false;
  std::map<std::string, std::string> fields;
  while (words >> word) {
    const std::size_t eq = word.find('=');
    if (eq == std::string::npos) return false;
    fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  for (const char* key : {"n", "id", "k", "q", "p", "s", "sp", "d", "dp", "u"})
    if (fields.count(key) == 0) return false;
  unsigned long n = 0, id = 0, q = 0, p = 0, u = 0, index = 0, count = 0;
  const std::string& k = fields["k"];
  const std::size_t slash = k.find('/');
  if (!read_number(fields["n"], 65535, n) || !read_number(fields["id"], 0xffffffffUL, id) ||
      !read_number(fields["q"], 65535, q) || !read_number(fields["p"], 255, p) ||
      !read_number(fields["u"], 0xffffffffUL, u) || slash == std::string::npos ||
      !read_number(k.substr(0, slash), 64, index) || !read_number(k.substr(slash + 1), 64, count) ||
      index >= count)
    return false;
  divert_rule& r = out.rule;
  r.number = static_cast<std::uint16_t>(n);
  r.divert_port = static_cast<std::uint16_t>(q);
  r.protocol = static_cast<std::uint8_t>(p);
  r.uid = static_cast<std::uint32_t>(u);
  if (!read_address(fields["s"], r.source) || !read_address(fields["d"], r.destination) ||
      !read_ports(fields["sp"], r.source_ports) || !read_ports(fields["dp"], r.destination_ports))
    return false;
  out.id = id;
  out.index = index;
  out.count = count;
  return true;
}

std::vector<piece> pieces(const divert_rule& r, unsigned long id, const chain_names& chains) {
  const std::string queue = std::to_string(r.divert_port);
  const std::string mark = hex(reinjected_mark(r.divert_port));
  std::vector<std::vector<std::string>> matches;  // per piece, before comment and target
  std::vector<std::pair<std::string, std::string>> where;  // table, chain
  std::vector<std::vector<std::string>> targets;
  const std::vector<std::string> queue_target{"-j", "NFQUEUE", "--queue-num", queue};
  std::vector<std::string> ports;
  port_words(ports, r.source_ports, "--sport");
  port_words(ports, r.destination_ports, "--dport");
  std::vector<std::string> proto{"-p", std::to_string(r.protocol)};
  if (r.protocol == 6 && !ports.empty()) proto.insert(proto.end(), {"-m", "tcp"});

  auto base = [&](std::vector<std::string> extra) {
    std::vector<std::string> w = proto;
    w.insert(w.end(), ports.begin(), ports.end());
    w.insert(w.end(), extra.begin(), extra.end());
    return w;
  };

  const bool to_me = r.destination.type == address_match::kind::me;
  const bool to_network = r.destination.type == address_match::kind::network;
  const bool from_network = r.source.type == address_match::kind::network;
  if (to_me || (to_network && !from_network)) {
    // The second pass: what we sent on and loopback brings back in.
    std::vector<std::string> extra{"-i", "lo"};
    if (to_network) extra.insert(extra.end(), {"-d", network_text(r.destination)});
    extra.insert(extra.end(), {"-m", "mark", "--mark", mark});
    matches.push_back(base(extra));
    where.push_back({"filter", chains.in});
    targets.push_back(queue_target);
  } else if (from_network) {
    // The engine's side: from its address to the client's local address.
    // Loopback-to-loopback traffic is never ours: a diverted client's
    // address is the one it uses towards a server elsewhere.
    std::vector<std::string> extra{"-s", network_text(r.source), "!", "-d", "127.0.0.0/8", "-m",
                                   "addrtype", "--dst-type", "LOCAL"};
    if (to_network) extra.insert(extra.end(), {"-d", network_text(r.destination)});
    std::vector<std::string> queued = extra;
    queued.insert(queued.end(), {"-m", "mark", "!", "--mark", mark});
    matches.push_back(base(queued));
    where.push_back({"filter", chains.out});
    targets.push_back(queue_target);
    // Rewritten packets would confuse connection tracking, which saw the
    // client's connection to the server, not this one.
    matches.push_back(base(extra));
    where.push_back({"raw", chains.raw});
    targets.push_back({"-j", "CT", "--notrack"});
  } else {
    // The client's side: the user's opening SYN, then every other packet to
    // those ports (the last ones of a closed socket have no owner left).
    const std::vector<std::string> remote{"-m", "addrtype", "!", "--dst-type", "LOCAL"};
    std::vector<std::string> syn = remote;
    if (r.protocol == 6) {
      if (ports.empty()) syn.insert(syn.end(), {"-m", "tcp"});
      syn.push_back("--syn");
    }
    syn.insert(syn.end(), {"-m", "owner", "--uid-owner", std::to_string(r.uid)});
    matches.push_back(base(syn));
    where.push_back({"filter", chains.out});
    targets.push_back(queue_target);
    if (r.protocol == 6) {
      std::vector<std::string> rest = remote;
      if (ports.empty()) rest.insert(rest.end(), {"-m", "tcp"});
      rest.insert(rest.end(), {"!", "--syn"});
      matches.push_back(base(rest));
      where.push_back({"filter", chains.out});
      targets.push_back(queue_target);
    }
  }

  std::vector<piece> out;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    piece p{where[i].first, where[i].second, matches[i]};
    p.words.insert(p.words.end(), {"-m", "comment", "--comment", encode(r, id, i, matches.size())});
    p.words.insert(p.words.end(), targets[i].begin(), targets[i].end());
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

struct run_result {
  int status = 0;
  std::string output;  // standard output and error together
};

// Runs `program` (an absolute path) with `args`, without a shell, and
// waits at most `timeout_ms`.
run_result run(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    throw firewall_error("cannot run " + program + ": " + std::strerror(errno));
  if (pipe2(in, O_CLOEXEC) != 0) {
    const int error = errno;
    close(out[0]);
    close(out[1]);
    throw firewall_error("cannot run " + program + ": " + std::strerror(error));
  }
  std::vector<std::string> copies;
  copies.push_back(program);
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  static char* const empty_environment[] = {nullptr};

  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
    throw firewall_error("cannot run " + program + ": " + std::strerror(error));
  }
  if (child == 0) {
    // Standard input: a pipe with no writer, so nothing can wait on it.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    // Nothing else of ours (the packet queue, sockets) goes to the front end.
    close_range(3, ~0U, 0);
    execve(program.c_str(), argv.data(), empty_environment);
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  close(in[1]);

  run_result result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (timed_out) kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    throw firewall_timeout(program + " did not answer within " + std::to_string(timeout_ms) + " ms");
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && result.output.empty())
    throw firewall_error("cannot run " + program);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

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
  std::string table;
  std::string chain;
  std::vector<std::string> words;  // after "-A <chain>"
  xt::decoded rule;
};

class netfilter_firewall : public firewall {
 public:
  netfilter_firewall(const std::string& base, int timeout_ms)
      : chains_(base), timeout_ms_(timeout_ms), program_(find_front_end()) {}

  std::vector<divert_rule> list_rules() override {
    // A rule counts only when every one of its pieces is there.
    std::map<unsigned long, std::pair<xt::decoded, std::vector<bool>>> seen;
    for (const listed_piece& p : listing()) {
      auto& entry = seen[p.rule.id];
      if (entry.second.empty()) {
        entry.first = p.rule;
        entry.second.assign(p.rule.count, false);
      }
      if (p.rule.index < entry.second.size()) entry.second[p.rule.index] = true;
    }
    std::vector<std::pair<unsigned long, divert_rule>> complete;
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
    unsigned long next_id = 1;
    for (const listed_piece& p : listing()) next_id = std::max(next_id, p.rule.id + 1);
    ensure_chains();
    for (const xt::piece& p : xt::pieces(rule, next_id, chains_)) {
      std::vector<std::string> args{"-w", "-t", p.table, "-A", p.chain};
      args.insert(args.end(), p.words.begin(), p.words.end());
      check(iptables(args), "cannot add the divert rule");
    }
  }

  void delete_rules(std::uint16_t number) override {
    for (const listed_piece& p : listing())
      if (p.rule.rule.number == number) remove(p);
    tidy();
  }

  void delete_rule(const divert_rule& rule) override {
    unsigned long last = 0;
    const std::vector<listed_piece> pieces = listing();
    for (const listed_piece& p : pieces)
      if (p.rule.rule == rule) last = std::max(last, p.rule.id);
    for (const listed_piece& p : pieces)
      if (last != 0 && p.rule.id == last) remove(p);
    tidy();
  }

 private:
  run_result iptables(const std::vector<std::string>& args) {
    if (program_.empty()) throw firewall_error("cannot run iptables: not installed");
    return run(program_, args, timeout_ms_);
  }

  void check(const run_result& r, const char* what) {
    if (r.status != 0) throw firewall_error(std::string(what) + ": " + first_line(r.output));
  }

  struct chain_ref {
    const char* table;
    const std::string* chain;
    const char* hook;
  };
  std::vector<chain_ref> our_chains() const {
    return {{"filter", &chains_.out, "OUTPUT"}, {"filter", &chains_.in, "INPUT"}, {"raw", &chains_.raw, "OUTPUT"}};
  }

  bool chain_exists(const char* table, const std::string& chain) {
    return iptables({"-w", "-t", table, "-S", chain}).status == 0;
  }

  std::vector<listed_piece> listing() {
    std::vector<listed_piece> out;
    for (const chain_ref& c : our_chains()) {
      const run_result r = iptables({"-w", "-t", c.table, "-S", *c.chain});
      // No chain yet means no rules of ours there.
      if (r.status != 0) continue;
      std::istringstream lines(r.output);
      for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> words = xt::split_line(line);
        if (words.size() < 2 || words[0] != "-A") continue;
        listed_piece p;
        if (!xt::decode(xt::comment_of(words), p.rule)) continue;
        p.table = c.table;
        p.chain = *c.chain;
        p.words.assign(words.begin() + 2, words.end());
        out.push_back(std::move(p));
      }
    }
    return out;
  }

  void ensure_chains() {
    for (const chain_ref& c : our_chains()) {
      if (!chain_exists(c.table, *c.chain))
        check(iptables({"-w", "-t", c.table, "-N", *c.chain}), "cannot create the rule chain");
      if (iptables({"-w", "-t", c.table, "-C", c.hook, "-j", *c.chain}).status != 0)
        check(iptables({"-w", "-t", c.table, "-I", c.hook, "1", "-j", *c.chain}),
              "cannot enter the rule chain");
    }
  }

  void remove(const listed_piece& p) {
    std::vector<std::string> args{"-w", "-t", p.table, "-D", p.chain};
    args.insert(args.end(), p.words.begin(), p.words.end());
    check(iptables(args), "cannot delete the divert rule");
  }

  // With no rule of ours left: no jump, no chain of ours, and with the
  // nf_tables front end no table that only held them.
  void tidy() {
    if (!listing().empty()) return;
    for (const chain_ref& c : our_chains()) {
      if (!chain_exists(c.table, *c.chain)) continue;
      while (iptables({"-w", "-t", c.table, "-D", c.hook, "-j", *c.chain}).status == 0) {
      }
      check(iptables({"-w", "-t", c.table, "-F", *c.chain}), "cannot empty the rule chain");
      check(iptables({"-w", "-t", c.table, "-X", *c.chain}), "cannot delete the rule chain");
    }
    drop_empty_tables();
  }

  // The nf_tables front end creates the tables and their base chains on
  // first use and leaves them behind. A table with no rule and no chain of
  // its own does nothing; remove it so nothing of ours stays.
  void drop_empty_tables() {
    const run_result version = iptables({"--version"});
    if (version.output.find("nf_tables") == std::string::npos) return;
    const std::string nft = find_nft();
    if (nft.empty()) return;
    for (const char* table : {"filter", "raw"}) {
      const run_result rules = iptables({"-w", "-t", table, "-S"});
      if (rules.status != 0) continue;
      bool empty = true;
      std::istringstream lines(rules.output);
      for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> w = xt::split_line(line);
        if (w.empty()) continue;
        if (w[0] == "-P" && w.size() == 3 && w[2] == "ACCEPT") continue;
        empty = false;
      }
      if (empty) (void)run(nft, {"delete", "table", "ip", table}, timeout_ms_);
    }
  }

  xt::chain_names chains_;
  int timeout_ms_;
  std::string program_;
};

}  // namespace

std::unique_ptr<firewall> make_netfilter_firewall(const std::string& table, int timeout_ms) {
  return std::make_unique<netfilter_firewall>(table, timeout_ms);
}

}  // namespace platformfirewall
