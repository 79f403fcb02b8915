// Reader of a user's redirector settings. Lines are key=value as in the
// engine's configuration; only our five keys are looked at, so comment
// lines and the engine's other keys pass unnoticed.
#include <redirsettings/settings.h>

#include <cpputils/config_lines.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace redirsettings {

const char* const kKeys[kKeyCount] = {"TR_ADDRESS_TO_LISTEN", "LSP_PORTS", "LSP_OSX_PORTS_TO_LISTEN",
                                      "LSP_IGNORE_APPLICATIONS", "TR_REDIRECTOR_KEY"};

const std::vector<std::uint16_t>& default_hijack_ports() {
  static const std::vector<std::uint16_t> ports = [] {
    redirector_config read;
    parse_notes notes{no_messages(), {}};
    parse_hijack_ports("LSP_PORTS", kDefaultHijackPortsText, read, notes);
    return read.hijack_ports;
  }();
  return ports;
}

std::vector<std::uint16_t> divert_candidates(const redirector_config& config) {
  std::vector<std::uint16_t> candidates = config.divert_ports;
  if (candidates.empty())
    for (unsigned p = kDefaultQueueFirst; p <= kDefaultQueueLast; ++p) candidates.push_back(static_cast<std::uint16_t>(p));
  return candidates;
}

messages& no_messages() {
  class none : public messages {
   public:
    void error(const std::string&) override {}
  };
  static none quiet;
  return quiet;
}

std::string describe(const refusal& why) {
  return "line " + std::to_string(why.line) + " (" + why.key + "): " + why.what;
}

namespace {

using parser = int (*)(const char*, const std::string&, redirector_config&, parse_notes&);

const parser parsers[kKeyCount] = {&parse_listen_address, &parse_hijack_ports, &parse_divert_ports,
                                   &parse_ignore_applications, &parse_redirector_key};

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  va_list args, again;
  va_start(args, pattern);
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, pattern, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, pattern, again);
  va_end(again);
  return out;
}

// A leading decimal number as "%d" reads it: blanks skipped, optional sign.
bool scan_int(const std::string& text, std::int32_t& value) {
  const char* start = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(start, &end, 10);
  if (end == start) return false;
  // Clamp what does not fit instead of leaving it undefined.
  value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<std::int32_t>(v);
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_list_separator(char c) { return c == ',' || c == ';'; }

std::string trimmed(const std::string& text) {
  std::size_t first = 0, last = text.size();
  while (first < last && is_blank(text[first])) ++first;
  while (last > first && is_blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// One item of a port list into `seen`; false, with notes.what set, when
// it is no port and no range of ports within 0 to 65535.
bool take_item(const char* key, const std::string& item, std::vector<bool>& seen, parse_notes& notes) {
  std::size_t pos = 0;
  long long first = 0, last = 0;
  if (!parse_number(item, pos, first)) {
    notes.what = "'" + item + "' is no port and no range of ports";
    return false;
  }
  last = first;
  if (pos < item.size() && item[pos] == '-') {
    ++pos;
    if (!parse_number(item, pos, last) || last < first) {
      notes.say.error(format("redirector: format error for '%s'\n", key));
      notes.what = "'" + item + "' is no range of ports (it needs a last port, not below its first)";
      return false;
    }
  }
  if (pos != item.size()) {
    notes.what = "'" + item + "' is no port and no range of ports";
    return false;
  }
  for (const long long port : {first, last})
    if (port < 0 || port > 65535) {
      notes.say.error(format("redirector: Warning, port %d out of range (0-65535)\n", static_cast<int>(port)));
      notes.what = "'" + item + "' is out of the port range (0-65535)";
      return false;
    }
  // No connection goes to port 0, and queue 0 stands for none wherever a
  // queue is named: a list with it would be taken as something else than
  // it says (and kept for the next boot as a list nobody can refuse).
  if (first == 0) {
    notes.say.error(format("redirector: port 0 in '%s' cannot be diverted\n", key));
    notes.what = "'" + item + "' holds port 0, which cannot be diverted";
    return false;
  }
  for (long long port = first; port <= last; ++port) seen[static_cast<std::size_t>(port)] = true;
  return true;
}

int parse_port_list(const char* key, const std::string& value, std::vector<std::uint16_t>& out,
                    const char* none_message, bool log_each, std::size_t max_ports, parse_notes& notes) {
  std::string text = value;
  // A Windows line end leaves its carriage return in the value.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::vector<bool> seen(65536, false);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_list_separator(text[end])) ++end;
    const std::string item = trimmed(text.substr(start, end - start));
    // Doubled separators and one at the end add nothing, as the
    // configuration program writes and reads the list.
    if (!item.empty() && !take_item(key, item, seen, notes)) return -1;
    start = end + 1;
  }

  std::vector<std::uint16_t> ports;
  for (std::size_t port = 0; port < seen.size(); ++port)
    if (seen[port]) ports.push_back(static_cast<std::uint16_t>(port));

  if (ports.size() > max_ports) {
    // Refused whole: a list cut to its first ports would divert what was
    // not asked for and pass the rest unseen.
    notes.say.error(format("redirector: too many ports for '%s': %zu, at most %zu\n", key, ports.size(), max_ports));
    notes.what = std::to_string(ports.size()) + " ports, at most " + std::to_string(max_ports);
    return -1;
  }
  if (ports.empty()) {
    notes.say.error(format(none_message, key));
    return 0;
  }
  if (log_each && notes.say.wants_debug())
    for (const std::uint16_t port : ports) notes.say.debug(format("Added this port to struct: %d", port));
  out = std::move(ports);
  return 0;
}

}  // namespace

bool parse_number(const std::string& text, std::size_t& pos, long long& value) {
  std::size_t p = pos;
  while (p < text.size() && text[p] == ' ') ++p;
  const std::size_t start = p;
  if (p < text.size() && text[p] == '-') ++p;
  const std::size_t digits = p;
  while (p < text.size() && text[p] >= '0' && text[p] <= '9') ++p;
  if (p == digits) return false;
  // Saturate far beyond the port range; such values are out of range anyway.
  long long v = 0;
  for (std::size_t i = digits; i < p; ++i) {
    if (v < 100000000) v = v * 10 + (text[i] - '0');
  }
  value = text[start] == '-' ? -v : v;
  while (p < text.size() && text[p] == ' ') ++p;
  pos = p;
  return true;
}

std::size_t count_list_items(const std::string& text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (is_blank(c) || is_list_separator(c)) {
      ++i;
      continue;
    }
    ++count;
    while (i < text.size() && !is_list_separator(text[i])) ++i;
  }
  return count;
}

int parse_listen_address(const char* key, const std::string& value, redirector_config& record, parse_notes& notes) {
  std::string_view host, port_text;
  if (!cpputils::splitHostPort(value, host, port_text)) {
    notes.say.error(format("redirector: format error for '%s' in '%s'\n", key, value.c_str()));
    notes.what = "'" + value + "' is no host:port";
    return -1;
  }
  if (host.size() > ENGINE_HOST_MAX) {
    notes.say.error(format("redirector: parameter for '%s' too long: '%s'\n", key, value.c_str()));
    notes.what = "the host is longer than " + std::to_string(ENGINE_HOST_MAX) + " characters";
    return -1;
  }
  std::int32_t port = 0;
  if (!scan_int(std::string(port_text), port)) {
    notes.say.error(format("redirector: parameter for '%s' illegal;: '%s'\n", key, value.c_str()));
    notes.what = "'" + value + "' has no port number";
    return -1;
  }
  record.engine_host = std::string(host);
  record.engine_port = port;
  return 0;
}

int parse_hijack_ports(const char* key, const std::string& value, redirector_config& record, parse_notes& notes) {
  return parse_port_list(key, value, record.hijack_ports, "No valid ports found for %s\n", true, HIJACK_PORTS_MAX,
                         notes);
}

int parse_divert_ports(const char* key, const std::string& value, redirector_config& record, parse_notes& notes) {
  return parse_port_list(key, value, record.divert_ports, "No valid dports found for %s\n", false, 65536, notes);
}

int parse_ignore_applications(const char* key, const std::string& value, redirector_config& record,
                              parse_notes& notes) {
  if (count_list_items(value) == 0) return 0;
  std::vector<std::string> names;
  std::string name;
  bool in_name = false;
  // Walk one past the end: the end closes the last name like a separator.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    const char c = i < value.size() ? value[i] : '\0';
    if (c == '\0' || is_list_separator(c)) {
      // Blanks inside a name stay; blanks after it are dropped.
      while (!name.empty() && is_blank(name.back())) name.pop_back();
      if (name.empty())
        notes.say.error(format("redirector: format error for '%s' in '%s'\n", key, value.c_str()));
      else
        names.push_back(name);
      name.clear();
      in_name = false;
    } else if (!in_name && is_blank(c)) {
      continue;
    } else {
      in_name = true;
      name.push_back(c);
    }
  }
  record.ignore_applications = std::move(names);
  return 0;
}

int parse_redirector_key(const char* key, const std::string& value, redirector_config& record, parse_notes& notes) {
  if (value.size() > REDIRECTOR_KEY_MAX) {
    // The key is a secret: its value never reaches a message.
    notes.say.error(format("redirector: parameter for '%s' too long: '%s'\n", key, "(hidden)"));
    notes.what = "the key is longer than " + std::to_string(REDIRECTOR_KEY_MAX) + " characters";
    return -1;
  }
  if (value.empty()) return 0;
  record.redirector_key = value;
  return 0;
}

int read_config_text(std::string_view text, redirector_config& record, messages& say, refusal* why) {
  record = redirector_config{};
  const auto refuse = [&](unsigned line, const char* key, std::string what) {
    free_config(record);
    record = redirector_config{};
    if (why != nullptr) *why = refusal{line, key, std::move(what)};
    return -1;
  };
  unsigned line = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // A piece of at most LINE_PIECE_MAX characters, its line feed
    // included, as a 256-byte line buffer would take it: a longer line
    // becomes several pieces, each read as a line.
    std::size_t end = pos;
    bool ends_line = false;
    while (end < text.size() && end - pos < LINE_PIECE_MAX)
      if (text[end++] == '\n') {
        ends_line = true;
        break;
      }
    const bool cut = !ends_line && end - pos == LINE_PIECE_MAX && end < text.size() && text[end] != '\n';
    std::string_view piece = text.substr(pos, end - pos);
    const unsigned this_line = line;
    if (ends_line) ++line;
    pos = end;
    // A zero byte ends the line's text, as it would in a C string; in a
    // line of ours it would drop the rest of the value without a word.
    const std::size_t nul = piece.find('\0');
    if (nul != std::string_view::npos) piece = piece.substr(0, nul);
    cpputils::ConfigLine parts;
    if (!cpputils::splitConfigLine(piece, parts)) continue;
    for (std::size_t k = 0; k < kKeyCount; ++k) {
      if (parts.key != kKeys[k]) continue;
      if (say.wants_debug()) say.debug(format("line is: %s", kKeys[k]));
      if (nul != std::string_view::npos) {
        say.error(format("redirector: line for '%s' holds a zero byte: refused\n", kKeys[k]));
        return refuse(this_line, kKeys[k], "the line holds a zero byte");
      }
      if (cut) {
        // Its value would be cut: refused, never taken in part.
        say.error(format("redirector: line for '%s' is longer than %zu characters: refused\n", kKeys[k],
                         LINE_PIECE_MAX));
        return refuse(this_line, kKeys[k], "the line is longer than " + std::to_string(LINE_PIECE_MAX) +
                                               " characters");
      }
      std::string value(parts.value);
      while (!value.empty() && value.back() == '\n') value.pop_back();
      parse_notes notes{say, {}};
      if (parsers[k](kKeys[k], value, record, notes) != 0) return refuse(this_line, kKeys[k], notes.what);
      break;
    }
  }
  return 0;
}

std::string port_list_text(const std::vector<std::uint16_t>& ports) {
  std::string out;
  for (const std::uint16_t p : ports) out += (out.empty() ? "" : ",") + std::to_string(p);
  return out;
}

void free_string_list(std::vector<std::string>& list) {
  list.clear();
  list.shrink_to_fit();
}

void free_config(redirector_config& current) {
  current.hijack_ports.clear();
  current.divert_ports.clear();
  free_string_list(current.ignore_applications);
  current.redirector_key.reset();
}

}  // namespace redirsettings
