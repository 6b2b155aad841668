// WebSocket framing (RFC 6455) as a client speaks it: the frames a server sends read out of the
// bytes that came in, fragmented messages put back together, and the masked frames a client
// writes. No extension is negotiated, so a frame with a reserved bit set is a protocol error.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host::transport::websocket {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// Bytes no server may send: the connection cannot go on.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bytes read from the connection, taken frame by frame. The socket reads straight into the
// reader's buffer, and a message that came whole in one frame is handed out where it lies.
class FrameReader {
public:
    // `max_message`: the largest message accepted, its fragments together.
    explicit FrameReader(std::size_t max_message);

    struct Room {
        char* data;
        std::size_t size;
    };
    // Space at the end of the buffer for the next read: at least `least` bytes, and room for the
    // whole of the frame being read. Moves what was read and not taken yet.
    Room prepare(std::size_t least);
    // `n` bytes were read into the room.
    void commit(std::size_t n);
    // Copies `bytes` in, as if read.
    void append(std::string_view bytes);

    struct Item {
        enum Kind { message, ping, close } kind = message;
        bool binary = false;       // a message's kind
        std::string_view payload;  // valid until the next prepare(), append() or next()
    };
    // The next whole message, ping or close frame in what was read (pongs are passed over); none
    // until more bytes come. Throws ProtocolError.
    std::optional<Item> next();

    // The bytes its buffers hold allocated.
    std::size_t footprint() const { return buffer_.capacity() + fragments_.capacity(); }

private:
    std::size_t max_message_;
    std::string buffer_;
    std::size_t begin_ = 0;  // the first byte not taken yet
    std::size_t end_ = 0;    // the end of what was read
    std::size_t frame_ = 0;  // the size of the frame at begin_, once its header is in
    std::string fragments_;  // the message being put together from its frames
    bool fragmented_ = false;
    bool fragmented_binary_ = false;
    bool handed_out_ = false;  // fragments_ went out as a message: emptied at the next call
};

// A close frame's contents; code 0 when it carried none.
struct CloseReason {
    int code = 0;
    std::string reason;
};
// Reads a close frame's payload. Throws ProtocolError for a code no endpoint may send or a
// reason that is not UTF-8.
CloseReason read_close(std::string_view payload);
// A close frame's payload: the code and as much of `reason` as fits a control frame, cut between
// two characters. Code 0: an empty payload.
std::string close_payload(int code, std::string_view reason);

// Appends a frame as a client writes it: whole (FIN set) and masked with `mask`.
void append_client_frame(std::string& out, Opcode opcode, std::string_view payload,
                         const std::array<unsigned char, 4>& mask);

// The Sec-WebSocket-Accept a server answers the key `key` with.
std::string accept_key(std::string_view key);

}  // namespace host::transport::websocket
