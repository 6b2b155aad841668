// What the monitor tests share: a protected standard guild, the attacker (the guild's
// Administrator, below the bot), and reading back reports and log records.
#pragma once
#include "dovaraze/core/dovaraze.hpp"
#include "emulator/permissions.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace detection_tests {

using host::json;
using testing_support::Harness;
using testing_support::Snowflake;

// Protection on, the given punishment, reports to the guild's text channel.
inline dovaraze::DovaRazeConfig& protect(Harness& h, const std::string& punishment = "ban") {
    auto& config = h.cog().configs().get_guild_config(h.g.guild);
    config.enabled = true;
    config.punishment = punishment;
    config.log_channel_id = h.g.text;
    config.auto_recover = false;
    return config;
}

inline Snowflake id_of(const json& object) { return std::stoull(object.at("id").get<std::string>()); }

// Every embed posted to the channel, oldest first.
inline std::vector<json> embeds(Harness& h, Snowflake channel) {
    std::vector<json> out;
    json messages = h.discord.messages(channel);
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->contains("embeds"))
            for (const auto& e : (*it)["embeds"]) out.push_back(e);
    return out;
}

// The titles of those embeds, oldest first.
inline std::vector<std::string> embed_titles(Harness& h, Snowflake channel) {
    std::vector<std::string> out;
    for (const auto& e : embeds(h, channel)) out.push_back(e.value("title", ""));
    return out;
}

// name -> value of an embed's fields.
inline std::map<std::string, std::string> fields(const json& embed) {
    std::map<std::string, std::string> out;
    if (embed.contains("fields"))
        for (const auto& f : embed["fields"]) out[f["name"].get<std::string>()] = f["value"].get<std::string>();
    return out;
}

inline bool logged(Harness& h, const std::string& text) {
    auto lines = h.logs.extension().texts();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

inline std::size_t count_logged(Harness& h, const std::string& text) {
    auto lines = h.logs.extension().texts();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

inline bool banned(Harness& h, Snowflake user) {
    for (const auto& b : h.discord.bans(h.g.guild))
        if (id_of(b.at("user")) == user) return true;
    return false;
}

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

// The bot's audit-log reads of these action numbers.
inline std::size_t reads_of(Harness& h, std::set<int> action_types) {
    std::size_t n = 0;
    for (const auto* e : h.discord.journal().find("GET", "/guilds/{guild_id}/audit-logs")) {
        auto type = e->query.find("action_type");
        if (e->from_bot && type != e->query.end() && action_types.count(std::stoi(type->second))) ++n;
    }
    return n;
}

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
