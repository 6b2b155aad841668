// What the message-protection tests share: posting as members, bots and webhooks, and reading
// back the reports, the counts and the cache.
#pragma once
#include "dovaraze/cog/dovaraze.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace messages_testing {

using namespace testing_support;
using host::json;

constexpr const char* kMonitoringTitle = "<:warningcircle:1394409293532364900> DovaRaze: Monitoring Suspicious Activity";
constexpr const char* kWarningTitle = "<:warningcircle:1394409293532364900> DovaRaze: Suspicious Pings Detected";
constexpr const char* kRecoveryTitle = "<:synchronize:1413693633646825482> DovaRaze: Auto-Recovery Initiated";
constexpr const char* kBannedTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Bot Banned";
constexpr const char* kKickedTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Bot Kicked";
constexpr const char* kStrippedTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Removed Permissions";
constexpr const char* kWebhookTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Malicious Webhook Deleted";

constexpr std::uint64_t kKickMembers = std::uint64_t{1} << 1;
constexpr std::uint64_t kBanMembers = std::uint64_t{1} << 2;
constexpr std::uint64_t kViewChannel = std::uint64_t{1} << 10;
constexpr std::uint64_t kSendMessages = std::uint64_t{1} << 11;
constexpr std::uint64_t kEmbedLinks = std::uint64_t{1} << 14;
constexpr std::uint64_t kReadHistory = std::uint64_t{1} << 16;
constexpr std::uint64_t kMentionEveryone = std::uint64_t{1} << 17;
constexpr std::uint64_t kManageRoles = std::uint64_t{1} << 28;
constexpr std::uint64_t kManageWebhooks = std::uint64_t{1} << 29;

inline std::string ping(Snowflake user) { return "<@" + std::to_string(user) + ">"; }

// Lets the listener, its hand-over and any recovery finish.
inline void pass(Harness& h, double seconds = 5) { h.loop.run_for(host::Duration(seconds)); }

// The embed titles the bot posted to the log channel (the guild's text channel), oldest first.
inline std::vector<std::string> titles(Harness& h) { return embed_titles(h.discord, h.g.text); }

inline std::size_t count_of(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

// A protected guild whose log channel is its text channel, with two more text channels.
struct Guild {
    Harness h;
    Snowflake second = 0, third = 0;
    explicit Guild(const std::string& punishment = "ban") {
        second = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("second"));
        third = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("third"));
        h.start();
        protect(h, punishment);
    }
    dovaraze::DovaRazeConfig& config() { return h.cog().configs().get_guild_config(h.g.guild); }
    // Another bot in the guild, its managed role below the extension's.
    Snowflake add_raider_bot(std::uint64_t permissions = kViewChannel | kSendMessages | kMentionEveryone) {
        Snowflake bot = h.discord.create_bot("raider");
        raider_role = h.discord.add_bot(h.g.guild, bot, permissions, 1);
        pass(h, 1);
        return bot;
    }
    Snowflake raider_role = 0;
};

}  // namespace messages_testing
