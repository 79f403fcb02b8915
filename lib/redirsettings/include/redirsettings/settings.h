// A user's redirector settings: the five keys of the engine's configuration
// that quorlix-redir reads, what their values mean, and the ports and
// queues used where a user names none.
//
// The redirector reads its configuration file with these rules, and its
// bootstrap reads a user's configuration with the same ones to know which
// ports to refuse while no redirector of the user's runs: whatever one of
// them takes as a port list, the other takes the same way.
//
// Lines are key=value, read in pieces of at most 255 characters; only the
// five keys are looked at, every other line passes unnoticed. A value that
// cannot be read whole refuses the whole configuration (result -1), and
// the refusal names the line and what is wrong with it: a port list is
// never taken in part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace redirsettings {

// The keys, in the order their parsers are looked up.
constexpr std::size_t kKeyCount = 5;
extern const char* const kKeys[kKeyCount];

// Longest texts taken from the configuration.
constexpr std::size_t ENGINE_HOST_MAX = 128;
constexpr std::size_t REDIRECTOR_KEY_MAX = 32;
// The most ports LSP_PORTS may name: a longer list is refused (the rules
// and the engine's work grow with it).
constexpr std::size_t HIJACK_PORTS_MAX = 1024;
// The longest piece of a line read at once; a line of ours that goes on
// past it is refused, since its value would be cut.
constexpr std::size_t LINE_PIECE_MAX = 255;

// The mail ports the product diverts unless the user's configuration says
// otherwise: the configuration program's default for LSP_PORTS and the
// user template's line, as text and as a list.
inline constexpr const char* kDefaultHijackPortsText = "25,110,143,220,465,587,993,995";
const std::vector<std::uint16_t>& default_hijack_ports();

// The queues a redirector tries, in order, when its configuration names
// none (LSP_OSX_PORTS_TO_LISTEN): those of a redirector started by hand.
constexpr std::uint16_t kDefaultQueueFirst = 38000;
constexpr std::uint16_t kDefaultQueueLast = 38009;

// The values read. Port lists are ascending and free of repeats; their
// size is the count.
struct redirector_config {
  std::string engine_host;                       // TR_ADDRESS_TO_LISTEN host
  std::int32_t engine_port = 0;                  // TR_ADDRESS_TO_LISTEN port, 0 when missing
  std::vector<std::string> ignore_applications;  // LSP_IGNORE_APPLICATIONS
  std::vector<std::uint16_t> hijack_ports;       // LSP_PORTS
  std::vector<std::uint16_t> divert_ports;       // LSP_OSX_PORTS_TO_LISTEN
  std::optional<std::string> redirector_key;     // TR_REDIRECTOR_KEY; a secret, never in a message
};

// The queues a redirector with `config` tries, in order: the configured
// list, or kDefaultQueueFirst to kDefaultQueueLast without one.
std::vector<std::uint16_t> divert_candidates(const redirector_config& config);

// Where the reading's messages go: errors and warnings, and debug lines
// (each port taken, each key met) only when asked for. Each text is one
// message, ended by "\n" where the redirector's log has it so.
class messages {
 public:
  virtual ~messages() = default;
  virtual void error(const std::string& text) = 0;
  virtual bool wants_debug() const { return false; }
  virtual void debug(const std::string& text) { (void)text; }
};
// Messages that go nowhere (a reader that says why in its own words).
messages& no_messages();

// Why a configuration was refused: its line (counted from 1), the key of
// that line and what is wrong with the value.
struct refusal {
  unsigned line = 0;
  std::string key;
  std::string what;
};
// "line 3 (LSP_PORTS): '1x0' is no port and no range of ports".
std::string describe(const refusal& why);

// Reads `text` into a zeroed `record`. Returns 0, or -1 when a value cannot
// be read whole: the record is then emptied again and `why` (when given)
// says where and what.
int read_config_text(std::string_view text, redirector_config& record, messages& say = no_messages(),
                     refusal* why = nullptr);

// A port list as the configuration writes it: "25,110,143".
std::string port_list_text(const std::vector<std::uint16_t>& ports);

// Empties the port lists, the ignore list and the key.
void free_config(redirector_config& current);
void free_string_list(std::vector<std::string>& list);

// What a parser is given besides its key and value: where its messages
// go, and where it says what is wrong when it fails.
struct parse_notes {
  messages& say;
  std::string what;
};

// The parsers of the five keys: (key name, value, record, notes) -> 0 or
// -1. On -1 the record's field is left as it was and notes.what is set.
int parse_listen_address(const char* key, const std::string& value, redirector_config& record, parse_notes& notes);
// Port lists: items separated by "," or ";", each a port (1 to 65535) or
// a range "first-last", blanks around them allowed, empty items skipped,
// a carriage return at the end (a Windows line end) ignored. Anything else
// in an item, a port out of range or 0 (nothing can be diverted to or from
// it, and queue 0 means none), a range that ends below its start or a list
// past its bound refuses the list; a list with no item gives none (and
// says so) without failing. A line of one of the five keys that holds a
// zero byte is refused too: the value after it would be lost unseen.
int parse_hijack_ports(const char* key, const std::string& value, redirector_config& record, parse_notes& notes);
int parse_divert_ports(const char* key, const std::string& value, redirector_config& record, parse_notes& notes);
int parse_ignore_applications(const char* key, const std::string& value, redirector_config& record,
                              parse_notes& notes);
int parse_redirector_key(const char* key, const std::string& value, redirector_config& record, parse_notes& notes);

// Reads a decimal number with an optional "-" at `pos` of `text`, skipping
// spaces before and after it; on success `pos` is moved past it. Values far
// beyond the port range saturate.
bool parse_number(const std::string& text, std::size_t& pos, long long& value);
// Items of an ignore list: runs of text between "," and ";" that begin with
// something other than a blank.
std::size_t count_list_items(const std::string& text);

}  // namespace redirsettings
