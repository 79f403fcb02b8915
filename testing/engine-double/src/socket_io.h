// The engine double's socket steps: reading and sending whole buffers on a
// non-blocking connection, and the listening socket on the loopback address.
#ifndef ENGINE_DOUBLE_SOCKET_IO_H
#define ENGINE_DOUBLE_SOCKET_IO_H

#include <engine_double/engine_double.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace engine_double {

// Reads length bytes, first from what an earlier read took in beyond what
// it was asked for (ahead, consumed from its front), then from the socket;
// false when the peer closed, the read failed or the deadline passed.
bool readFully(int fd, std::uint8_t* buffer, std::size_t length,
               std::chrono::steady_clock::time_point deadline, Bytes& ahead);

// Sends the whole buffer; false when the connection failed.
bool sendFully(int fd, const std::uint8_t* data, std::size_t length);

// A socket listening on 127.0.0.1 at port (0: one of the system's choosing),
// or -1.
int openListener(std::uint16_t port);

}  // namespace engine_double

#endif  // ENGINE_DOUBLE_SOCKET_IO_H
