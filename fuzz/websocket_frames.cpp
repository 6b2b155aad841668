// The WebSocket frame reader on whatever bytes come off the TLS stream: the input after its first
// byte is the stream, read in pieces as long as that byte (plus one) picks, so that a frame's
// header and payload are cut at every point. Checked: no crash, no sanitizer report, no refusal
// other than ProtocolError, no message handed out over the cap, and close frames read or refused;
// a close frame read is answered with its reason doubled, cut to fit, and the answer reads back.
#include "host/transport/websocket_frames.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {
// Small, so a length near the cap is cheap to reach.
constexpr std::size_t kMaxMessage = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace host::transport::websocket;
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0];
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    FrameReader reader(kMaxMessage);
    try {
        while (!input.empty()) {
            const std::string_view piece = input.substr(0, step);
            input.remove_prefix(piece.size());
            auto room = reader.prepare(piece.size());
            std::memcpy(room.data, piece.data(), piece.size());
            reader.commit(piece.size());
            while (auto item = reader.next()) {
                if (item->kind == FrameReader::Item::message && item->payload.size() > kMaxMessage) std::abort();
                if (item->kind == FrameReader::Item::close) {
                    CloseReason reason;
                    try {
                        reason = read_close(item->payload);
                    } catch (const ProtocolError&) {
                        continue;
                    }
                    // Answered with the reason made too long for a frame: the cut one reads back.
                    if (reason.code == 0) continue;
                    try {
                        read_close(close_payload(reason.code, reason.reason + reason.reason));
                    } catch (const ProtocolError&) {
                        std::abort();
                    }
                }
            }
        }
    } catch (const ProtocolError&) {
    }
    return 0;
}
