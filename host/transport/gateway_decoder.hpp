// The gateway's wire decoder: WebSocket messages (zlib-stream compressed, or plain JSON text) into
// gateway messages, each parsed once, whole: its op, sequence and name read from the parse, and its
// payload handed on as the parsed value itself.
#pragma once
#include <simdjson.h>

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

// One message; `t` and `d` stay valid until the decoder's next message (from feed() or next_ahead()).
struct GatewayMessage {
    int op = -1;
    std::optional<std::int64_t> s;  // a dispatch's sequence number
    std::string_view t;             // a dispatch's name; empty otherwise
    simdjson::dom::element d;       // the payload as parsed; null when there is none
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
// Reads them from READY's payload. Throws GatewayProtocolError when the session id is missing.
ReadyFields read_ready(const simdjson::dom::element& d);

// Hello's heartbeat interval, in milliseconds. Throws GatewayProtocolError.
std::int64_t read_heartbeat_interval(const simdjson::dom::element& d);

// Invalid Session's payload: whether the session may be resumed.
bool read_resumable(const simdjson::dom::element& d);

// A payload as JSON text, for the few that are kept or handed on as text.
std::string payload_text(const simdjson::dom::element& d);

class GatewayDecoder {
public:
    // `zlib_stream`: binary messages are the connection's compressed stream. `max_message`: the
    // largest message (inflated) accepted.
    GatewayDecoder(bool zlib_stream, std::size_t max_message);
    ~GatewayDecoder();
    GatewayDecoder(const GatewayDecoder&) = delete;
    GatewayDecoder& operator=(const GatewayDecoder&) = delete;

    // One WebSocket message as it was read. Returns the gateway message it completes; none while
    // a compressed message still waits for its last frame. Throws GatewayProtocolError. Only
    // once every message decoded ahead has been taken.
    std::optional<GatewayMessage> feed(std::string_view frame, bool binary);

    // A backlog is decoded ahead of its handling, as one run: inflating and parsing keep their
    // code in the cache for the whole run, and the handlers theirs, rather than pushing each
    // other out for every message. Takes one WebSocket message already in; false once no more
    // should be taken until the run has been handed out (it is full, or the message failed: its
    // failure is thrown in its turn). Not after a false.
    bool decode_ahead(std::string_view frame, bool binary);
    // The next message of the run, in order; none once the run is handed out. Throws the
    // failure met in its place.
    std::optional<GatewayMessage> next_ahead();

    // The bytes its buffers for one message (the text and the parser's) hold allocated.
    std::size_t footprint() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace host::transport
