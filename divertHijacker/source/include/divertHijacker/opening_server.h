// The opening server: the packet loop's new connections. A new connection
// to a hijacked port is served between packets: the engine is asked, one
// connection after another, without ever waiting for the answer (the
// exchange goes on between packets), the engine rule for the port it names
// comes from the rule keeper, and the connection enters the table.
//
// Everything here is the packet loop's: no other thread calls it.
#pragma once

#include <divertHijacker/hijacker_proto.h>
#include <divertHijacker/packet_record.h>
#include <divertHijacker/rule_keeper.h>
#include <divertHijacker/table.h>

#include <platformdivert/divert.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace redir {

class opening_server {
 public:
  // What every request to the engine carries (the engine's address, port
  // and key, the user), as the configuration in force has it.
  using engine_now = std::function<engine_request()>;
  // Borrowed, all of them the redirector's; the endpoint may be closed
  // (empty) and opened again.
  opening_server(connection_table& table, rule_keeper& keeper,
                 const std::unique_ptr<platformdivert::DivertEndpoint>& endpoint, engine_now engine);
  ~opening_server();
  opening_server(const opening_server&) = delete;
  opening_server& operator=(const opening_server&) = delete;

  // A new connection's opening SYN, from the user's socket to a hijacked
  // port: copied (the loop reuses its record) and served in its turn.
  void hand_over(const hijack_packet& record);
  // Whether an opening is being served.
  bool serving() const { return serving_.has_value(); }
  // What the loop's wait watches for the opening under way (0 or 1
  // entries), and until when.
  std::size_t watch(pollfd& watch, std::chrono::steady_clock::time_point& until) const;
  // Goes on with the opening under way (`ready`: what it waits for is
  // ready; a passed deadline ends the exchange), then with those waiting
  // until one has to wait.
  void go_on(bool ready);
  // The loop has nothing to do: the ended exchanges' sockets close now.
  void idle() { spent_.clear(); }
  // Serves the opening under way and those waiting to their end, taking no
  // further packet (at most `timeout`); false when some are left.
  bool finish(std::chrono::milliseconds timeout);
  // The orderly end: the opening under way and those waiting are dropped
  // (their clients send them again), and the run of refusals is told.
  void drop_all();
  void end_refusal_run();

 private:
  // A new connection's opening SYN, copied.
  struct opening {
    std::vector<std::uint8_t> syn;
    platformdivert::PacketOrigin origin;
  };
  // The opening being served: what was chosen for it, and the exchange
  // with the engine or the engine rule it waits for.
  struct serving_one {
    opening syn;
    int slot = -1;
    std::uint16_t at_engine = 0;
    engine_request request;
    std::unique_ptr<engine_exchange> exchange;
    std::uint16_t engine_port = 0;  // once answered
    bool awaiting_rule = false;     // the rule keeper adds the engine port's rule
  };
  // New connections refused one after another for one reason on one engine
  // port (nobody listens there: the engine is not running; or another
  // user's engine holds it), as every retry of every connection is while
  // that lasts: the first is logged as an error, the others at debug level
  // and counted, and the count is told when the run ends (a connection gets
  // past the check on that port, another refusal, the stop).
  struct refusal_run {
    std::uint16_t port = 0;
    port_holder why = port_holder::user;  // user: no run
    unsigned long more = 0;
  };

  // Serves the waiting openings in order until one has to wait.
  void serve_next();
  // The first steps of an opening: a retry, a full table, the engine end;
  // then the exchange starts. False when it has been answered already.
  bool begin_serving(serving_one& s);
  void continue_serving(bool ready);
  // What the engine answered: the SYN goes on, changed or not, or is dropped.
  void take_answer();
  void enter_connection();
  // The opening under way is answered: its exchange is kept until the loop
  // has nothing to do.
  void end_serving();
  // A new connection the engine gave `port`, which the user does not hold
  // (`why`): logged; the caller drops its SYN.
  void refuse_engine_port(std::uint16_t port, port_holder why);
  // What a refusal on `port` has been logged as already (user: nothing).
  port_holder refusal_told(std::uint16_t port) const;
  // A new connection refused for `why` on `port`, or (user) one that got
  // past the owner check there, which ends that port's run of refusals.
  void note_refusal(std::uint16_t port, port_holder why);

  connection_table& table_;
  rule_keeper& keeper_;
  const std::unique_ptr<platformdivert::DivertEndpoint>& endpoint_;
  engine_now engine_;
  // The openings waiting, served one at a time in order, and the one under
  // way.
  std::deque<opening> openings_;
  std::optional<serving_one> serving_;
  std::vector<std::unique_ptr<engine_exchange>> spent_;
  refusal_run refusals_;
};

}  // namespace redir
