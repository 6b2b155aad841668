// What the monitor tests share: a protected standard guild, the attacker (the guild's
// Administrator, below the bot), and reading back reports and log records.
#pragma once
#include "dovaraze/cog/dovaraze.hpp"
#include "emulator/permissions.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/report_titles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace detection_tests {

using host::json;
using testing_support::fields;
using testing_support::Harness;
using testing_support::kPunishmentTitle;
using testing_support::id_of;
using testing_support::logged;
using testing_support::Snowflake;


// Protection on with the given punishment, reporting to the guild's text channel; no recovery,
// so each test sees the monitor's own work.
inline dovaraze::DovaRazeConfig& monitor(Harness& h, const std::string& punishment = "ban") {
    auto& config = testing_support::protect(h, punishment);
    config.auto_recover = false;
    return config;
}

inline std::vector<json> embeds(Harness& h, Snowflake channel) { return testing_support::embeds(h.discord, channel); }
inline std::vector<std::string> embed_titles(Harness& h, Snowflake channel) {
    return testing_support::embed_titles(h.discord, channel);
}
inline std::size_t count_logged(Harness& h, const std::string& text) { return h.logs.extension().count_lines(text); }
inline bool banned(Harness& h, Snowflake user) { return testing_support::is_banned(h.discord, h.g.guild, user); }

// How many of the user's actions of this type were counted.
inline std::size_t counted(Harness& h, Snowflake user, const std::string& type) {
    auto* users = h.cog().enforcement().recent_actions().get(h.g.guild);
    if (!users) return 0;
    auto* history = users->get(user);
    if (!history) return 0;
    const auto* list = dovaraze::find_timestamps(*history, type);
    return list ? list->size() : 0;
}

// Requests the bot made to read the guild's audit log.
inline std::size_t audit_reads(Harness& h) {
    std::size_t n = 0;
    for (const auto* e : h.discord.journal().find("GET", "/guilds/{guild_id}/audit-logs"))
        if (e->from_bot) ++n;
    return n;
}

// The monitors' shared reads: the bot's audit-log requests for every action at once (other parts
// of the protection read one action at a time).
inline std::size_t feed_reads(Harness& h) {
    std::size_t n = 0;
    for (const auto* e : h.discord.journal().find("GET", "/guilds/{guild_id}/audit-logs"))
        if (e->from_bot && !e->query.count("action_type")) ++n;
    return n;
}

// A bot that does not receive GUILD_AUDIT_LOG_ENTRY_CREATE: it learns of entries by reading only.
inline void without_pushes(Harness& h) { h.discord.withhold_dispatch("GUILD_AUDIT_LOG_ENTRY_CREATE", h.bot_user); }

// The owner takes the audit-log permission (and Administrator, which implies it) away from the
// bot's role; every other right stays, so the bot can still ban, kick and delete.
inline void deny_audit_log(Harness& h) {
    const std::uint64_t rights = ((std::uint64_t{1} << 50) - 1) & ~emulator::perm::administrator &
                                 ~emulator::perm::view_audit_log;
    h.actor(h.g.owner).edit_role(h.g.guild, h.g.bot_role, json{{"permissions", std::to_string(rights)}});
    h.settle();
}

inline std::string missing_permission_line(Harness& h) {
    return "Missing permissions to check audit logs in guild " + std::to_string(h.g.guild);
}

}  // namespace detection_tests
