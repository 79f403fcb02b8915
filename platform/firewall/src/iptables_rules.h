// How a divert rule becomes netfilter rules of the iptables front end, and
// how they are read back. Kept apart from running the front end so tests can
// check the rule text without root.
#pragma once

#include <platformfirewall/firewall.h>

#include <string>
#include <vector>

namespace platformfirewall::xt {

// The chains of ours, made from the factory's name: the filter table's
// output and input chains and the raw table's output chain.
struct chain_names {
  std::string out, in, raw;
  explicit chain_names(const std::string& base)
      : out(base + "-out"), in(base + "-in"), raw(base + "-raw") {}
};

// One netfilter rule: its table, its chain and the words after
// "-A <chain>" (matches, comment, target).
struct piece {
  std::string table;
  std::string chain;
  std::vector<std::string> words;
};

// The mark the divert layer sets on packets of queue `queue` that it sends on.
std::uint32_t reinjected_mark(std::uint16_t queue);

// The comment text that carries the whole rule, so a listing gives back the
// rule exactly: "quorlix n=<number> id=<id> k=<index>/<count> ...".
std::string encode(const divert_rule& rule, unsigned long id, std::size_t index, std::size_t count);

// The netfilter rules one divert rule needs, each carrying its comment.
std::vector<piece> pieces(const divert_rule& rule, unsigned long id, const chain_names& chains);

// One of our comments read back; false when the text is not one of ours.
struct decoded {
  divert_rule rule;
  unsigned long id = 0;
  std::size_t index = 0;
  std::size_t count = 0;
};
bool decode(const std::string& comment, decoded& out);

// The words of one "-S" line, with double-quoted words joined again.
std::vector<std::string> split_line(const std::string& line);

// The comment of a "-S" line's words, or "".
std::string comment_of(const std::vector<std::string>& words);

}  // namespace platformfirewall::xt
