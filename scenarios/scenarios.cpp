#include "scenarios/scenario.hpp"

#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/json_file.hpp"

#include <fmt/format.h>

using namespace std::chrono_literals;

namespace scenarios {

namespace {

dovaraze::DovaRaze& protection(Stage& stage) {
    return static_cast<dovaraze::DovaRaze&>(*stage.bot.get_cog("DovaRaze"));
}

// What the bot posted in the channel after message `after`, oldest first, as the member reads it:
// the text, then each embed's title, description and fields.
void show_answers(Stage& stage, Snowflake channel, Snowflake after) {
    const host::json messages = stage.discord.messages(channel);
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const host::json& message = *it;
        if (std::stoull(message.value("id", "0")) <= after) continue;
        if (std::stoull(message["author"].value("id", "0")) != stage.bot.user()->id) continue;
        if (const std::string content = message.value("content", ""); !content.empty())
            stage.say("bot: " + content);
        for (const auto& embed : message.value("embeds", host::json::array())) {
            stage.say("bot: [embed] " + embed.value("title", ""));
            if (embed.contains("description") && embed["description"].is_string())
                stage.say("       " + embed["description"].get<std::string>());
            for (const auto& field : embed.value("fields", host::json::array())) {
                std::string value = field.value("value", "");
                for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 1))
                    value.replace(at, 1, "\n         ");
                stage.say("       " + field.value("name", "") + ":\n         " + value);
            }
        }
    }
}

// A member (`who`, shown as `name`) types one command in the guild's text channel; the bot's
// answers there and in the log channel are shown as they arrive.
void member_types(Stage& stage, Snowflake who, const std::string& name, const std::string& text) {
    auto newest = [&](Snowflake channel) {
        const host::json messages = stage.discord.messages(channel);
        return messages.empty() ? Snowflake{0} : std::stoull(messages[0].value("id", "0"));
    };
    const Snowflake here = newest(stage.guild.text), there = newest(stage.log_channel);
    stage.say(name + ": " + text);
    stage.discord.actor(who).send_message(stage.guild.text, text);
    // Long enough for the paced first backup.
    stage.loop.run_for(10s);
    show_answers(stage, stage.guild.text, here);
    show_answers(stage, stage.log_channel, there);
}

void administrator_types(Stage& stage, const std::string& text) { member_types(stage, stage.guild.admin, "admin", text); }

// The extension comes up with a new guild's defaults. Only the owner and the administrators they
// whitelist may change the protection, so the owner first trusts the guild's administrator, who
// then switches protection on, chooses the log channel and reads the status, all by typing
// commands.
void start_up(Stage& stage) {
    auto& cog = protection(stage);
    const auto& config = cog.configs().get_guild_config(stage.guild.guild);
    stage.say(fmt::format("protection object loaded; bot id {}; configuration for guild {}: enabled={}, "
                          "punishment={}",
                          cog.APP_ID().value_or(0), stage.guild.guild, config.enabled, config.punishment));
    member_types(stage, stage.guild.owner, "owner", fmt::format("!dovaraze whitelist add <@{}>", stage.guild.admin));
    administrator_types(stage, "!dovaraze enable");
    administrator_types(stage, fmt::format("!dovaraze log <#{}>", stage.log_channel));
    administrator_types(stage, "!dovaraze status");
    // What the commands saved, read back from the file.
    const std::filesystem::path file = cog.configs().config_path(stage.guild.guild);
    const host::json saved = host::json::parse(dovaraze::read_text_file(file), nullptr, false);
    stage.say(fmt::format("{} holds enabled={}, log_channel_id={}", file.string(),
                          saved.is_object() ? saved.value("enabled", host::json()).dump() : "?",
                          saved.is_object() ? saved.value("log_channel_id", host::json()).dump() : "?"));
}

// An administrator the owner never trusted first tries to switch the protection off, which is
// refused and reported in the log channel, then deletes channels one after another. Each deletion
// is attributed through the audit log; the third reaches the guild's limit and the attacker is
// removed, so the fourth attempt is refused by Discord. The recovery that follows rebuilds the deleted channels from the
// backup taken before the attack, posts their last messages again and alerts the owner.
void channel_nuke(Stage& stage) {
    auto& cog = protection(stage);
    std::vector<Snowflake> doomed;
    for (int i = 1; i <= 5; ++i) {
        emulator::ChannelSpec spec(fmt::format("general-{}", i));
        spec.fields = {{"topic", fmt::format("room number {}", i)}};
        doomed.push_back(stage.discord.create_channel(stage.guild.guild, spec));
    }
    stage.discord.seed_message(doomed[0], stage.guild.member, "has anyone seen the release notes?", 600);
    stage.discord.seed_message(doomed[0], stage.guild.owner, "pinned them in #announcements", 300);
    stage.discord.seed_message(doomed[1], stage.guild.member, "good morning everyone", 120);
    stage.loop.run_until_idle();
    auto [backed_up, backup_path] = stage.loop.run_task(cog.backup().create_backup(stage.bot.get_guild(stage.guild.guild)));
    stage.say(backed_up ? fmt::format("backup taken before the attack: {}", backup_path)
                        : fmt::format("backup failed: {}", backup_path));

    member_types(stage, stage.attacker, "attacker", "!dovaraze disable");
    stage.say(fmt::format("protection is still {}", cog.configs().get_guild_config(stage.guild.guild).enabled ? "on" : "off"));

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
    // The recovery replays messages with pauses between them; give it the time it takes.
    stage.loop.run_for(30s);
    const bool still_member = !stage.discord.member(stage.guild.guild, stage.attacker).is_null();
    stage.say(fmt::format("attacker is {} the guild", still_member ? "still in" : "no longer in"));
    // The hourly backup loop and the ten-minute save run on virtual time.
    stage.loop.run_for(3700s);
    stage.say("an hour of virtual time passed: the background loops ran");

    stage.say("the guild after the recovery:");
    auto named = [&](const std::string& name) {
        for (const auto& channel : stage.discord.channels(stage.guild.guild))
            if (channel.value("name", "") == name) return channel;
        return host::json();
    };
    for (int i = 1; i <= 5; ++i) {
        const host::json channel = named(fmt::format("general-{}", i));
        if (channel.is_null()) {
            stage.say(fmt::format("general-{} is gone", i));
            continue;
        }
        const Snowflake id = std::stoull(channel["id"].get<std::string>());
        const bool recreated = id != doomed[i - 1];
        stage.say(fmt::format("general-{} is {} (topic \"{}\")", i, recreated ? "back, recreated from the backup" : "untouched",
                              channel.value("topic", "")));
        if (!recreated) continue;
        host::json messages = stage.discord.messages(id);
        if (messages.empty()) stage.say(fmt::format("  general-{} had no cached messages to replay", i));
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            stage.say(fmt::format("  replayed in general-{} as {}: {}", i, (*it)["author"].value("username", ""),
                                  (*it).value("content", "")));
    }
    // An embed as a reader sees it: its title, then each field, values indented under their name.
    auto show = [&](const std::string& where, const host::json& embed) {
        stage.say(fmt::format("{}: {}", where, embed.value("title", "")));
        for (const auto& field : embed.value("fields", host::json::array())) {
            std::string value = field.value("value", "");
            for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 1))
                value.replace(at, 1, "\n      ");
            stage.say(fmt::format("  {}:\n      {}", field.value("name", ""), value));
        }
    };
    host::json reports = stage.discord.messages(stage.log_channel);
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
        for (const auto& embed : it->value("embeds", host::json::array())) {
            if (embed.value("title", "").find("Smart Recovery Performed") != std::string::npos)
                show("log channel", embed);
            else
                stage.say(fmt::format("log channel: {}", embed.value("title", "")));
        }
    const host::json dm = stage.discord.actor(stage.guild.owner).open_dm(stage.bot.user()->id);
    for (const auto& message : stage.discord.messages(std::stoull(dm["id"].get<std::string>())))
        for (const auto& embed : message.value("embeds", host::json::array())) show("the owner's direct messages", embed);
}

}  // namespace

std::vector<Scenario> all_scenarios() {
    return {
        {"start-up", "load the extension and enable protection", start_up},
        {"channel-nuke", "an administrator deletes channel after channel", channel_nuke},
    };
}

}  // namespace scenarios
