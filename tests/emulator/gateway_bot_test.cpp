// Where a bot connects and how often it may start a session: GET /gateway/bot's address, shard
// recommendation and session starts (each identify takes one, the window gives them back), and
// the identifies Discord refuses for their shard or for want of a start.
#include "tests/emulator/emulator_fixture.hpp"

using namespace emulator_test;
using namespace std::chrono_literals;

TEST_F(EmulatorTest, GatewayBotNamesTheAddressTheShardsAndTheStartsLeft) {
    auto r = send(req("GET", "/gateway/bot"));
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.body["url"], "wss://gateway.discord.gg");
    EXPECT_EQ(r.body["shards"], 1);
    EXPECT_EQ(r.body["session_start_limit"],
              (json{{"total", 1000}, {"remaining", 1000}, {"reset_after", 0}, {"max_concurrency", 1}}));

    // An identify takes a start and opens the day's window.
    listen(intents::unprivileged);
    loop.run_for(3600s);
    r = send(req("GET", "/gateway/bot"));
    EXPECT_EQ(r.body["session_start_limit"]["remaining"], 999);
    EXPECT_EQ(r.body["session_start_limit"]["reset_after"], 23 * 3600 * 1000);
    loop.run_for(23 * 3600s);
    EXPECT_EQ(send(req("GET", "/gateway/bot")).body["session_start_limit"]["remaining"], 1000);

    discord.set_gateway_url("wss://127.0.0.1:4443");
    discord.set_recommended_shards(4);
    r = send(req("GET", "/gateway/bot"));
    EXPECT_EQ(r.body["url"], "wss://127.0.0.1:4443");
    EXPECT_EQ(r.body["shards"], 4);
    // Without a token's authorisation only the address is told.
    EXPECT_EQ(discord.request(0, req("GET", "/gateway")).body, (json{{"url", "wss://127.0.0.1:4443"}}));
    expect_error(discord.request(0, req("GET", "/gateway/bot")), 401, 0);
    expect_error(discord.request(g.admin, req("GET", "/gateway/bot")), 401, 0);
}

TEST_F(EmulatorTest, IdentifiesAreRefusedForTheirShardOrWithNoStartLeft) {
    auto& gateway = discord.gateway();
    using emulator::Shard;
    struct Case {
        Shard shard;
        int code;
    };
    for (const Case& c : {Case{{2, 2}, 4010}, Case{{-1, 2}, 4010}, Case{{0, 0}, 4010}, Case{{1, 2}, 0}, Case{{0, 1}, 0}}) {
        auto refusal = gateway.admit(bot, intents::unprivileged, c.shard);
        EXPECT_EQ(refusal ? refusal->code : 0, c.code) << c.shard.id << "/" << c.shard.count;
    }
    discord.set_max_guilds_per_shard(0);
    EXPECT_EQ(gateway.admit(bot, intents::unprivileged, {0, 1})->code, 4011);
    discord.set_max_guilds_per_shard(2500);

    // Two starts left: two identifies, then the third is refused as a bad token would be.
    discord.set_session_start_limit(bot, {1000, 2, 600, 1});
    EXPECT_FALSE(gateway.admit(bot, intents::unprivileged, {0, 1}));
    listen(intents::unprivileged);
    EXPECT_TRUE(rec.closes.empty());
    auto refusal = gateway.admit(bot, intents::unprivileged, {0, 1});
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code, 4004);
    EXPECT_EQ(discord.session_start_limit(bot).remaining, 0);
    loop.run_for(600s);
    EXPECT_EQ(discord.session_start_limit(bot).remaining, 1000);
}

TEST_F(EmulatorTest, AShardedSessionHearsOnlyItsGuildsAndDirectMessagesOnShardZero) {
    auto& gateway = discord.gateway();
    const int mine = static_cast<int>((g.guild >> 22) % 2);
    Recorder on_shard, off_shard;
    auto a = gateway.start(bot, intents::all, {mine, 2}, on_shard);
    auto b = gateway.start(bot, intents::all, {1 - mine, 2}, off_shard);
    loop.run_until_idle();
    EXPECT_EQ(on_shard.names(), (std::vector<std::string>{"READY", "GUILD_CREATE"}));
    EXPECT_EQ(off_shard.names(), (std::vector<std::string>{"READY"}));
    EXPECT_EQ(on_shard.events[0].data["shard"], json::array({mine, 2}));
    EXPECT_TRUE(off_shard.events[0].data["guilds"].empty());

    discord.create_channel(g.guild, emulator::ChannelSpec("sharded"));
    loop.run_until_idle();
    EXPECT_EQ(on_shard.names().back(), "CHANNEL_CREATE");
    EXPECT_EQ(off_shard.names().size(), 1u);

    // A direct message belongs to no guild: shard 0 hears it.
    discord.actor(g.member).send_dm(bot, "hello");
    loop.run_until_idle();
    const Recorder& zero = mine == 0 ? on_shard : off_shard;
    const Recorder& one = mine == 0 ? off_shard : on_shard;
    EXPECT_EQ(zero.named("MESSAGE_CREATE").size(), 1u);
    EXPECT_TRUE(one.named("MESSAGE_CREATE").empty());
}

TEST_F(EmulatorTest, AnInvalidatedSessionHearsNothingOfTheGapThenIdentifiesAnew) {
    listen(intents::all);
    const std::string first_session = rec.named("READY").at(0).data["session_id"];
    const int starts = discord.session_start_limit(bot).remaining;
    rec.events.clear();

    discord.invalidate_sessions(bot, 3s);
    loop.run_for(1s);
    const Snowflake lost = discord.create_channel(g.guild, emulator::ChannelSpec("made-in-the-gap"));
    loop.run_for(1s);
    EXPECT_TRUE(rec.events.empty()) << "nothing reaches an invalidated session";

    // Three seconds on: a new session with its READY and the guild as it is now, one start more.
    loop.run_for(1s);
    ASSERT_EQ(rec.names(), (std::vector<std::string>{"READY", "GUILD_CREATE"}));
    EXPECT_NE(rec.events[0].data["session_id"], first_session);
    const auto& channels = rec.events[1].data["channels"];
    EXPECT_TRUE(std::any_of(channels.begin(), channels.end(), [&](const json& c) { return id_of(c) == lost; }));
    EXPECT_EQ(discord.session_start_limit(bot).remaining, starts - 1);
    discord.create_channel(g.guild, emulator::ChannelSpec("after"));
    loop.run_until_idle();
    EXPECT_EQ(rec.names().back(), "CHANNEL_CREATE");

    // A transport closed during the gap is not greeted again.
    discord.invalidate_sessions(bot, 3s);
    conn.gateway->disconnect();
    rec.events.clear();
    loop.run_for(5s);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(discord.session_start_limit(bot).remaining, starts - 1);
}
