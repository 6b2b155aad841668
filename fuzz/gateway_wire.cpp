// The gateway's wire decoder feeding a bot: WebSocket messages of a zlib-stream connection into
// gateway messages, and their dispatches into the bot that already caches a guild. The input is a
// list of records, each [kind][length: 2 bytes, big-endian][bytes]:
//   kind % 4 == 0: the bytes are a message, compressed as Discord sends it (one frame);
//   kind % 4 == 1: the same, its compressed bytes split into two frames at a point the kind picks;
//   kind % 4 == 2: the bytes are one binary frame as they are (a damaged stream);
//   kind % 4 == 3: the bytes are one text frame (an uncompressed message).
// With the kind's top bit set, the frames are decoded ahead, as a backlog already in is; the run is
// handed on when it is full, when an ordinary frame comes, and at the end.
// A frame the decoder refuses ends the connection: the next record starts a new one (a new
// inflate context on both sides), as a session reconnects. Checked: no crash, no sanitizer
// report, no refusal other than GatewayProtocolError.
#include "fuzz/bot_harness.hpp"
#include "host/transport/gateway_decoder.hpp"
#include "host/transport/zlib_stream.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace {

using host::transport::GatewayDecoder;
using host::transport::GatewayProtocolError;

// Small, so a fuzzer's compression bomb is refused quickly.
constexpr std::size_t kMaxMessage = 1u << 20;
constexpr std::size_t kMaxRecords = 64;

struct Connection {
    GatewayDecoder decoder{true, kMaxMessage};
    host::transport::ZlibStreamDeflater deflater;
};

// As the WSS gateway hands a dispatch on: the decoder's parse itself.
void hand_on(fuzz::FuzzBot& fb, const host::transport::GatewayMessage& message) {
    if (message.op != host::transport::op::dispatch) return;
    fb.bot().receive_parsed(host::ParsedEvent{message.t, message.d});
    fb.loop().run_until_idle();
}

// Every message decoded ahead, in order; throws the failure met among them.
void hand_on_run(fuzz::FuzzBot& fb, GatewayDecoder& decoder) {
    while (auto message = decoder.next_ahead()) hand_on(fb, *message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzBot fb;
    auto connection = std::make_unique<Connection>();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t records = 0; input.size() >= 3 && records < kMaxRecords; ++records) {
        const auto kind = static_cast<unsigned char>(input[0]);
        const std::size_t length = (static_cast<unsigned char>(input[1]) << 8) | static_cast<unsigned char>(input[2]);
        std::string_view bytes = input.substr(3, length);
        input.remove_prefix(3 + bytes.size());

        std::vector<std::pair<std::string, bool>> frames;  // bytes, binary
        switch (kind % 4) {
            case 0: frames.emplace_back(connection->deflater.compress(bytes), true); break;
            case 1: {
                const std::string& compressed = connection->deflater.compress(bytes);
                const std::size_t cut = compressed.empty() ? 0 : (kind / 4) % compressed.size();
                frames.emplace_back(compressed.substr(0, cut), true);
                frames.emplace_back(compressed.substr(cut), true);
                break;
            }
            case 2: frames.emplace_back(std::string(bytes), true); break;
            default: frames.emplace_back(std::string(bytes), false); break;
        }
        const bool ahead = (kind & 0x80) != 0;
        try {
            for (const auto& [frame, binary] : frames) {
                if (ahead) {
                    if (!connection->decoder.decode_ahead(frame, binary)) hand_on_run(fb, connection->decoder);
                    continue;
                }
                hand_on_run(fb, connection->decoder);
                if (auto message = connection->decoder.feed(frame, binary)) hand_on(fb, *message);
            }
        } catch (const GatewayProtocolError&) {
            connection = std::make_unique<Connection>();
        }
    }
    try {
        hand_on_run(fb, connection->decoder);
    } catch (const GatewayProtocolError&) {
    }
    return 0;
}
