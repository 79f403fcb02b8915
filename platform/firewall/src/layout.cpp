// The families, tables and chain names of our rules.
#include "layout.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platformfirewall::xt {

const char* family_name(family f) { return f == family::ipv4 ? "IPv4" : "IPv6"; }

const std::vector<table_ref>& tables_of(family f) {
  static const std::vector<table_ref> ipv4 = {{family::ipv4, "raw", 'r', "OUTPUT"},
                                              {family::ipv4, "security", 'o', "OUTPUT"},
                                              {family::ipv4, "mangle", 'p', "POSTROUTING"},
                                              {family::ipv4, "filter", 'f', "OUTPUT"}};
  static const std::vector<table_ref> ipv6 = {{family::ipv6, "filter", '6', "OUTPUT"}};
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
  return {table.name, std::move(name), users(table).name, table.fam};
}

chain_ref names::guard(const table_ref& table) const {
  return {table.name, base_ + "-guard-" + table.letter, table.hook, table.fam};
}

chain_ref names::users(const table_ref& table) const {
  return {table.name, base_ + "-users-" + table.letter, guard(table).name, table.fam};
}

bool names::ours(const std::string& name) const {
  return name.size() > base_.size() && name.compare(0, base_.size(), base_) == 0 && name[base_.size()] == '-';
}

bool names::shared(const std::string& name) const {
  for (const family f : kFamilies)
    for (const table_ref& t : tables_of(f))
      if (name == guard(t).name || name == users(t).name) return true;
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
