// Real sockets on a virtual-time loop. Virtual time jumps to the next deadline as soon as the loop
// has nothing ready, and a socket waiting for its peer looks like nothing ready; so bytes on their
// way between two ends served by the same loop (a wire front and its client) must hold virtual
// time still until they have arrived, or a heartbeat deadline could pass "before" an event that
// was already sent. Two holds do it:
//   - a writer holds the clock from the start of a write until the peer has acknowledged every
//     byte (the socket's unacknowledged output is empty): the bytes are then in the peer's
//     receive queue, where its next poll finds them. A reader acknowledges what it read at once
//     (acknowledge_now), so a writer is never kept waiting for TCP's delayed acknowledgement;
//   - an exchange whose answer comes from the peer's own protocol machinery (connecting, the TLS
//     and WebSocket handshakes, a close handshake) holds it until the answer is in.
// Each hold is a RealIoGuard (host/socket_deadline.hpp) and lasts at most `grace` of real time,
// so a peer that never answers cannot freeze virtual time for good: after that, time-outs on the
// virtual clock fire as they would. On a real-time loop neither hold does anything.
#pragma once
#include "host/clock.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace host::transport {

// Returns once the peer has acknowledged every byte written to `socket` (at once on a real-time
// loop), or `grace` of real time has passed. The caller holds a RealIoGuard meanwhile.
Async<void> until_delivered(Clock& clock, asio::ip::tcp::socket& socket, Duration grace);

// After a read: acknowledges what came in now rather than after TCP's delayed-acknowledgement
// timer, so that the writer's until_delivered() returns at once. Virtual-time loops only.
void acknowledge_now(Clock& clock, asio::ip::tcp::socket& socket);

}  // namespace host::transport
