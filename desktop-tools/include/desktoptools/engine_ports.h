// Ports of its own for each user's engine.
//
// Every user's engine listens where that user's quorlix.conf says; with the
// template's ports, the engines of two users logged in at once would meet on
// one port and the second user's mail could not be protected. So the
// launcher gives each user a block of kEnginePortBlock ports in
// kFirstEnginePort to kLastEnginePort (below Linux's ephemeral ports,
// 32768 and up), derived from the uid: block (uid mod the number of blocks)
// first. Of accounts with the same first choice the lowest uid keeps it and
// each of the others, in the order of their uids, takes the next block that
// is no account's first choice and not taken so already (wrapping round);
// a block that holds a port in use on this machine is passed over in the
// same way. The launcher cannot read other users' folders, so their
// choices are worked out from the password database. Once chosen, the ports are kept
// in the user's quorlix.conf and so stay the same at every login; only a
// port still equal to one of the template's is given a new value.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace desktoptools {

constexpr std::uint16_t kFirstEnginePort = 16384;
constexpr std::uint16_t kLastEnginePort = 32767;
constexpr unsigned kEnginePortBlock = 8;
constexpr unsigned kEnginePortBlocks = (kLastEnginePort - kFirstEnginePort + 1) / kEnginePortBlock;

// The keys of the engine's configuration that name ports it listens on:
// TR_ADDRESS_TO_LISTEN (host ":" port), TR_PORTS_TO_LISTEN and
// TR_OSX_PORTS_TO_LISTEN (ports separated by "," or ";").
extern const char* const kEngineListenKeys[3];

// Where a block's ports come from: the uids of the password database, and
// whether a port is in use on this machine.
struct EnginePortSource {
  std::function<std::vector<uid_t>()> accounts;
  std::function<bool(std::uint16_t port)> taken;
};
// The password database, and a TCP bind to the port on every address.
EnginePortSource systemPortSource();

// The first port of the block `uid` gets, of which the first `needed` ports
// must be free; 0 when every block is passed over.
std::uint16_t engineBlock(uid_t uid, const std::vector<uid_t>& accounts, unsigned needed,
                          const std::function<bool(std::uint16_t)>& taken);

// The listening ports the configuration text sets, in their order, each
// once.
std::vector<std::uint16_t> listenPorts(const std::string& text);

// `text` with every listening port that is one of `templatePorts` (the
// template's, in their order) replaced by the port at the same place from
// `first` on. `changes` gets one "KEY=old value -> new value" line per
// line changed; the text is unchanged when none is.
std::string withOwnPorts(const std::string& text, const std::vector<std::uint16_t>& templatePorts,
                         std::uint16_t first, std::vector<std::string>& changes);

}  // namespace desktoptools
