// How a divert rule becomes netfilter rules of the iptables front end, and
// how they are read back. Kept apart from running the front end so tests can
// check the rule text without root.
#pragma once

#include <platformfirewall/firewall.h>

#include <string>
#include <vector>

namespace platformfirewall::xt {

// One of our chains: its table, its name (made from the factory's base
// name) and the built-in chain that enters it.
struct chain_ref {
  std::string table;
  std::string name;
  std::string hook;
};

// Our three chains: raw OUTPUT, security OUTPUT, mangle POSTROUTING.
struct chain_names {
  chain_ref raw, out, post;
  explicit chain_names(const std::string& base)
      : raw{"raw", base + "-raw", "OUTPUT"},
        out{"security", base + "-out", "OUTPUT"},
        post{"mangle", base + "-post", "POSTROUTING"} {}
  std::vector<chain_ref> all() const { return {raw, out, post}; }
};

// One netfilter rule: its chain and the words after "-A <chain>" (matches,
// comment, target).
struct piece {
  chain_ref chain;
  std::vector<std::string> words;
};

// The comment text that carries the whole rule, so that a listing gives the
// rule back exactly: "quorlix n=<number> u=<uid> q=<queue> k=<kind> p=<port>
// a=<address> m=<marked queue> id=<id> part=<index>/<count>".
std::string encode(const divert_rule& rule, unsigned long long id, std::size_t index, std::size_t count);

// The netfilter rules one divert rule needs, each carrying its comment.
std::vector<piece> pieces(const divert_rule& rule, unsigned long long id, const chain_names& chains);

// One of our comments read back; false when the text is not one of ours.
struct decoded {
  divert_rule rule;
  unsigned long long id = 0;
  std::size_t index = 0;
  std::size_t count = 0;
};
bool decode(const std::string& comment, decoded& out);

// The words of one "-S" line, with double-quoted words joined again.
std::vector<std::string> split_line(const std::string& line);

// The comment of a "-S" line's words, or "".
std::string comment_of(const std::vector<std::string>& words);

}  // namespace platformfirewall::xt
