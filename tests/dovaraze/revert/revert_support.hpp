// What the change-listener tests share beyond the monitors' helpers: finding reports by title and
// reading members and the guild back from the emulator.
#pragma once
#include "tests/dovaraze/detection/detection_support.hpp"

#include <optional>
#include <string>

namespace revert_tests {

using namespace detection_tests;

constexpr std::uint64_t kAdministrator = emulator::perm::administrator;
constexpr std::uint64_t kViewChannel = std::uint64_t{1} << 10;
constexpr std::uint64_t kSendMessages = std::uint64_t{1} << 11;
constexpr std::uint64_t kMentionEveryone = std::uint64_t{1} << 17;
constexpr std::uint64_t kManageRoles = std::uint64_t{1} << 28;

// Lets the listeners finish: each waits a moment before it reads the audit log.
inline void pass(Harness& h, host::Duration span = std::chrono::seconds{3}) { h.loop.run_for(span); }

// The reports in the log channel with this title, oldest first.
inline std::vector<json> reports(Harness& h, const std::string& title) {
    std::vector<json> out;
    for (const auto& e : embeds(h, h.g.text))
        if (e.value("title", "") == title) out.push_back(e);
    return out;
}

inline std::optional<std::string> nick_of(Harness& h, Snowflake user) {
    json m = h.discord.member(h.g.guild, user);
    if (!m.contains("nick") || m["nick"].is_null()) return std::nullopt;
    return m["nick"].get<std::string>();
}

inline bool timed_out(Harness& h, Snowflake user) {
    json m = h.discord.member(h.g.guild, user);
    return m.contains("communication_disabled_until") && !m["communication_disabled_until"].is_null();
}

inline std::uint64_t role_permissions(Harness& h, Snowflake role) {
    return std::stoull(h.discord.role(h.g.guild, role)["permissions"].get<std::string>());
}

// Requests the bot sent, by method and route pattern.
inline std::size_t bot_requests(Harness& h, const std::string& method, const std::string& route) {
    std::size_t n = 0;
    for (const auto* e : h.discord.journal().find(method, route))
        if (e->from_bot) ++n;
    return n;
}

}  // namespace revert_tests
