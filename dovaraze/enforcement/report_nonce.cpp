#include "dovaraze/enforcement/report_nonce.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace dovaraze {

std::string report_nonce(host::Snowflake guild_id, host::Snowflake attacker, std::int64_t round,
                         std::string_view kind) {
    const std::string what = fmt::format("{}/{}/{}/{}", guild_id, attacker, round, kind);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(what.data(), what.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < 12)
        throw std::runtime_error("a report's nonce could not be made");
    std::string out;
    for (unsigned int i = 0; i < 12; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

host::MessageSend nonced_send(host::Embed embed, const std::optional<std::string>& nonce) {
    host::MessageSend message(std::move(embed));
    message.nonce = nonce;
    message.enforce_nonce = nonce.has_value();
    return message;
}

}  // namespace dovaraze
