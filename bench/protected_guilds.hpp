// What the benches of the hourly pass start from: a bot whose guilds are all protected and backed up
// every hour.
#pragma once
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/config_store.hpp"
#include "tests/support/harness.hpp"

#include <fmt/format.h>

#include <vector>

namespace bench {

// Makes `count` guilds (the standard guild each, a few KB of backup; the harness's own the last),
// protected with bans and their log channel, backed up every hour; the extension started and
// settled. The pass at the start ran before they were protected: the first that backs them up is an
// hour on.
inline void start_protected_guilds(testing_support::Harness& h, int count) {
    std::vector<emulator::StandardGuild> all;
    emulator::GuildSetup setup;
    setup.bot = h.bot_user;
    for (int i = 1; i < count; ++i) {
        setup.name = fmt::format("Guild {}", i);
        all.push_back(h.discord.standard_guild(setup));
    }
    all.push_back(h.g);
    h.start();
    for (const emulator::StandardGuild& guild : all) {
        dovaraze::DovaRazeConfig& config = h.cog().configs().get_guild_config(guild.guild);
        config.enabled = true;
        config.punishment = "ban";
        config.log_channel_id = guild.text;
        config.backup_interval = 1;
    }
    h.settle();
}

}  // namespace bench
