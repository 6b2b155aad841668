// Scoring what members, bots and webhooks post: floods, pings across channels, mass mentions,
// repeated texts, and ordinary chat that must stay free.
#include "tests/dovaraze/messages/messages_support.hpp"

#include "dovaraze/core/repeated_lines.hpp"
#include "dovaraze/enforcement/action_history.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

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
        {"repeated, in Cyrillic with an emoji", 8,
         {{0, "КУПИ СЕЙЧАС 🎉 {m}"}, {0, "Купи Сейчас 🎉 {m}"}, {0, "купи сейчас 🎉 {m}"}}, "identical/similar messages"},
        // σ ends a Greek word as ς: the capital Σ is either.
        {"repeated, in Greek", 8, {{0, "ΠΑΝΤΕΣ ΕΔΩ {m}"}, {0, "Παντες εδω {m}"}, {0, "παντες εδω {m}"}},
         "identical/similar messages"},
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

namespace {

// What the log holds about one raider and one kind of line: the lines written in full, and the
// summaries' counts.
struct RaidLines {
    std::vector<std::string> full;
    std::vector<std::size_t> summed;
    std::size_t total() const {
        std::size_t n = full.size();
        for (std::size_t c : summed) n += c;
        return n;
    }
    std::size_t lines() const { return full.size() + summed.size(); }
};

RaidLines raid_lines(Harness& h, Snowflake user, const std::string& kind) {
    RaidLines out;
    const std::regex summary(R"(DovaRaze: (\d+) more like this in the last (\d+) s for user (\d+) in guild (\d+); the latest: (.*))");
    const std::string about = fmt::format("user {} in guild {}", user, h.g.guild);
    for (const auto& text : h.logs.extension().texts()) {
        std::smatch m;
        if (!std::regex_match(text, m, summary)) {
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (text.find(kind) != std::string::npos && lower.find(about) != std::string::npos)
                out.full.push_back(text);
            continue;
        }
        if (std::stoull(m[3]) != user || std::stoull(m[4]) != h.g.guild || m[5].str().find(kind) == std::string::npos)
            continue;
        out.summed.push_back(std::stoul(m[1]));
        EXPECT_GE(std::stod(m[2]), 59.0) << text;
    }
    return out;
}

}  // namespace

// Three members flood @everyone for two and a half minutes, ten messages a second each, while
// Discord fails every ban, so each one's punishment stays under way. The lines every message would
// write (the threshold passed, the suspicion score, the punishment already under way) are written
// once per raider and kind, then summed up once a minute with their counts; a minute after the raid
// the last summary is written and the counts add up to every message. A raider quiet since is
// written about in full again.
TEST(MessageListener, ARaidIsLoggedOncePerRaiderAndKindThenSummedUpEachMinute) {
    Guild guild;
    Harness& h = guild.h;
    guild.config().auto_recover = false;
    std::vector<Snowflake> raiders;
    for (int i = 0; i < 3; ++i) {
        raiders.push_back(h.discord.create_user("raider-" + std::to_string(i)));
        h.discord.add_member(h.g.guild, raiders.back(), {h.g.member_role});
    }
    emulator::Fault fault;
    fault.method = "PUT";
    fault.path = "/guilds/{guild_id}/bans/{user_id}";
    fault.status = 503;
    h.discord.add_fault(fault);
    h.settle();

    constexpr int kSeconds = 150, kPerSecond = 10;
    for (int tick = 0; tick < kSeconds * kPerSecond; ++tick) {
        for (Snowflake raider : raiders) h.actor(raider).send_message(h.g.text, "@everyone raid");
        h.loop.run_for(host::Duration(1.0 / kPerSecond));
    }
    pass(h, dovaraze::RepeatedLines::kInterval + 1);

    const std::size_t sent = kSeconds * kPerSecond;
    // The first two messages stay below the guild's three; from the third on, every message passes
    // it and is handed over, and from the fourth on, finds the punishment under way.
    struct Kind {
        std::string kind;
        std::string first;
        std::size_t occurrences;
    };
    const std::size_t most_lines = 2 + kSeconds / static_cast<std::size_t>(dovaraze::RepeatedLines::kInterval);
    for (Snowflake raider : raiders) {
        SCOPED_TRACE(raider);
        const Kind kinds[] = {
            {"exceeded @everyone ping threshold",
             fmt::format("DovaRaze: User {} in guild {} exceeded @everyone ping threshold (3/3)", raider, h.g.guild),
             sent - 2},
            {"Suspicion score",
             fmt::format("DovaRaze: Suspicion score 9 for user {} in guild {} for mass @everyone/@here pings", raider,
                         h.g.guild),
             sent - 2},
            {"Punishment already in progress",
             fmt::format("DovaRaze: Punishment already in progress for user {} in guild {}", raider, h.g.guild),
             sent - 3},
        };
        for (const Kind& k : kinds) {
            SCOPED_TRACE(k.kind);
            const RaidLines lines = raid_lines(h, raider, k.kind);
            ASSERT_EQ(lines.full.size(), 1u);
            EXPECT_EQ(lines.full[0], k.first);
            EXPECT_GE(lines.summed.size(), 2u);
            EXPECT_LE(lines.lines(), most_lines);
            EXPECT_EQ(lines.total(), k.occurrences);
        }
    }

    // Quiet for a whole interval, a raider's next flood is written about in full again.
    pass(h, dovaraze::RepeatedLines::kInterval + 1);
    h.logs.extension().clear();
    for (int i = 0; i < 3; ++i) h.actor(raiders[0]).send_message(h.g.text, "@everyone again");
    pass(h, 1);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} in guild {} exceeded @everyone ping threshold (3/3)",
                                      raiders[0], h.g.guild)));
}
