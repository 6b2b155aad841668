// What a suspected raider gets: a warning, a deleted webhook, a stripped and banned (or kicked)
// bot, or the guild's punishment.
#include "tests/dovaraze/messages/messages_support.hpp"

#include "dovaraze/backup/message_cache.hpp"

#include <fmt/ranges.h>

using namespace messages_testing;

namespace {

void two_channel_raid(Guild& guild, Snowflake raider) {
    auto bot = guild.h.actor(raider);
    bot.send_message(guild.h.g.text, "free nitro " + ping(guild.h.g.member));
    bot.send_message(guild.second, "free nitro " + ping(guild.h.g.member));
    pass(guild.h);
}

}  // namespace

// A raiding bot loses mention-everyone and administrator from its roles and is banned; when the
// ban is refused it is kicked, and the guild's own punishment is not applied.
TEST(PingPunishment, RaidingBotIsStrippedThenBannedOrKicked) {
    struct Case {
        bool ban_allowed;
        const char* outcome;
    };
    for (Case c : {Case{true, kBannedTitle}, Case{false, kKickedTitle}}) {
        SCOPED_TRACE(c.outcome);
        Guild guild;
        Harness& h = guild.h;
        guild.config().auto_recover = false;
        if (!c.ban_allowed)
            h.discord.set_role_permissions(h.g.guild, h.g.bot_role,
                                           kKickMembers | kViewChannel | kSendMessages | kEmbedLinks | kReadHistory |
                                               kManageRoles | kManageWebhooks);
        Snowflake raider = guild.add_raider_bot(kViewChannel | kSendMessages | kMentionEveryone | emulator::perm::administrator);
        two_channel_raid(guild, raider);

        // The managed role leaves with the bot; what Discord answered to the edit shows what it kept.
        auto edits = h.discord.journal().find("PATCH", "/guilds/{guild_id}/roles/{role_id}");
        ASSERT_EQ(edits.size(), 1u);
        EXPECT_EQ(edits[0]->status, 200);
        EXPECT_EQ(std::stoull(edits[0]->response["permissions"].get<std::string>()), kViewChannel | kSendMessages);
        EXPECT_EQ(edits[0]->path, "/guilds/" + std::to_string(h.g.guild) + "/roles/" + std::to_string(guild.raider_role));
        EXPECT_EQ(is_banned(h.discord, h.g.guild, raider), c.ban_allowed);
        EXPECT_TRUE(h.discord.member(h.g.guild, raider).is_null());
        auto seen = titles(h);
        EXPECT_EQ(count_of(seen, kStrippedTitle), 1u);
        EXPECT_EQ(count_of(seen, c.outcome), 1u);
        EXPECT_EQ(count_of(seen, "<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered"), 0u);
    }
}

// A bot's one @everyone is a raid: it is banned. A bot that only posted leaves a recovery nothing
// to give back, and none runs; one that deleted a channel first has the guild recovered and the
// recovery announced once it ran.
TEST(PingPunishment, RecoveryRunsAndIsAnnouncedOnlyForWhatCanBeGivenBack) {
    for (bool deleted_a_channel : {false, true}) {
        SCOPED_TRACE(deleted_a_channel ? "deleted a channel first" : "only posted");
        Guild guild;
        Harness& h = guild.h;
        take_backup(h);
        Snowflake raider =
            guild.add_raider_bot(kViewChannel | kSendMessages | kMentionEveryone | emulator::perm::manage_channels);
        if (deleted_a_channel) {
            h.actor(raider).delete_channel(guild.third);
            pass(h, 1);
        }
        h.actor(raider).send_message(guild.second, "@everyone free nitro");
        pass(h, 30);
        EXPECT_TRUE(is_banned(h.discord, h.g.guild, raider));
        EXPECT_EQ(logged(h, fmt::format("DovaRaze: Released recovery lock for guild {}", h.g.guild)), deleted_a_channel);
        auto seen = titles(h);
        ASSERT_EQ(count_of(seen, kRecoveryTitle), deleted_a_channel ? 1u : 0u);
        if (!deleted_a_channel) continue;
        EXPECT_EQ(seen.back(), kRecoveryTitle);
        EXPECT_EQ(embeds(h.discord, h.g.text).back()["description"],
                  "Attempting to revert changes made by bot " + ping(raider));
        const auto channels = h.discord.channels(h.g.guild);
        EXPECT_EQ(std::count_if(channels.begin(), channels.end(),
                                [](const json& channel) { return channel.value("name", "") == "third"; }),
                  1);
    }
}

// A raiding webhook is deleted and reported; its first @everyone is enough. The score of 3 meets
// the automated threshold, so the guild is recovered and the recovery announced.
TEST(PingPunishment, RaidingWebhookIsDeleted) {
    Guild guild;
    Harness& h = guild.h;
    Snowflake webhook = h.discord.create_webhook(guild.second, h.g.member, "spam hook");
    h.actor(h.g.member).execute_webhook(webhook, "@everyone free nitro");
    pass(h, 30);
    EXPECT_TRUE(h.discord.webhooks(h.g.guild).empty());
    auto seen = titles(h);
    EXPECT_EQ(count_of(seen, kWebhookTitle), 1u);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Deleted malicious webhook in guild {}", h.g.guild)));
    EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.member));
    for (const auto& e : embeds(h.discord, h.g.text))
        if (e.value("title", "") == kWebhookTitle) {
            EXPECT_EQ(e["description"], "Webhook 'spam hook' was deleted for mass @everyone/@here pings.");
        }
}

// A raiding webhook the bot may not delete is reported in the log channel, so someone can.
TEST(PingPunishment, RaidingWebhookThatCannotBeDeletedIsReported) {
    Guild guild;
    Harness& h = guild.h;
    Snowflake webhook = h.discord.create_webhook(guild.second, h.g.member, "spam hook");
    emulator::Fault refused;
    refused.method = "DELETE";
    refused.path = "/webhooks/{webhook_id}";
    refused.status = 403;
    refused.times = 100;
    h.discord.add_fault(refused);
    h.actor(h.g.member).execute_webhook(webhook, "@everyone free nitro");
    pass(h, 30);
    EXPECT_EQ(h.discord.webhooks(h.g.guild).size(), 1u);
    const std::string title = "🚨 DovaRaze: Malicious Webhook - Cannot Delete";
    json report;
    for (const auto& e : embeds(h.discord, h.g.text))
        if (e.value("title", "") == title) report = e;
    ASSERT_FALSE(report.is_null()) << fmt::format("{}", fmt::join(titles(h), "\n"));
    EXPECT_EQ(report["description"],
              fmt::format("Webhook 'spam hook' in <#{}> is raiding with mass @everyone/@here pings, but the bot cannot "
                          "delete it!",
                          guild.second));
    EXPECT_EQ(count_of(titles(h), kWebhookTitle), 0u);
}

// A person below the threshold is warned where the warning can be read; without a log channel,
// or when it cannot be posted, nobody is punished for that.
TEST(PingPunishment, PersonBelowThresholdIsNeverPunishedForAMissingWarning) {
    enum class Log { set, none, refused };
    for (Log log : {Log::set, Log::none, Log::refused}) {
        SCOPED_TRACE(static_cast<int>(log));
        Guild guild;
        Harness& h = guild.h;
        guild.config().thresholds.insert_or_assign("everyone_ping", 2);
        if (log == Log::none) guild.config().log_channel_id.reset();
        if (log == Log::refused) {
            emulator::Fault fault;
            fault.method = "POST";
            fault.path = "/channels/{channel_id}/messages";
            fault.status = 403;
            fault.times = 100;
            fault.account = h.bot_user;
            h.discord.add_fault(fault);
        }
        for (int i = 0; i < 2; ++i) h.actor(h.g.admin).send_message(h.g.text, "@everyone look");
        pass(h, 30);
        EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
        EXPECT_EQ(count_of(titles(h), kWarningTitle), log == Log::set ? 1u : 0u);
        EXPECT_EQ(logged(h, fmt::format("DovaRaze: Warning issued for {} in guild {} for possible mass @everyone/@here pings",
                                        h.g.admin, h.g.guild)),
                  log == Log::set);
        EXPECT_EQ(h.logs.extension().count_starting(spdlog::level::err, "Failed to send warning: "),
                  log == Log::refused ? 1u : 0u);
    }
}

// The replay's own webhook posts a recreated channel's old messages: they are not scored.
TEST(PingPunishment, ReplayWebhookIsNoRaider) {
    Guild guild;
    Harness& h = guild.h;
    auto& cache = h.cog().backup().message_cache();
    for (int i = 0; i < 3; ++i) h.actor(h.g.member).send_message(guild.second, "old " + std::to_string(i));
    pass(h);
    auto channel = std::dynamic_pointer_cast<host::TextChannel>(h.guild()->get_channel(h.g.text));
    h.run(cache.restore_channel_messages(channel, guild.second));
    pass(h);
    ASSERT_GE(h.discord.messages(h.g.text).size(), 3u);
    for (const auto& [user, history] : h.cog().enforcement().recent_actions()[h.g.guild])
        EXPECT_TRUE(user == h.g.member) << "scored " << user;
    EXPECT_EQ(count_of(titles(h), kMonitoringTitle), 0u);
}
