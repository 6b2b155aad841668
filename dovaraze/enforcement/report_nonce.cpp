#include "dovaraze/enforcement/report_nonce.hpp"

#include "host/digest.hpp"

#include <fmt/format.h>

namespace dovaraze {

std::string report_nonce(host::Snowflake guild_id, host::Snowflake attacker, std::int64_t round,
                         std::string_view kind) {
    // 24 hex digits: within the 25 characters Discord takes for a nonce.
    return host::sha256_hex(fmt::format("{}/{}/{}/{}", guild_id, attacker, round, kind)).substr(0, 24);
}

host::MessageSend nonced_send(host::Embed embed, const std::optional<std::string>& nonce) {
    host::MessageSend message(std::move(embed));
    message.nonce = nonce;
    message.enforce_nonce = nonce.has_value();
    return message;
}

}  // namespace dovaraze
