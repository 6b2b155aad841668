// Scoring what members, bots and webhooks post: floods, pings across channels, mass mentions,
// repeated texts, and ordinary chat that must stay free.
#include "tests/dovaraze/messages/messages_support.hpp"

#include "dovaraze/enforcement/action_history.hpp"

using namespace messages_testing;

namespace {

const dovaraze::ActionHistory* history_of(Harness& h, Snowflake user) {
    auto* users = h.cog().enforcement().recent_actions().get(h.g.guild);
    return users ? users->get(user) : nullptr;
}

}  // namespace

// Chat without mentions makes no request, counts nothing and never adds up to a punishment, even
// beside real actions of the same user.
TEST(MessageListener, OrdinaryChatCountsNothing) {
    Guild guild;
    Harness& h = guild.h;
    auto member = h.actor(h.g.admin);
    const std::size_t requests = h.discord.journal().entries().size();
    for (int i = 0; i < 30; ++i) member.send_message(h.g.text, "hello there " + std::to_string(i));
    pass(h);
    EXPECT_EQ(history_of(h, h.g.admin), nullptr);
    EXPECT_EQ(h.cog().messages().recent_message_contents().at(h.g.guild).at(h.g.admin).size(), 10u);
    std::size_t bot_requests = 0;
    const auto& entries = h.discord.journal().entries();
    for (std::size_t i = requests; i < entries.size(); ++i) bot_requests += entries[i].from_bot ? 1 : 0;
    EXPECT_EQ(bot_requests, 0u);

    // Replies that ping only the author they answer are chat too, and so are many of them with
    // one deletion: the listener's lists are not actions.
    json first = h.actor(h.g.member).send_message(h.g.text, "question?");
    for (int i = 0; i < 6; ++i) member.reply(h.g.text, id_of(first), "answer " + std::to_string(i));
    pass(h);
    EXPECT_EQ(history_of(h, h.g.admin), nullptr);
    EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
    EXPECT_TRUE(titles(h).empty());
}

// The bot's own posts, direct messages and a guild without protection start nothing, not even
// the cache update.
TEST(MessageListener, GatesStopBeforeAnything) {
    Guild guild;
    Harness& h = guild.h;
    guild.config().enabled = false;
    h.actor(h.g.admin).send_message(h.g.text, "@everyone " + ping(h.g.member));
    pass(h);
    EXPECT_FALSE(h.cog().backup().message_cache().message_cache().contains(h.g.text));
    EXPECT_FALSE(h.cog().messages().recent_message_contents().contains(h.g.guild));
    EXPECT_EQ(history_of(h, h.g.admin), nullptr);
}

struct RaidCase {
    const char* name;
    std::int64_t mass_mentions;
    // Posts by the admin (a person, not exempt).
    std::vector<std::pair<int, std::string>> posts;  // channel index (0 text, 1 second, 2 third), text
    std::string details;                              // the alert's "Details", empty: no alert
};

// A person's rules below the hand-over: the monitoring alert names what fired; a single rule
// worth 2 is only logged.
TEST(MessageListener, PersonScoresGiveTheMonitoringAlert) {
    std::vector<RaidCase> cases{
        {"cross-channel", 8, {{0, "a {m}"}, {1, "b {m}"}, {2, "c {m}"}}, "pings in 3 different channels"},
        {"repeated", 8, {{0, "Buy now {m}"}, {0, "buy NOW {m}"}, {0, "buy now {m}"}}, "identical/similar messages"},
        {"one big message", 3, {{0, "{m}{o}{a}{m}{o}"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Guild guild;
        Harness& h = guild.h;
        guild.config().thresholds.insert_or_assign("mass_mentions", c.mass_mentions);
        Snowflake channels[] = {h.g.text, guild.second, guild.third};
        for (const auto& [index, text] : c.posts) {
            std::string body = text;
            for (auto [key, user] : {std::pair{"{m}", h.g.member}, std::pair{"{o}", h.g.owner}, std::pair{"{a}", h.bot_user}})
                for (auto at = body.find(key); at != std::string::npos; at = body.find(key))
                    body.replace(at, 3, ping(user));
            h.actor(h.g.admin).send_message(channels[index], body);
            h.loop.run_for(std::chrono::seconds{1});
        }
        pass(h);
        std::vector<json> alerts;
        for (const auto& e : embeds(h.discord, h.g.text))
            if (e.value("title", "") == kMonitoringTitle) alerts.push_back(e);
        EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
        if (c.details.empty()) {
            EXPECT_TRUE(alerts.empty());
            EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} mentioned 3 users/roles in a single message in guild {}",
                                              h.g.admin, h.g.guild)));
            continue;
        }
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(fields(alerts[0]).at("Details"), c.details);
        EXPECT_EQ(alerts[0]["description"], "User " + ping(h.g.admin) + " is showing some unusual ping behavior.");
    }
}

// Pings across channels count only inside the recent window: a bot that pinged in two channels a
// minute apart an hour ago and now pings twice in one is left alone; two channels within 30
// seconds get it banned.
TEST(MessageListener, CrossChannelCountsTheRecentWindowOnly) {
    Guild guild;
    Harness& h = guild.h;
    guild.config().auto_recover = false;
    Snowflake raider = guild.add_raider_bot();
    auto bot = h.actor(raider);
    bot.send_message(h.g.text, "daily digest " + ping(h.g.member));
    pass(h, 60);
    bot.send_message(guild.second, "daily digest " + ping(h.g.member));
    pass(h, 3600);
    bot.send_message(h.g.text, "reminder " + ping(h.g.member));
    bot.send_message(h.g.text, "reminder again " + ping(h.g.owner));
    pass(h);
    EXPECT_FALSE(is_banned(h.discord, h.g.guild, raider));
    EXPECT_EQ(count_of(titles(h), kBannedTitle), 0u);

    bot.send_message(guild.second, "raid " + ping(h.g.member));
    pass(h);
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, raider));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Bot {} pinging across 2 channels in guild {}", raider, h.g.guild)));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Suspicion score 0 for bot {} in guild {} for suspected bot raid: "
                                      "pings in 2 different channels",
                                      raider, h.g.guild)));
}

// @everyone floods: a person at the guild's limit (three pings, score 9) is punished and the
// guild recovered once; the owner's flood is only logged.
TEST(MessageListener, EveryoneFloodHandsThePersonOver) {
    Guild guild;
    Harness& h = guild.h;
    for (int i = 0; i < 3; ++i) h.actor(h.g.owner).send_message(h.g.text, "@everyone meeting");
    pass(h);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} in guild {} exceeded @everyone ping threshold (3/3)",
                                      h.g.owner, h.g.guild)));
    EXPECT_FALSE(logged(h, fmt::format("DovaRaze: Suspicion score 9 for user {} in guild {} for mass @everyone/@here pings",
                                       h.g.owner, h.g.guild)));

    for (int i = 0; i < 3; ++i) h.actor(h.g.admin).send_message(h.g.text, "@everyone raid");
    pass(h, 30);
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Suspicion score 9 for user {} in guild {} for mass @everyone/@here pings",
                                      h.g.admin, h.g.guild)));
    // A raider punished for messages alone leaves a recovery nothing to give back: none runs,
    // neither after the punishment nor a second time.
    EXPECT_EQ(h.logs.extension().count_lines(
                  fmt::format("DovaRaze: Released recovery lock for guild {}", h.g.guild)), 0u);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: {} changed nothing a recovery gives back in guild {}; no recovery "
                                      "needed",
                                      h.g.admin, h.g.guild)));
    EXPECT_EQ(count_of(titles(h), "<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered"), 1u);
    EXPECT_EQ(count_of(titles(h), kRecoveryTitle), 0u);
}
