// WebSocket framing as the gateway's client reads and writes it: server frames taken out of what
// was read however the reads cut them, fragmented messages put together, control frames between
// fragments, the frames no server may send, close frames, the client's masked frames and the
// upgrade's accept key.
#include "host/transport/websocket_frames.hpp"
#include "tests/support/server_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using host::transport::websocket::accept_key;
using host::transport::websocket::append_client_frame;
using host::transport::websocket::close_payload;
using host::transport::websocket::FrameReader;
using host::transport::websocket::Opcode;
using host::transport::websocket::ProtocolError;
using host::transport::websocket::read_close;
using testing_support::server_frame;

namespace {

std::string describe(const FrameReader::Item& item) {
    switch (item.kind) {
        case FrameReader::Item::ping: return "ping " + std::string(item.payload);
        case FrameReader::Item::close: return "close";
        default: return (item.binary ? "binary " : "text ") + std::string(item.payload);
    }
}

// Everything the reader hands out for `bytes` read `step` bytes at a time.
std::vector<std::string> read_in_steps(const std::string& bytes, std::size_t step, std::size_t max = 1 << 20) {
    FrameReader reader(max);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::string_view chunk = std::string_view(bytes).substr(at, step);
        auto room = reader.prepare(chunk.size());
        std::copy(chunk.begin(), chunk.end(), room.data);
        reader.commit(chunk.size());
        while (auto item = reader.next()) out.push_back(describe(*item));
    }
    return out;
}

}  // namespace

TEST(FrameReader, TakesFramesHoweverTheReadsCutThem) {
    const std::string large(70000, 'x');  // a 64-bit length
    const std::string medium(300, 'm');   // a 16-bit length
    const std::string bytes = server_frame(0x82, "first") + server_frame(0x81, medium) + server_frame(0x8A, "pong") +
                              server_frame(0x01, "fra") + server_frame(0x89, "are you there") +
                              server_frame(0x00, "gm") + server_frame(0x80, "ent") + server_frame(0x82, large) +
                              server_frame(0x88, std::string("\x03\xe8", 2));
    const std::vector<std::string> expected = {"binary first", "text " + medium, "ping are you there", "text fragment",
                                               "binary " + large, "close"};
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}, bytes.size()})
        EXPECT_EQ(read_in_steps(bytes, step), expected) << "read " << step << " bytes at a time";
}

TEST(FrameReader, RefusesWhatNoServerMaySend) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"a reserved bit", server_frame(0xC2, "x")},
        {"a masked frame", std::string("\x82\x81\x01\x02\x03\x04x", 7)},
        {"an unknown opcode", server_frame(0x83, "x")},
        {"a fragmented control frame", server_frame(0x09, "x")},
        {"a control frame over 125 bytes", server_frame(0x89, std::string(126, 'p'))},
        {"a 16-bit length under 126", std::string("\x82\x7e\x00\x05hello", 9)},
        {"a 64-bit length under 65536", std::string("\x82\x7f\x00\x00\x00\x00\x00\x00\x00\x05hello", 15)},
        {"a continuation with no message begun", server_frame(0x80, "x")},
        {"a new message before the last ended", server_frame(0x02, "a") + server_frame(0x82, "b")},
        {"a message over the cap", server_frame(0x82, std::string(65, 'x'))},
        {"fragments over the cap together", server_frame(0x02, std::string(40, 'x')) + server_frame(0x80, std::string(40, 'x'))},
    };
    for (const auto& c : cases) EXPECT_THROW(read_in_steps(c.bytes, c.bytes.size(), 64), ProtocolError) << c.what;
    // The cap holds before the frame's bytes are in: an announced length is enough.
    EXPECT_THROW(read_in_steps(std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x00", 10), 10), ProtocolError);
}

TEST(FrameReader, ItsBufferGoesBackToItsUsualSizeAfterALargeMessage) {
    FrameReader reader(1 << 20);
    const std::string bytes = server_frame(0x82, std::string(500000, 'x'));
    reader.append(bytes);
    ASSERT_TRUE(reader.next());
    auto room = reader.prepare(16);
    EXPECT_LE(room.size, 64u * 1024u);
}

// A message of over a megabyte is rare: the room it took goes back once it is taken, even while the
// bytes behind it are still unread, whether it came in one frame or in fragments.
TEST(FrameReader, ItsBuffersShrinkBackAfterAMessageOverAMegabyteWithMoreBehindIt) {
    const std::string big(2u << 20, 'x');
    const std::size_t half = big.size() / 2;
    const std::vector<std::pair<const char*, std::string>> arrivals = {
        {"one frame", server_frame(0x82, big)},
        {"two fragments", server_frame(0x02, big.substr(0, half)) + server_frame(0x80, big.substr(half))},
    };
    for (const auto& [how, frames] : arrivals) {
        SCOPED_TRACE(how);
        FrameReader reader(4u << 20);
        reader.append(frames + server_frame(0x81, "small") + server_frame(0x81, "behind"));
        auto message = reader.next();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->payload.size(), big.size());
        message = reader.next();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->payload, "small");
        reader.prepare(16);
        EXPECT_LE(reader.footprint(), 128u * 1024u);
        message = reader.next();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->payload, "behind");
    }
}

TEST(CloseFrames, ReadTheirCodeAndReason) {
    EXPECT_EQ(read_close("").code, 0);
    const auto normal = read_close(std::string("\x0f\xa0gone", 6));
    EXPECT_EQ(normal.code, 4000);
    EXPECT_EQ(normal.reason, "gone");
    EXPECT_EQ(close_payload(4000, "gone"), std::string("\x0f\xa0gone", 6));
    EXPECT_EQ(close_payload(0, "ignored"), "");
    EXPECT_EQ(close_payload(1000, std::string(200, 'r')).size(), 125u);
    for (const std::string& bad : {std::string("\x03", 1), std::string("\x03\xed", 2) /* 1005 */,
                                  std::string("\x03\xe7", 2) /* 999 */, std::string("\x07\xd0", 2) /* 2000 */,
                                  std::string("\x03\xe8\xff\xfe", 4) /* not UTF-8 */})
        EXPECT_THROW(read_close(bad), ProtocolError);
}

// The codes an endpoint may send: the protocol's own less those kept for reporting (1004-1006,
// 1015), the registered ones through 1014, and 3000-4999; any other is a protocol error.
TEST(CloseFrames, OnlyTheCodesAnEndpointMaySendAreRead) {
    struct Case {
        int code;
        bool sendable;
    };
    const Case cases[] = {
        {0, false},     {999, false},   {1000, true},  {1001, true},  {1002, true},  {1003, true},   {1004, false},
        {1005, false},  {1006, false},  {1007, true},  {1010, true},  {1013, true},  {1014, true},   {1015, false},
        {1016, false},  {2999, false},  {3000, true},  {4000, true},  {4999, true},  {5000, false},  {65535, false},
    };
    for (const auto& c : cases) {
        const std::string payload = {static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xff)};
        if (c.sendable)
            EXPECT_EQ(read_close(payload).code, c.code);
        else
            EXPECT_THROW(read_close(payload), ProtocolError) << c.code;
    }
}

// A reason too long for a control frame is cut where a character begins, so that the frame stays
// readable: a peer fails the connection on a reason that is not UTF-8.
TEST(CloseFrames, ALongReasonIsCutBetweenCharacters) {
    for (const std::string character : {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        std::string reason;
        while (reason.size() < 200) reason += character;
        const std::string payload = close_payload(4000, reason);
        SCOPED_TRACE(character.size());
        EXPECT_LE(payload.size(), 125u);
        EXPECT_GT(payload.size() + character.size(), 125u) << "more was cut than the character in two";
        EXPECT_EQ(read_close(payload).reason, reason.substr(0, payload.size() - 2));
    }
}

TEST(ClientFrames, AreWholeMaskedAndCarryTheirLength) {
    const std::array<unsigned char, 4> mask = {0x37, 0xfa, 0x21, 0x3d};
    std::string out;
    append_client_frame(out, Opcode::text, "Hello", mask);
    // RFC 6455, section 5.7: a single-frame masked text message.
    EXPECT_EQ(out, std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
    for (std::size_t size : {std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
        const std::string payload(size, 'p');
        std::string frame;
        append_client_frame(frame, Opcode::binary, payload, mask);
        const std::size_t header = size < 126 ? 2 : size < 65536 ? 4 : 10;
        ASSERT_EQ(frame.size(), header + 4 + size) << size;
        EXPECT_EQ(static_cast<unsigned char>(frame[1]) & 0x80, 0x80) << size;
        std::string unmasked = frame.substr(header + 4);
        for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] = static_cast<char>(unmasked[i] ^ mask[i % 4]);
        EXPECT_EQ(unmasked, payload) << size;
    }
}

TEST(Upgrade, TheAcceptKeyIsTheOneOfRfc6455) {
    EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
