// The wire decoder: zlib-stream frames (one context for the connection, messages ending with
// 00 00 ff ff, possibly split across frames) into gateway messages parsed once, their payload the
// parsed value; the inflate cap; bytes that are no gateway message.
#include "host/transport/gateway_decoder.hpp"
#include "host/transport/zlib_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace host::transport;

namespace {

std::string many_members(int n) {
    std::string text = R"({"t":"GUILD_MEMBERS_CHUNK","s":3,"op":0,"d":{"guild_id":"1","members":[)";
    for (int i = 0; i < n; ++i) text += (i ? "," : "") + std::string(R"({"user":{"id":")") + std::to_string(1000 + i) + R"("}})";
    return text + "]}}";
}

}  // namespace

TEST(GatewayDecoder, CompressedMessagesShareOneContextAndMaySpanFrames) {
    ZlibStreamDeflater deflater;
    GatewayDecoder decoder(true, 1 << 20);
    const std::string hello = R"({"t":null,"s":null,"op":10,"d":{"heartbeat_interval":41250}})";
    auto first = decoder.feed(deflater.compress(hello), true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->op, op::hello);
    EXPECT_FALSE(first->s);
    EXPECT_EQ(payload_text(first->d), R"({"heartbeat_interval":41250})");
    EXPECT_EQ(read_heartbeat_interval(first->d), 41250);

    // The second message refers back to the first's bytes (one context): split into three frames,
    // only the last of which ends with the flush marker.
    const std::string chunk = many_members(300);
    std::string bytes = deflater.compress(chunk);
    ASSERT_EQ(bytes.substr(bytes.size() - 4), ZlibStreamInflater::flush_marker);
    const std::size_t third = bytes.size() / 3;
    EXPECT_FALSE(decoder.feed(bytes.substr(0, third), true));
    EXPECT_FALSE(decoder.feed(bytes.substr(third, third), true));
    auto second = decoder.feed(bytes.substr(2 * third), true);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->op, op::dispatch);
    EXPECT_EQ(second->s, 3);
    EXPECT_EQ(second->t, "GUILD_MEMBERS_CHUNK");
    EXPECT_EQ(payload_text(second->d),
              chunk.substr(chunk.find(R"({"guild_id")"), chunk.size() - chunk.find(R"({"guild_id")") - 1));
}

TEST(GatewayDecoder, PayloadsAreReadWhateverTheirType) {
    GatewayDecoder decoder(false, 4096);
    struct Case {
        std::string text;
        std::string d;
    };
    const std::vector<Case> cases = {
        {R"({"op":9,"d":false})", "false"},
        {R"({"op":9,"d":true })", "true"},
        {R"({"op":11})", "null"},
        {R"({"d":[1, 2],"op":0,"t":"X","s":null})", "[1,2]"},
        {R"({"op":0,"t":"RESUMED","s":12,"d":{}})", "{}"},
        {R"({"op":7,"d":null})", "null"},
    };
    for (const auto& c : cases) {
        auto m = decoder.feed(c.text, false);
        ASSERT_TRUE(m) << c.text;
        EXPECT_EQ(payload_text(m->d), c.d) << c.text;
    }
}

TEST(GatewayDecoder, RefusesWhatIsNoGatewayMessage) {
    for (const std::string text : {"", "not json", "[1,2]", R"({"d":{}})", R"({"op":"0"})", R"({"op":0,"d":{}})",
                                   R"({"op":-1})", R"({"op":0,"t":"X","s":"1","d":{}})", R"({"op":1,"d":{)"}) {
        GatewayDecoder decoder(false, 4096);
        EXPECT_THROW(decoder.feed(text, false), GatewayProtocolError) << text;
    }
    // A plain message over the cap.
    GatewayDecoder small(false, 16);
    EXPECT_THROW(small.feed(R"({"op":11,"d":"0123456789"})", false), GatewayProtocolError);
}

TEST(GatewayDecoder, TheInflateCapStopsAMessageThatGrowsPastIt) {
    ZlibStreamDeflater deflater;
    // 4 MB of one byte compresses to a few kilobytes.
    const std::string bomb = R"({"op":0,"t":"X","s":1,"d":")" + std::string(4u << 20, 'a') + R"("})";
    const std::string bytes = deflater.compress(bomb);
    EXPECT_LT(bytes.size(), 64u << 10);
    GatewayDecoder decoder(true, 1 << 20);
    try {
        decoder.feed(bytes, true);
        FAIL() << "a message over the cap was accepted";
    } catch (const GatewayProtocolError& e) {
        EXPECT_NE(std::string(e.what()).find("more than 1048576 bytes"), std::string::npos) << e.what();
    }
    // The context is spent: the connection has to start again.
    EXPECT_THROW(decoder.feed(deflater.compress(R"({"op":11})"), true), GatewayProtocolError);
}

TEST(GatewayDecoder, GarbageInTheCompressedStreamIsAnError) {
    GatewayDecoder decoder(true, 1 << 20);
    EXPECT_THROW(decoder.feed(std::string("\x00\x01garbage\x00\x00\xff\xff", 13), true), GatewayProtocolError);
}

// A backlog decoded ahead comes out in order, each message still whole while the ones after it
// were decoded too; a run ends at 32 messages, and a message that fails is thrown in its turn.
TEST(GatewayDecoder, ABacklogDecodedAheadComesOutInOrderWithItsFailureInItsTurn) {
    ZlibStreamDeflater deflater;
    GatewayDecoder decoder(true, 1 << 20);
    auto text = [](int i) {
        return R"({"op":0,"s":)" + std::to_string(i) + R"(,"t":"EVENT_)" + std::to_string(i) + R"(","d":{"n":)" +
               std::to_string(i) + "}}";
    };
    std::vector<std::string> frames;
    for (int i = 1; i <= 40; ++i) frames.push_back(deflater.compress(text(i)));
    std::size_t taken = 0;
    while (taken < frames.size() && decoder.decode_ahead(frames[taken], true)) ++taken;
    EXPECT_EQ(taken + 1, 32u) << "a run ends at 32 messages";
    for (int i = 1; i <= 32; ++i) {
        auto m = decoder.next_ahead();
        ASSERT_TRUE(m) << i;
        EXPECT_EQ(m->s, i);
        EXPECT_EQ(m->t, "EVENT_" + std::to_string(i));
        EXPECT_EQ(payload_text(m->d), R"({"n":)" + std::to_string(i) + "}");
    }
    EXPECT_FALSE(decoder.next_ahead());

    // The next run: a message whose last frame is not in yet waits for the ordinary read.
    for (std::size_t k = 32; k < frames.size(); ++k) EXPECT_TRUE(decoder.decode_ahead(frames[k], true));
    const std::string split = deflater.compress(text(41));
    EXPECT_TRUE(decoder.decode_ahead(split.substr(0, split.size() / 2), true));
    for (int i = 33; i <= 40; ++i) EXPECT_EQ(decoder.next_ahead().value().s, i);
    EXPECT_FALSE(decoder.next_ahead());
    EXPECT_EQ(decoder.feed(split.substr(split.size() / 2), true).value().t, "EVENT_41");

    GatewayDecoder plain(false, 4096);
    EXPECT_TRUE(plain.decode_ahead(text(1), false));
    EXPECT_FALSE(plain.decode_ahead("not json", false));
    EXPECT_EQ(plain.next_ahead().value().s, 1);
    EXPECT_THROW(plain.next_ahead(), GatewayProtocolError);
}

// A message of over a megabyte (a large guild's GUILD_CREATE) does not leave its room behind for
// the life of the connection: the next message gives it back, compressed or not.
TEST(GatewayDecoder, ARoomForAMessageOverAMegabyteGoesBackAtTheNext) {
    const std::string big = many_members(100000);
    ASSERT_GT(big.size(), 2u << 20);
    const std::string small = R"({"op":11})";
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "zlib-stream" : "text");
        ZlibStreamDeflater deflater;
        GatewayDecoder decoder(compressed, 8u << 20);
        auto send = [&](const std::string& text) {
            return compressed ? decoder.feed(deflater.compress(text), true) : decoder.feed(text, false);
        };
        ASSERT_TRUE(send(big));
        ASSERT_TRUE(send(small));
        EXPECT_LE(decoder.footprint(), 256u * 1024u);
    }
}
