#include "scenarios/scenario.hpp"

#include "dovaraze/core/dovaraze.hpp"

#include <fmt/format.h>

using namespace std::chrono_literals;

namespace scenarios {

namespace {

dovaraze::DovaRaze& protection(Stage& stage) {
    return static_cast<dovaraze::DovaRaze&>(*stage.bot.get_cog("DovaRaze"));
}

// The extension comes up, creates its folders and the guild's configuration on first use.
void start_up(Stage& stage) {
    auto& cog = protection(stage);
    auto& config = cog.configs().get_guild_config(stage.guild.guild);
    stage.say(fmt::format("protection object loaded; bot id {}; configuration for guild {}: enabled={}, "
                          "punishment={}",
                          cog.APP_ID().value_or(0), stage.guild.guild, config.enabled, config.punishment));
    config.enabled = true;
    config.log_channel_id = stage.log_channel;
    stage.loop.run_task(cog.configs().save_config(stage.guild.guild));
    stage.say(fmt::format("protection enabled and saved to {}", cog.configs().config_path(stage.guild.guild).string()));
}

// An administrator deletes channels one after another. Each deletion is attributed through the
// audit log; the third reaches the guild's limit and the attacker is removed, so the fourth
// attempt is refused by Discord.
void channel_nuke(Stage& stage) {
    std::vector<Snowflake> doomed;
    for (int i = 1; i <= 5; ++i)
        doomed.push_back(stage.discord.create_channel(stage.guild.guild,
                                                      emulator::ChannelSpec(fmt::format("general-{}", i))));
    stage.loop.run_until_idle();
    // Discord makes audit entries readable a moment after the gateway event.
    stage.discord.set_audit_delay(0.3);
    auto attacker = stage.discord.actor(stage.attacker);
    for (std::size_t i = 0; i < doomed.size(); ++i) {
        try {
            attacker.delete_channel(doomed[i]);
            stage.say(fmt::format("attacker deleted channel general-{}", i + 1));
        } catch (const std::exception& e) {
            stage.say(fmt::format("attacker's deletion of general-{} refused: {}", i + 1, e.what()));
            break;
        }
        stage.loop.run_for(2s);
    }
    stage.discord.set_audit_delay(0);
    const bool still_member = !stage.discord.member(stage.guild.guild, stage.attacker).is_null();
    stage.say(fmt::format("attacker is {} the guild; {} of 5 channels survive",
                          still_member ? "still in" : "no longer in",
                          [&] {
                              int left = 0;
                              for (Snowflake id : doomed) left += stage.discord.channel(id).is_null() ? 0 : 1;
                              return left;
                          }()));
    for (const auto& message : stage.discord.messages(stage.log_channel))
        for (const auto& embed : message.value("embeds", host::json::array()))
            stage.say(fmt::format("log channel: {}", embed.value("title", "")));
    // The hourly backup loop and the ten-minute save run on virtual time.
    stage.loop.run_for(3700s);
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
