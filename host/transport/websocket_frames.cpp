/*
 * Turns the bytes a server sends into whole messages, pings and closes, and builds the masked
 * frames and close payloads a client sends. Reading goes round a loop: prepare gives room at the
 * buffer's end, commit counts what was read into it, and next takes frames out until it returns
 * nothing. The bytes not yet taken lie between begin_ and end_, and next leaves the size of an
 * unfinished frame in frame_ so that prepare can make room for the rest of it. Payloads are views
 * into the reader's buffers, not copies.
 */
#include "host/transport/websocket_frames.hpp"

#include "host/base64.hpp"

#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <cstring>

namespace host::transport::websocket {

namespace {

// The buffer a connection starts with and goes back to after a large message: a TLS record's
// plaintext (16 KB) fits with room to spare.
constexpr std::size_t kUsualBuffer = 32 * 1024;
// Past this, a buffer's room goes back as soon as the message that needed it is taken, even with
// bytes behind it still unread: a rare message must not hold its room for the connection's life.
constexpr std::size_t kLargeBuffer = 1024 * 1024;
constexpr std::size_t kLargestControlPayload = 125;

bool is_control(std::uint8_t opcode) { return opcode >= 0x8; }

// Codes an endpoint may put in a close frame: the protocol's own and those registered since
// (less those reserved for reporting, never sent: 1004-1006 and 1015), and the ranges for
// libraries and applications, 3000-4999. The rest are reserved.
bool valid_close_code(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Network byte order, the most significant byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
std::uint64_t big_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

FrameReader::FrameReader(std::size_t max_message) : max_message_(max_message), buffer_(kUsualBuffer, '\0') {}

FrameReader::Room FrameReader::prepare(std::size_t least) {
    // With nothing unread, starting over at the front costs no copy.
    if (begin_ == end_) begin_ = end_ = 0;
    const std::size_t held = end_ - begin_;
    // With a frame of 40004 bytes of which 10000 are held, at least 30004 more are wanted. The
    // comparison keeps the unsigned subtraction from wrapping when frame_ is 0, its value while no
    // header has been read in full.
    const std::size_t wanted = std::max(least, frame_ > held ? frame_ - held : 0);
    // A large message is over: its room goes back, with what is still unread moved along.
    if (buffer_.size() > kUsualBuffer && held + wanted <= kUsualBuffer && (held == 0 || buffer_.size() > kLargeBuffer)) {
        std::string usual(kUsualBuffer, '\0');
        std::memcpy(usual.data(), buffer_.data() + begin_, held);
        buffer_.swap(usual);
        begin_ = 0;
        end_ = held;
    }
    if (buffer_.size() - end_ < wanted) {
        // Sliding the unread bytes to the front may free enough room by itself; the buffer grows
        // only if it does not.
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, held);
            begin_ = 0;
            end_ = held;
        }
        if (buffer_.size() - end_ < wanted) buffer_.resize(end_ + wanted);
    }
    return Room{buffer_.data() + end_, buffer_.size() - end_};
}

// Clamped to the room there is, so end_ cannot pass the end of the buffer.
void FrameReader::commit(std::size_t n) { end_ += std::min(n, buffer_.size() - end_); }

void FrameReader::append(std::string_view bytes) {
    Room room = prepare(bytes.size());
    std::memcpy(room.data, bytes.data(), bytes.size());
    commit(bytes.size());
}

std::optional<FrameReader::Item> FrameReader::next() {
    // The last call may have returned a view into fragments_, so it is emptied only now, when the
    // caller is done with that view.
    if (handed_out_) {
        if (fragments_.capacity() > kLargeBuffer)
            std::string().swap(fragments_);
        else
            fragments_.clear();
        handed_out_ = false;
    }
    for (;;) {
        const std::size_t held = end_ - begin_;
        // Nothing is consumed on an early return: begin_ stays at the frame's first byte, and the
        // header is parsed afresh once more bytes are in.
        if (held < 2) return std::nullopt;
        const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
        const bool fin = (head[0] & 0x80) != 0;
        const std::uint8_t opcode = head[0] & 0x0f;
        if ((head[0] & 0x70) != 0) throw ProtocolError("a frame with a reserved bit set");
        if ((head[1] & 0x80) != 0) throw ProtocolError("a masked frame from the server");
        if (opcode != 0x0 && opcode != 0x1 && opcode != 0x2 && opcode != 0x8 && opcode != 0x9 && opcode != 0xA)
            throw ProtocolError("a frame with an unknown opcode");
        std::size_t header = 2;
        std::uint64_t length = head[1] & 0x7f;
        if (length == 126) {
            header = 4;
            if (held < header) return std::nullopt;
            length = big_endian(head + 2, 2);
            // Each length has one valid form: 125 must sit in the second byte itself, 126 to 65535
            // in two bytes, and anything larger in eight with the top bit clear.
            if (length < 126) throw ProtocolError("a frame length not in its shortest form");
        } else if (length == 127) {
            header = 10;
            if (held < header) return std::nullopt;
            length = big_endian(head + 2, 8);
            if (length < 65536 || (length >> 63) != 0) throw ProtocolError("a frame length not in its shortest form");
        }
        // Control frames may come between the fragments of a message, so this branch leaves the
        // fragment state alone.
        if (is_control(opcode)) {
            if (!fin) throw ProtocolError("a fragmented control frame");
            if (length > kLargestControlPayload) throw ProtocolError("a control frame over 125 bytes");
        } else {
            if (opcode == 0x0 && !fragmented_) throw ProtocolError("a continuation frame with no message begun");
            if (opcode != 0x0 && fragmented_) throw ProtocolError("a new message before the last one ended");
            const std::uint64_t so_far = fragmented_ ? fragments_.size() : 0;
            // Subtracting from the limit avoids the overflow that adding to a 64-bit length could
            // cause, and so_far never exceeds the limit because each fragment passed this check.
            // With a limit of 1000 and 600 bytes gathered, a fragment of 401 is refused.
            if (length > max_message_ - so_far)
                throw ProtocolError("a message over " + std::to_string(max_message_) + " bytes");
        }
        // Set only after the size checks, so prepare never makes room for a frame that is to be
        // refused.
        frame_ = header + static_cast<std::size_t>(length);
        if (held < frame_) return std::nullopt;
        std::string_view payload(buffer_.data() + begin_ + header, static_cast<std::size_t>(length));
        // The frame counts as taken, but its bytes stay in place until the buffer is next
        // prepared, which keeps `payload` valid for the caller.
        begin_ += frame_;
        frame_ = 0;
        switch (opcode) {
            case 0x8: return Item{Item::close, false, payload};
            case 0x9: return Item{Item::ping, false, payload};
            case 0xA: continue;
            case 0x0:
                fragments_.append(payload);
                if (!fin) continue;
                fragmented_ = false;
                handed_out_ = true;
                // The kind comes from the first fragment, as a continuation frame's opcode does
                // not tell it.
                return Item{Item::message, fragmented_binary_, fragments_};
            default:
                if (fin) return Item{Item::message, opcode == 0x2, payload};
                fragmented_ = true;
                fragmented_binary_ = opcode == 0x2;
                fragments_.assign(payload);
                continue;
        }
    }
}

CloseReason read_close(std::string_view payload) {
    CloseReason out;
    // An empty payload is valid and leaves code 0; otherwise the two code bytes must both be
    // there.
    if (payload.empty()) return out;
    if (payload.size() == 1) throw ProtocolError("a close frame with a one-byte payload");
    out.code = static_cast<int>(big_endian(reinterpret_cast<const unsigned char*>(payload.data()), 2));
    if (!valid_close_code(out.code)) throw ProtocolError("a close frame with the code " + std::to_string(out.code));
    payload.remove_prefix(2);
    if (!simdjson::validate_utf8(payload.data(), payload.size()))
        throw ProtocolError("a close frame whose reason is not UTF-8");
    out.reason.assign(payload);
    return out;
}

std::string close_payload(int code, std::string_view reason) {
    std::string out;
    if (code == 0) return out;
    out += static_cast<char>((code >> 8) & 0xff);
    out += static_cast<char>(code & 0xff);
    std::size_t cut = std::min(reason.size(), kLargestControlPayload - 2);
    // Never inside a character: back to the first byte of the one the cut falls in (its other
    // bytes are 10xxxxxx, at most three of them).
    auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(reason[at]) & 0xc0) == 0x80; };
    // When the reason is 124 bytes long and ends in a two-byte character, the cut at 123 falls on
    // that character's second byte and moves back to 122.
    if (cut < reason.size())
        for (int back = 0; back < 3 && cut > 0 && continues(cut); ++back) --cut;
    out += reason.substr(0, cut);
    return out;
}

void append_client_frame(std::string& out, Opcode opcode, std::string_view payload,
                         const std::array<unsigned char, 4>& mask) {
    // The top bit is FIN here; in the next byte the same bit says that a mask follows.
    out += static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
    const std::uint64_t length = payload.size();
    if (length < 126) {
        out += static_cast<char>(0x80 | length);
    } else if (length < 65536) {
        // A payload of 300 bytes is written as 126 with the mask bit (0xFE), then 0x01 0x2C.
        out += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
    }
    out.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    // `out` may already hold earlier frames, so masking starts at this payload's own offset and
    // the mask's index counts from its first byte.
    const std::size_t start = out.size();
    out.append(payload);
    for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i % 4]);
}

// Hashes the key's text as it stands, without decoding its base64, followed by the protocol's
// fixed GUID; the 20-byte SHA-1 digest becomes 28 base64 characters.
std::string accept_key(std::string_view key) {
    static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string text(key);
    text += guid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 is not available");
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

}  // namespace host::transport::websocket
