// The nonce each post the bot makes for an attack goes with, enforced: made of what the post reports
// (the guild, the attacker, the attack's round, the post's kind), so that the same post asked again
// (its answer lost, the bot stopped before it heard) carries the same nonce, and Discord, which
// keeps a nonce for a few minutes, answers with the message it posted before instead of a second.
#pragma once
#include "host/embed.hpp"
#include "host/models/base.hpp"
#include "host/models/user.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovaraze {

// 24 hexadecimal characters (Discord takes up to 25): the start of the SHA-256 of the four.
std::string report_nonce(host::Snowflake guild_id, host::Snowflake attacker, std::int64_t round,
                         std::string_view kind);
// The embed as a send, with its nonce enforced when it has one.
host::MessageSend nonced_send(host::Embed embed, const std::optional<std::string>& nonce);

}  // namespace dovaraze
