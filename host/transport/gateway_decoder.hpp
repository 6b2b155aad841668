// The gateway's wire decoder: WebSocket messages (zlib-stream compressed, or plain JSON text) into
// gateway messages, each dispatch's payload kept as the JSON text it was sent as.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host::transport {

// Gateway opcodes.
namespace op {
inline constexpr int dispatch = 0;
inline constexpr int heartbeat = 1;
inline constexpr int identify = 2;
inline constexpr int presence_update = 3;
inline constexpr int resume = 6;
inline constexpr int reconnect = 7;
inline constexpr int request_guild_members = 8;
inline constexpr int invalid_session = 9;
inline constexpr int hello = 10;
inline constexpr int heartbeat_ack = 11;
}  // namespace op

struct GatewayMessage {
    int op = -1;
    std::optional<std::int64_t> s;  // a dispatch's sequence number
    std::string t;                  // a dispatch's name; empty otherwise
    std::string d;                  // the payload as JSON text; "null" when there is none
};

// Bytes that are no gateway message: not JSON, not an object, no integer "op", or anything the
// inflater refuses. The connection cannot go on after one.
class GatewayProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A message over the size cap. Discord would send it again on a resume.
class GatewayMessageTooLarge : public GatewayProtocolError {
public:
    using GatewayProtocolError::GatewayProtocolError;
};

// What a session keeps of READY to resume it later.
struct ReadyFields {
    std::string session_id;
    std::string resume_gateway_url;
};
// Reads them from READY's payload text (which gets room for the parser at its end). Throws
// GatewayProtocolError when either is missing.
ReadyFields read_ready(std::string& d);

// Hello's heartbeat interval, in milliseconds. Throws GatewayProtocolError.
std::int64_t read_heartbeat_interval(std::string& d);

class GatewayDecoder {
public:
    // `zlib_stream`: binary messages are the connection's compressed stream. `max_message`: the
    // largest message (inflated) accepted.
    GatewayDecoder(bool zlib_stream, std::size_t max_message);
    ~GatewayDecoder();
    GatewayDecoder(const GatewayDecoder&) = delete;
    GatewayDecoder& operator=(const GatewayDecoder&) = delete;

    // One WebSocket message as it was read. Returns the gateway message it completes; none while
    // a compressed message still waits for its last frame. Throws GatewayProtocolError.
    std::optional<GatewayMessage> feed(std::string_view frame, bool binary);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace host::transport
