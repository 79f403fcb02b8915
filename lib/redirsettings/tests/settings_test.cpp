// A user's redirector settings: port lists read whole or refused whole
// with the line and what is wrong, the other keys' values, the line rules
// of the file, and the ports diverted by default.
#include <redirsettings/settings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

using ports = std::vector<std::uint16_t>;

// Every message, debug lines included.
class recording : public redirsettings::messages {
 public:
  void error(const std::string& text) override { errors.push_back(text); }
  bool wants_debug() const override { return true; }
  void debug(const std::string& text) override { debugs.push_back(text); }
  bool has_error(const std::string& text) const {
    for (const std::string& e : errors)
      if (e == text) return true;
    return false;
  }
  std::string all() const {
    std::string out;
    for (const std::string& e : errors) out += e;
    return out;
  }
  std::vector<std::string> errors, debugs;
};

std::string single_ports(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? "" : ",") + std::to_string(2000 + i);
  return out;
}

// LSP_PORTS on the third line of a configuration: what it gives, or the
// refusal of the whole configuration with its line and reason.
TEST(PortLists, ReadWholeOrRefusedWholeWithTheLineAndWhatIsWrong) {
  struct port_case {
    std::string value;
    ports expected;        // when read
    std::string refusal;   // when refused: what describe() says; empty when read
    std::string message;   // a message that must be said, or empty
  };
  const std::string no_item = "' is no port and no range of ports";
  const std::string no_range = "' is no range of ports (it needs a last port, not below its first)";
  const std::string out_of_range = "' is out of the port range (0-65535)";
  const std::string thousand = single_ports(1000);
  ASSERT_EQ(thousand.size(), 4999u);
  ports at_bound;
  for (unsigned p = 20000; p <= 21023; ++p) at_bound.push_back(static_cast<std::uint16_t>(p));
  const port_case cases[] = {
      {"25,110,143", {25, 110, 143}, "", ""},
      {"110, 25 ,25", {25, 110}, "", ""},
      {"25;110", {25, 110}, "", ""},
      {"\t25 ,\t110", {25, 110}, "", ""},
      {"25,110\r", {25, 110}, "", ""},
      // Doubled separators and one at the end add nothing: every port is
      // read, none is dropped after them.
      {"25,,110,", {25, 110}, "", ""},
      {"993-995", {993, 994, 995}, "", ""},
      {"25 - 30", {25, 26, 27, 28, 29, 30}, "", ""},
      {"1,65535", {1, 65535}, "", ""},
      // Port 0 cannot be diverted: a list with it is refused whole.
      {"0", {}, "line 3 (LSP_PORTS): '0' holds port 0, which cannot be diverted",
       "redirector: port 0 in 'LSP_PORTS' cannot be diverted\n"},
      {"25,0-3,110", {}, "line 3 (LSP_PORTS): '0-3' holds port 0, which cannot be diverted", ""},
      // A zero byte would drop the rest of the list unseen.
      {std::string("25\0,110", 7), {}, "line 3 (LSP_PORTS): the line holds a zero byte",
       "redirector: line for 'LSP_PORTS' holds a zero byte: refused\n"},
      {"20000-21023", at_bound, "", ""},
      {"", {}, "", "No valid ports found for LSP_PORTS\n"},
      {" , ;", {}, "", "No valid ports found for LSP_PORTS\n"},
      {"25,1x0,143", {}, "line 3 (LSP_PORTS): '1x0" + no_item, ""},
      {"25 110", {}, "line 3 (LSP_PORTS): '25 110" + no_item, ""},
      {"25,110x", {}, "line 3 (LSP_PORTS): '110x" + no_item, ""},
      {"smtp", {}, "line 3 (LSP_PORTS): 'smtp" + no_item, ""},
      {"993-995-997", {}, "line 3 (LSP_PORTS): '993-995-997" + no_item, ""},
      {"30-25", {}, "line 3 (LSP_PORTS): '30-25" + no_range, "redirector: format error for 'LSP_PORTS'\n"},
      {"110,25-", {}, "line 3 (LSP_PORTS): '25-" + no_range, "redirector: format error for 'LSP_PORTS'\n"},
      {"25,70000", {}, "line 3 (LSP_PORTS): '70000" + out_of_range,
       "redirector: Warning, port 70000 out of range (0-65535)\n"},
      {"65534-65536", {}, "line 3 (LSP_PORTS): '65534-65536" + out_of_range,
       "redirector: Warning, port 65536 out of range (0-65535)\n"},
      {"-5", {}, "line 3 (LSP_PORTS): '-5" + out_of_range, "redirector: Warning, port -5 out of range (0-65535)\n"},
      {"20000-21024", {}, "line 3 (LSP_PORTS): 1025 ports, at most 1024",
       "redirector: too many ports for 'LSP_PORTS': 1025, at most 1024\n"},
      // A line of ours that goes on past a piece would be cut: refused, not
      // read as its first 255 characters.
      {thousand, {}, "line 3 (LSP_PORTS): the line is longer than 255 characters",
       "redirector: line for 'LSP_PORTS' is longer than 255 characters: refused\n"},
      {std::string(255 - 10 - 2, ' ') + "25", {25}, "", ""},
  };
  for (const port_case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 60));
    recording said;
    redirsettings::redirector_config record;
    redirsettings::refusal why;
    const std::string text = "# the user's settings\nTR_ADDRESS_TO_LISTEN=127.0.0.1:2525\nLSP_PORTS=" + c.value +
                             "\nTR_REDIRECTOR_KEY=k\n";
    const int result = redirsettings::read_config_text(text, record, said, &why);
    if (c.refusal.empty()) {
      EXPECT_EQ(result, 0) << redirsettings::describe(why);
      EXPECT_EQ(record.hijack_ports, c.expected);
      EXPECT_EQ(record.redirector_key, "k");
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(redirsettings::describe(why), c.refusal);
      // Nothing of the configuration is kept, not even its good lines.
      EXPECT_TRUE(record.hijack_ports.empty());
      EXPECT_EQ(record.engine_port, 0);
      EXPECT_FALSE(record.redirector_key.has_value());
    }
    if (!c.message.empty()) {
      EXPECT_TRUE(said.has_error(c.message)) << said.all();
    }
  }
}

TEST(PortLists, QueuesHaveTheirOwnMessageAndTheWholeRange) {
  recording said;
  redirsettings::redirector_config record;
  redirsettings::refusal why;
  EXPECT_EQ(redirsettings::read_config_text("LSP_OSX_PORTS_TO_LISTEN=;\n", record, said), 0);
  EXPECT_TRUE(said.has_error("No valid dports found for LSP_OSX_PORTS_TO_LISTEN\n")) << said.all();
  EXPECT_EQ(redirsettings::read_config_text("LSP_OSX_PORTS_TO_LISTEN=1-65535\n", record, said), 0);
  EXPECT_EQ(record.divert_ports.size(), 65535u);
  EXPECT_EQ(redirsettings::read_config_text("LSP_OSX_PORTS_TO_LISTEN=0,38000\n", record, said), -1);
  EXPECT_EQ(redirsettings::read_config_text("x=1\n\nLSP_OSX_PORTS_TO_LISTEN=38000,3801O\n", record, said, &why), -1);
  EXPECT_EQ(redirsettings::describe(why), "line 3 (LSP_OSX_PORTS_TO_LISTEN): '3801O' is no port and no range of ports");
}

// Lines are counted as lines, not as the pieces a long one is read in;
// the second piece of a long line that is not ours stands as a line.
TEST(ConfigurationLines, PiecesOfLongLinesAndLineNumbers) {
  recording said;
  redirsettings::redirector_config record;
  redirsettings::refusal why;
  const std::string filler(255 - 10, 'x');
  EXPECT_EQ(redirsettings::read_config_text(filler + "LSP_PORTS=" + "LSP_PORTS=25\nTR_ADDRESS_TO_LISTEN=h:1\n", record,
                                            said),
            0);
  EXPECT_EQ(record.hijack_ports, (ports{25}));
  EXPECT_EQ(record.engine_port, 1);
  EXPECT_EQ(redirsettings::read_config_text("# " + std::string(600, 'c') + "\nLSP_PORTS=25,1x0\n", record, said, &why),
            -1);
  EXPECT_EQ(why.line, 2u);
  // A line of exactly a piece, its line feed after it, is read whole.
  const std::string piece = "LSP_PORTS=" + std::string(255 - 10 - 3, ' ') + "587";
  ASSERT_EQ(piece.size(), 255u);
  EXPECT_EQ(redirsettings::read_config_text(piece + "\nLSP_PORTS=x,\n", record, said, &why), -1);
  EXPECT_EQ(why.line, 2u) << redirsettings::describe(why);
  EXPECT_EQ(redirsettings::read_config_text(piece + "\n", record, said), 0);
  EXPECT_EQ(record.hijack_ports, (ports{587}));
}

TEST(ConfigurationLines, FiveKeysOtherLinesIgnoredLaterLinesReplaceEarlierOnes) {
  recording said;
  redirsettings::redirector_config record;
  const std::string text =
      "# comment\nOTHER_KEY=1\nTR_ADDRESS_TO_LISTEN=a:1\nTR_ADDRESS_TO_LISTEN=127.0.0.1:2525\n"
      "LSP_PORTS =99\n"  // a blank before "=": not our key
      "LSP_PORTS=110,25\nLSP_PORTS=\n"  // an empty list leaves the one before
      "LSP_OSX_PORTS_TO_LISTEN=38000-38002\nLSP_IGNORE_APPLICATIONS=a;b\nTR_REDIRECTOR_KEY=secret\n"
      "no equals sign here\n";
  ASSERT_EQ(redirsettings::read_config_text(text, record, said), 0);
  EXPECT_EQ(record.engine_host, "127.0.0.1");
  EXPECT_EQ(record.engine_port, 2525);
  EXPECT_EQ(record.hijack_ports, (ports{25, 110}));
  EXPECT_EQ(record.divert_ports, (ports{38000, 38001, 38002}));
  EXPECT_EQ(redirsettings::divert_candidates(record), record.divert_ports);
  EXPECT_EQ(record.ignore_applications, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(record.redirector_key, "secret");
  EXPECT_EQ(said.debugs.front(), "line is: TR_ADDRESS_TO_LISTEN");
  EXPECT_NE(std::find(said.debugs.begin(), said.debugs.end(), "Added this port to struct: 110"), said.debugs.end());
  EXPECT_EQ(said.all().find("secret"), std::string::npos);
  redirsettings::redirector_config none;
  EXPECT_EQ(redirsettings::divert_candidates(none),
            (ports{38000, 38001, 38002, 38003, 38004, 38005, 38006, 38007, 38008, 38009}));
}

TEST(ListenAddress, Table) {
  const std::string long_host(129, 'h');
  struct {
    std::string value;
    int result;
    std::string host;
    int port;
    std::string error;
  } cases[] = {
      {"127.0.0.1:2525", 0, "127.0.0.1", 2525, ""},
      {"127.0.0.1:2525\r", 0, "127.0.0.1", 2525, ""},
      {"h: -7x", 0, "h", -7, ""},
      {std::string(128, 'h') + ":1", 0, std::string(128, 'h'), 1, ""},
      {"127.0.0.1", -1, "", 0, "redirector: format error for 'TR_ADDRESS_TO_LISTEN' in '127.0.0.1'\n"},
      {long_host + ":1", -1, "", 0,
       "redirector: parameter for 'TR_ADDRESS_TO_LISTEN' too long: '" + long_host + ":1'\n"},
      {"host:abc", -1, "", 0, "redirector: parameter for 'TR_ADDRESS_TO_LISTEN' illegal;: 'host:abc'\n"},
      // The port is after the last ":", as every reader of the text has it.
      {"::1:2525", 0, "::1", 2525, ""},
      {"[::1]:2525", 0, "::1", 2525, ""},
      {"127.0.0.1:2525:9", 0, "127.0.0.1:2525", 9, ""},
      {"[::1]", -1, "", 0, "redirector: format error for 'TR_ADDRESS_TO_LISTEN' in '[::1]'\n"},
  };
  for (const auto& c : cases) {
    recording said;
    redirsettings::parse_notes notes{said, {}};
    redirsettings::redirector_config record;
    EXPECT_EQ(redirsettings::parse_listen_address("TR_ADDRESS_TO_LISTEN", c.value, record, notes), c.result)
        << c.value;
    EXPECT_EQ(record.engine_host, c.host);
    EXPECT_EQ(record.engine_port, c.port);
    if (!c.error.empty()) {
      EXPECT_TRUE(said.has_error(c.error)) << said.all();
      EXPECT_FALSE(notes.what.empty());
    }
  }
}

TEST(RedirectorKey, LengthLimitAndTheKeyIsNeverSaid) {
  recording said;
  redirsettings::redirector_config record;
  redirsettings::refusal why;
  const std::string key32(32, 'k');
  EXPECT_EQ(redirsettings::read_config_text("TR_REDIRECTOR_KEY=" + key32 + "\n", record, said), 0);
  EXPECT_EQ(record.redirector_key, key32);

  const std::string secret = "S3CRET-" + std::string(26, 'z');  // 33 characters
  EXPECT_EQ(redirsettings::read_config_text("TR_REDIRECTOR_KEY=" + secret + "\n", record, said, &why), -1);
  EXPECT_FALSE(record.redirector_key.has_value());
  EXPECT_EQ(redirsettings::describe(why), "line 1 (TR_REDIRECTOR_KEY): the key is longer than 32 characters");
  EXPECT_TRUE(said.has_error("redirector: parameter for 'TR_REDIRECTOR_KEY' too long: '(hidden)'\n")) << said.all();
  EXPECT_EQ(said.all().find("S3CRET"), std::string::npos);

  EXPECT_EQ(redirsettings::read_config_text("TR_REDIRECTOR_KEY=\n", record, said), 0);
  EXPECT_FALSE(record.redirector_key.has_value());
}

TEST(IgnoreList, NamesAndEmptyItems) {
  struct {
    const char* value;
    std::vector<std::string> names;
    int format_errors;
  } cases[] = {
      {"", {}, 0},
      {" , ;", {}, 0},
      {"Mail; Other App ,x", {"Mail", "Other App", "x"}, 0},
      {"a,b,", {"a", "b"}, 1},
      {"a,,b", {"a", "b"}, 1},
  };
  for (const auto& c : cases) {
    recording said;
    redirsettings::redirector_config record;
    EXPECT_EQ(redirsettings::read_config_text(std::string("LSP_IGNORE_APPLICATIONS=") + c.value, record, said), 0);
    EXPECT_EQ(record.ignore_applications, c.names) << c.value;
    EXPECT_EQ(std::count(said.errors.begin(), said.errors.end(),
                         std::string("redirector: format error for 'LSP_IGNORE_APPLICATIONS' in '") + c.value + "'\n"),
              c.format_errors)
        << c.value;
  }
}

// The ports diverted by default are the user template's LSP_PORTS, read
// with these rules.
TEST(DefaultPorts, AreTheUserTemplatesLine) {
  EXPECT_EQ(redirsettings::default_hijack_ports(), (ports{25, 110, 143, 220, 465, 587, 993, 995}));
  std::ifstream in(QUORLIX_USER_TEMPLATE);
  ASSERT_TRUE(in) << QUORLIX_USER_TEMPLATE;
  std::ostringstream text;
  text << in.rdbuf();
  redirsettings::redirector_config record;
  ASSERT_EQ(redirsettings::read_config_text(text.str(), record), 0);
  EXPECT_EQ(record.hijack_ports, redirsettings::default_hijack_ports());
  EXPECT_EQ(redirsettings::port_list_text(record.hijack_ports), redirsettings::kDefaultHijackPortsText);
}

}  // namespace
