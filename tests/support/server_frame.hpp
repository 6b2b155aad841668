// A WebSocket frame as a server writes it, for tests that play the server's side byte by byte.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// Unmasked, the length in its shortest form; `first_byte` is FIN, the reserved bits and the opcode.
inline std::string server_frame(std::uint8_t first_byte, std::string_view payload) {
    std::string out(1, static_cast<char>(first_byte));
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else if (payload.size() < 65536) {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    return out + std::string(payload);
}

}  // namespace testing_support
