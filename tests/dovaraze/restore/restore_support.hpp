// Shared bits of the restoration tests: a guild with a structure worth restoring, the attack that
// wipes it, its backup, and a restoration asked for by an administrator with the command.
#pragma once
#include "dovaraze/cog/dovaraze.hpp"
#include "emulator/images.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace restore_testing {

using namespace testing_support;
using namespace std::chrono_literals;
using host::json;
namespace perm = emulator::perm;

inline std::filesystem::path backup_path(Harness& h) {
    return h.backup_dir() / ("backup_" + std::to_string(h.g.guild) + ".json");
}

inline Snowflake id_text(const json& value) {
    return value.is_string() ? std::stoull(value.get<std::string>()) : value.get<Snowflake>();
}

// What the history records as made again in the guild: backed-up id (as text) -> the id made.
inline json made_in_history(Harness& h) {
    json out = json::object();
    for (const json& row : history_rows(h.data.path(), "SELECT backed_up_id, made_id FROM made WHERE guild_id = " +
                                                           std::to_string(h.g.guild)))
        out[std::to_string(row["backed_up_id"].get<std::int64_t>())] = row["made_id"].get<std::int64_t>();
    return out;
}

struct Built {
    Snowflake alpha = 0, beta = 0, gamma = 0;
    Snowflake info = 0, games = 0, rules = 0, news = 0, lounge = 0, chat = 0;
    std::vector<Snowflake> emojis;
    Snowflake sticker = 0;
};

// A guild with three roles, two categories holding text and voice channels with settings and
// overwrites that name those roles, two emojis, a sticker and an icon.
inline Built build(Harness& h) {
    auto& d = h.discord;
    const Snowflake guild = h.g.guild;
    Built b;
    b.alpha = d.create_role(guild, emulator::RoleSpec("alpha", perm::send_messages));
    emulator::RoleSpec beta("beta");
    beta.color = 0x3498db;
    beta.hoist = true;
    beta.mentionable = true;
    b.beta = d.create_role(guild, beta);
    b.gamma = d.create_role(guild, emulator::RoleSpec("gamma", 0, 3));
    emulator::ChannelSpec info("Info", emulator::guild_category);
    info.overwrites = {emulator::Overwrite{b.beta, 0, perm::view_channel, 0}};
    b.info = d.create_channel(guild, info);
    b.games = d.create_channel(guild, emulator::ChannelSpec("Games", emulator::guild_category));
    emulator::ChannelSpec rules("rules", emulator::guild_text, b.info);
    rules.overwrites = {emulator::Overwrite{b.alpha, 0, perm::send_messages, perm::add_reactions},
                        emulator::Overwrite{h.g.member, 1, perm::attach_files, 0}};
    rules.fields = {{"topic", "Read me"}, {"nsfw", true}, {"rate_limit_per_user", 30}};
    b.rules = d.create_channel(guild, rules);
    b.news = d.create_channel(guild, emulator::ChannelSpec("news", emulator::guild_text, b.info));
    emulator::ChannelSpec lounge("lounge", emulator::guild_voice, b.info);
    lounge.fields = {{"bitrate", 32000}, {"user_limit", 5}};
    lounge.overwrites = {emulator::Overwrite{b.gamma, 0, perm::connect, 0}};
    b.lounge = d.create_channel(guild, lounge);
    b.chat = d.create_channel(guild, emulator::ChannelSpec("chat", emulator::guild_text, b.games));
    b.emojis = {d.create_emoji(guild, "wave"), d.create_emoji(guild, "party")};
    b.sticker = d.create_sticker(guild, "hello");
    d.set_guild_icon(guild, emulator::tiny_png(7));
    return b;
}

// The attack: every role, category and channel built above goes, with the forum, the emojis and
// the sticker, and the icon is replaced.
inline void wipe(Harness& h, const Built& b) {
    auto owner = h.actor(h.g.owner);
    for (Snowflake channel : {b.rules, b.news, b.lounge, b.chat, b.info, b.games, h.g.forum}) owner.delete_channel(channel);
    for (Snowflake role : {b.alpha, b.beta, b.gamma}) owner.delete_role(h.g.guild, role);
    for (Snowflake emoji : b.emojis) owner.delete_emoji(h.g.guild, emoji);
    owner.delete_sticker(h.g.guild, b.sticker);
    owner.set_guild_icon(h.g.guild, emulator::tiny_png(9));
    h.settle();
}

// What a restoration starts from: the guild built, started, backed up and then wiped. Returns
// the backup.
inline json backed_up_then_wiped(Harness& h) {
    const Built built = build(h);
    h.start();
    json backup = take_backup(h);
    wipe(h, built);
    return backup;
}

// The guild's items of one kind by name, each as often as the guild has it.
inline std::multiset<std::string> names_of(const json& items) {
    std::multiset<std::string> out;
    for (const json& item : items) out.insert(item["name"].get<std::string>());
    return out;
}

// The owner types `command` (`!dovaraze backup restore`, or `!dovaraze recover`), confirms it, and
// the restoration runs to its end (`wait` at most); returns the embed the progress message of the
// newest restoration ends with (null when none came).
inline json restore_by_command(Harness& h, host::Duration wait = 600s,
                               const std::string& command = "!dovaraze backup restore") {
    h.actor(h.g.owner).send_message(h.g.text, command);
    h.settle();
    h.actor(h.g.owner).send_message(h.g.text, "confirm");
    h.loop.run_for(wait);
    for (const json& message : h.discord.messages(h.g.text)) {
        if (id_text(message["author"]["id"]) != h.bot_user) continue;
        const std::string content = message.value("content", "");
        if (content.find("Restoring from backup") != std::string::npos ||
            content.find("Performing recovery") != std::string::npos)
            return message["embeds"].empty() ? json(nullptr) : message["embeds"][0];
    }
    return nullptr;
}

}  // namespace restore_testing
