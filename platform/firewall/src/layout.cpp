// The families, tables and chain names of our rules.
#include "layout.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platformfirewall::xt {

const char* family_name(family f) { return f == family::ipv4 ? "IPv4" : "IPv6"; }

const std::vector<table_ref>& tables_of(family f) {
  // Security's blocks are entered by the owners' sockets and by their
  // diverted connections' marks (what an orphaned socket sends has only
  // the mark); mangle's by the marks; filter's by the sockets.
  static const std::vector<table_ref> ipv4 = {{family::ipv4, "raw", 'r', "OUTPUT", 0},
                                              {family::ipv4, "security", 'o', "OUTPUT", 2},
                                              {family::ipv4, "mangle", 'p', "POSTROUTING", 1},
                                              {family::ipv4, "filter", 'f', "OUTPUT", 1}};
  static const std::vector<table_ref> ipv6 = {{family::ipv6, "filter", '6', "OUTPUT", 1}};
  return f == family::ipv4 ? ipv4 : ipv6;
}

const table_ref* find_table(family f, const std::string& name) {
  for (const table_ref& t : tables_of(f))
    if (name == t.name) return &t;
  return nullptr;
}

chain_ref names::owner_chain(const owner_t& owner, const table_ref& table) const {
  std::string name = base_;
  name.append("-").append(std::to_string(owner.number)).append("-").append(std::to_string(owner.uid)).append("-");
  name.push_back(table.letter);
  if (table.dispatch == 0) return {table.name, std::move(name), users(table).name, table.fam};
  return {table.name, std::move(name), block(table, block_of(owner.uid)).name, table.fam, 1, true};
}

chain_ref names::guard(const table_ref& table) const {
  return {table.name, base_ + "-guard-" + table.letter, table.hook, table.fam};
}

chain_ref names::users(const table_ref& table) const {
  return {table.name, base_ + "-users-" + table.letter, guard(table).name, table.fam};
}

chain_ref names::block(const table_ref& table, std::uint32_t block) const {
  return {table.name, users(table).name + "-" + std::to_string(block), users(table).name, table.fam, table.dispatch};
}

bool names::parse_block(family f, const std::string& name, const table_ref*& table, std::uint32_t& block) const {
  for (const table_ref& t : tables_of(f)) {
    const std::string stem = users(t).name + "-";
    unsigned long long b = 0;
    if (t.dispatch > 0 && name.compare(0, stem.size(), stem) == 0 &&
        read_decimal(name.substr(stem.size()), 0xffffffffULL >> kBlockBits, b)) {
      table = &t;
      block = static_cast<std::uint32_t>(b);
      return true;
    }
  }
  return false;
}

bool names::ours(const std::string& name) const {
  return name.size() > base_.size() && name.compare(0, base_.size(), base_) == 0 && name[base_.size()] == '-';
}

bool names::shared(const std::string& name) const {
  const table_ref* table = nullptr;
  std::uint32_t block = 0;
  for (const family f : kFamilies) {
    for (const table_ref& t : tables_of(f))
      if (name == guard(t).name || name == users(t).name) return true;
    if (parse_block(f, name, table, block)) return true;
  }
  return false;
}

bool names::parse(family f, const std::string& name, owner_t& owner, const table_ref*& table) const {
  if (!ours(name) || name.size() < base_.size() + 6) return false;
  const std::string rest = name.substr(base_.size() + 1);
  if (rest[rest.size() - 2] != '-') return false;
  table = nullptr;
  for (const table_ref& t : tables_of(f))
    if (t.letter == rest.back()) table = &t;
  if (table == nullptr) return false;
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

std::string quad(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
         std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", v);
  return text;
}

bool read_decimal(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
      (text.size() > 1 && text[0] == '0'))
    return false;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || v > max) return false;
  out = v;
  return true;
}

}  // namespace platformfirewall::xt
