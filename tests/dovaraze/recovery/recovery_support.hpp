// Shared bits of the recovery tests: a backup taken as the hourly task would, an attacker
// punished through the monitors, the run waited out, and what the owner and the log channel hold.
#pragma once
#include "dovaraze/cog/dovaraze.hpp"
#include "host/clock.hpp"
#include "tests/dovaraze/restore/restore_support.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/report_titles.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace recovery_testing {

using namespace testing_support;
using namespace std::chrono_literals;
using host::json;
namespace perm = emulator::perm;

// Text channels "room-0" … "room-<count-1>" made in the guild, by id in that order.
inline std::vector<Snowflake> rooms(Harness& h, int count) {
    std::vector<Snowflake> out;
    for (int i = 0; i < count; ++i)
        out.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("room-{}", i))));
    return out;
}

inline std::string release_line(Harness& h) {
    return fmt::format("DovaRaze: Released recovery lock for guild {}", h.g.guild);
}

// Runs the loop until `count` recoveries of the guild have released their flag, then lets what
// they started settle.
inline void wait_for_recovery(Harness& h, std::size_t count = 1) {
    const std::string line = release_line(h);
    EXPECT_TRUE(h.loop.run_until([&] { return h.logs.extension().count_lines(line) >= count; }, 900s))
        << "the recovery did not end";
    h.loop.run_for(5s);
}

// The attacker kicks a bystander with the guild's kick limit at 1: the monitor punishes them
// (banned), and the recovery that follows runs to its end. A kick is only noted by the recovery,
// so it adds nothing to what the recovery does.
inline void punish_by_kick(Harness& h, Snowflake attacker) {
    h.cog().configs().get_guild_config(h.g.guild).thresholds.insert_or_assign("kick", 1);
    Snowflake bystander = h.discord.create_user("bystander");
    h.discord.add_member(h.g.guild, bystander);
    h.settle();
    h.actor(attacker).kick(h.g.guild, bystander);
    wait_for_recovery(h);
}

// Something a recovery gives back, done by the attacker: a channel made (the recovery deletes it).
// A recovery runs only for an attacker who left it something of the kind to do, so the tests of
// what it does beside that (deleting the attacker's messages) give the attacker this deed too.
inline void make_a_channel(Harness& h, Snowflake attacker) {
    h.actor(attacker).create_channel(h.g.guild, "spam-zone");
}

// The messages of the direct-message channel between the bot and the user, newest first.
inline json direct_messages(Harness& h, Snowflake user) {
    json dm = h.actor(user).open_dm(h.bot_user);
    return h.discord.messages(id_of(dm));
}

// The embeds of those messages, oldest first.
inline std::vector<json> direct_embeds(Harness& h, Snowflake user) {
    std::vector<json> out;
    json messages = direct_messages(h, user);
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        for (const auto& embed : it->value("embeds", json::array())) out.push_back(embed);
    return out;
}

// The channel of that name in the guild (any kind); null when there is none.
inline json channel_named(Harness& h, const std::string& name) {
    for (const auto& channel : h.discord.channels(h.g.guild))
        if (channel.value("name", "") == name) return channel;
    return nullptr;
}

inline json role_named(Harness& h, const std::string& name) {
    for (const auto& role : h.discord.roles(h.g.guild))
        if (role.value("name", "") == name) return role;
    return nullptr;
}

// The embed with this title in the channel (the last one when several); null when none.
inline json embed_titled(Harness& h, Snowflake channel, const std::string& title) {
    json found;
    for (const auto& embed : embeds(h.discord, channel))
        if (embed.value("title", "") == title) found = embed;
    return found;
}

// How many of the guild's channels bear one of `names`.
inline std::size_t present(Harness& h, const std::vector<std::string>& names) {
    std::size_t count = 0;
    const std::multiset<std::string> all = restore_testing::names_of(h.discord.channels(h.g.guild));
    for (const std::string& name : names) count += all.count(name) > 0;
    return count;
}

// The owner asks for a restoration and confirms it once the bot (its requests slow) has asked.
inline void confirm_restore(Harness& h) {
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup restore");
    h.loop.run_for(3s);
    h.actor(h.g.owner).send_message(h.g.text, "confirm");
}

// The last embed the bot's progress message for a restoration ended with; null while none.
inline json restore_answer(Harness& h) {
    for (const json& message : h.discord.messages(h.g.text)) {
        if (restore_testing::id_text(message["author"]["id"]) != h.bot_user) continue;
        if (message.value("content", "").find("Restoring from backup") != std::string::npos)
            return message["embeds"].empty() ? json(nullptr) : message["embeds"][0];
    }
    return nullptr;
}

// Text channels named `prefix`-0 … `prefix`-<count-1>, in `category` when given; their names
// into `names`.
inline std::vector<Snowflake> named_channels(Harness& h, const std::string& prefix, int count,
                                             std::vector<std::string>& names, std::optional<Snowflake> category = {}) {
    std::vector<Snowflake> out;
    for (int i = 0; i < count; ++i) {
        names.push_back(fmt::format("{}-{}", prefix, i));
        out.push_back(h.discord.create_channel(
            h.g.guild, emulator::ChannelSpec(names.back(), emulator::guild_text, category)));
    }
    return out;
}

// The start most repair tests share: text channels named `prefix`-0 … (as named_channels), then
// the bot started, the guild protected (punishment "ban") and backed up.
inline std::vector<Snowflake> backed_up_channels(Harness& h, const std::string& prefix, int count,
                                                 std::vector<std::string>& names) {
    std::vector<Snowflake> out = named_channels(h, prefix, count, names);
    h.start();
    protect(h);
    take_backup(h);
    return out;
}

// Stops the extension as a kill would: the data folder is left as it was at this moment (the
// commits under way finished, the database and its write-ahead log as the last commit left them,
// the settings as a command would have written them), not as the stop's own last writes leave it.
inline void kill_extension(Harness& h) {
    h.run(h.cog().configs().save_all_configs());
    h.settle();
    testing_support::TempDir at_the_kill;
    std::filesystem::copy(h.data.path(), at_the_kill.path(), std::filesystem::copy_options::recursive);
    // The shared-memory index is the running process's: a crash leaves it stale, and SQLite builds
    // it again from the log.
    std::filesystem::remove(testing_support::history_file(at_the_kill.path()).string() + "-shm");
    h.unload_extension();
    std::filesystem::remove_all(h.data.path());
    std::filesystem::copy(at_the_kill.path(), h.data.path(), std::filesystem::copy_options::recursive);
}

// The administrator deletes the first of `doomed`, a backup is taken a second later, then they
// delete the rest: a backup taken in the middle of the nuke. Returns once they are banned (a
// failure when they are not).
inline void nuke_with_a_backup_in_the_middle(Harness& h, const std::vector<Snowflake>& doomed) {
    h.actor(h.g.admin).delete_channel(doomed.front());
    h.loop.run_for(1s);
    take_backup(h);
    for (std::size_t i = 1; i < doomed.size(); ++i) h.actor(h.g.admin).delete_channel(doomed[i]);
    EXPECT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
}

// A second administrator, not whitelisted.
inline Snowflake second_admin(Harness& h, const std::string& name = "second-admin") {
    const Snowflake user = h.discord.create_user(name);
    h.discord.add_member(h.g.guild, user, {h.g.admin_role});
    return user;
}

// Discord answers the next `method path` (the bot's alone, when `account` says so) with a 429
// asking to wait `retry_after` seconds.
inline void answer_429(Harness& h, const std::string& method, const std::string& path, double retry_after,
                       std::optional<Snowflake> account = {}) {
    emulator::Fault held;
    held.method = method;
    held.path = path;
    held.status = 429;
    held.retry_after = retry_after;
    held.times = 1;
    held.account = account;
    h.discord.add_fault(held);
}

// Each name's count among the guild's channels.
inline void expect_each_once(Harness& h, const std::vector<std::string>& names) {
    const std::multiset<std::string> now = restore_testing::names_of(h.discord.channels(h.g.guild));
    for (const std::string& name : names) EXPECT_EQ(now.count(name), 1u) << name;
}

// The backup file's text channels by name.
inline std::multiset<std::string> backed_up_text_channels(Harness& h) {
    std::ifstream in(restore_testing::backup_path(h));
    const json backup = json::parse(in);
    return restore_testing::names_of(backup["text_channels"]);
}

// The guild's backups due at every pass from now on, as the hourly pass finds one older than its
// interval.
inline void backups_due(Harness& h) { h.cog().configs().get_guild_config(h.g.guild).backup_interval = 0; }

// The ids of the guild's channels of these names, in that order (a failure for each one missing).
inline std::vector<Snowflake> ids_named(Harness& h, const std::vector<std::string>& names) {
    std::vector<Snowflake> out;
    for (const std::string& name : names) {
        const json channel = channel_named(h, name);
        EXPECT_FALSE(channel.is_null()) << name;
        if (!channel.is_null()) out.push_back(restore_testing::id_text(channel["id"]));
    }
    return out;
}

inline constexpr const char* kCurrentStatus = "<a:94843fireball:1415550664897069226> Current Status";

// The "Current Status" of the owner's last alert; empty when there is none.
inline std::string last_status(Harness& h) {
    const std::vector<json> alerts = direct_embeds(h, h.g.owner);
    return alerts.empty() ? std::string() : fields(alerts.back())[kCurrentStatus];
}

// The owner deletes `gone` and restores it from the backup; returns once the restoration has
// begun, every request from then on `latency` seconds slow.
inline void start_slow_restoration(Harness& h, const std::vector<Snowflake>& gone, double latency) {
    for (Snowflake channel : gone) h.actor(h.g.owner).delete_channel(channel);
    h.settle();
    confirm_restore(h);
    EXPECT_TRUE(h.loop.run_until([&] { return h.logs.extension().contains("Starting restoration"); }, 60s))
        << "the restoration did not begin";
    h.discord.set_latency(latency);
}

// The names of what the history holds as about to be made in the guild and not made since (no row
// of what was made answers it), oldest first; none when it keeps no such table.
inline std::vector<std::string> about_to_be_made(Harness& h) {
    std::vector<std::string> out;
    if (history_rows(h.data.path(), "SELECT name FROM sqlite_master WHERE name = 'intended'").empty()) return out;
    const std::string sql = fmt::format(
        "SELECT name FROM intended i WHERE guild_id = {} AND NOT EXISTS (SELECT 1 FROM made m WHERE m.guild_id = "
        "i.guild_id AND m.backed_up_id = i.backed_up_id AND m.made_at >= i.at) ORDER BY at",
        h.g.guild);
    for (const json& row : history_rows(h.data.path(), sql)) out.push_back(row["name"].get<std::string>());
    return out;
}


}  // namespace recovery_testing
