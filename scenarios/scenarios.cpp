#include "scenarios/scenario.hpp"

#include "dovaraze/core/dovaraze.hpp"

#include <fmt/format.h>

namespace scenarios {

namespace {

dovaraze::DovaRaze& protection(Stage& stage) {
    return static_cast<dovaraze::DovaRaze&>(*stage.bot.get_cog("DovaRaze"));
}

// The extension comes up, creates its folders and the guild's configuration on first use.
void start_up(Stage& stage) {
    auto& cog = protection(stage);
    auto& config = cog.get_guild_config(stage.guild.guild);
    stage.say(fmt::format("protection object loaded; bot id {}; configuration for guild {}: enabled={}, "
                          "punishment={}",
                          cog.APP_ID.value_or(0), stage.guild.guild, config.enabled, config.punishment));
    config.enabled = true;
    config.log_channel_id = stage.log_channel;
    stage.loop.run_task(cog.save_config(stage.guild.guild));
    stage.say(fmt::format("protection enabled and saved to {}",
                          (cog.config_dir / fmt::format("{}_config.json", stage.guild.guild)).string()));
}

// An administrator deletes channels one after another; the gateway delivers each deletion.
void channel_nuke(Stage& stage) {
    auto attacker = stage.discord.actor(stage.attacker);
    for (int i = 1; i <= 4; ++i) {
        auto made = attacker.create_channel(stage.guild.guild, fmt::format("doomed-{}", i));
        stage.loop.run_until_idle();
        attacker.delete_channel(std::stoull(made.at("id").get<std::string>()));
        stage.loop.run_until_idle();
        stage.say(fmt::format("attacker deleted channel doomed-{}", i));
    }
    auto entries = stage.discord.audit_log(stage.guild.guild);
    int deletions = 0;
    for (const auto& entry : entries)
        if (entry.value("action_type", 0) == 12) ++deletions;
    stage.say(fmt::format("audit log holds {} channel deletions by the attacker", deletions));
    // The hourly backup loop and the ten-minute save run on virtual time.
    stage.loop.run_for(3700);
    stage.say("an hour of virtual time passed: the background loops ran");
}

}  // namespace

std::vector<Scenario> all_scenarios() {
    return {
        {"start-up", "load the extension and enable protection", start_up},
        {"channel-nuke", "an administrator deletes channel after channel", channel_nuke},
    };
}

}  // namespace scenarios
