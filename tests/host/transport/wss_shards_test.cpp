// Several shards in one process over loopback sockets, on virtual time: each shard carries its own
// guilds from its own READY on, whatever the others are doing; a shard waiting for its identify
// turn stays alive; the bot is ready once every shard is, or once it has waited long enough for
// them; and the shard ranges processes split a bot by.
#include "host/bot.hpp"
#include "host/models.hpp"
#include "tests/support/wire_gateway_fixture.hpp"

#include <string>
#include <vector>

using namespace wire_test;

namespace {

// Guilds on both shards of two: a guild's shard is its id's timestamp modulo 2, so guilds made a
// millisecond apart alternate.
class ShardedGatewayTest : public WssGatewayTest {
protected:
    ShardedGatewayTest() {
        while (!guild_on[0] || !guild_on[1]) {
            loop.run_for(1ms);
            auto id = discord.create_guild("Shard guild", g.owner);
            discord.add_bot(id, bot);
            guild_on[host::transport::shard_of(id, 2)] = id;
        }
        // The standard guild is on one of the two as well.
        guild_count[host::transport::shard_of(g.guild, 2)] = 1;
        discord.set_recommended_shards(2);
    }

    // The READYs received, in order.
    std::vector<std::string> readies() const {
        std::vector<std::string> out;
        for (const auto& e : recorder.events)
            if (e.name == "READY") out.push_back(e.data);
        return out;
    }

    Snowflake guild_on[2] = {0, 0};
    int guild_count[2] = {0, 0};
};

TEST_F(ShardedGatewayTest, EachShardCarriesItsOwnGuildsFromItsOwnReady) {
    open(options());
    ASSERT_EQ(gateway->sessions().size(), 2u);
    // Shard 0 identified at once; shard 1 waits for its turn, 5.5 s on. Shard 0's guilds are
    // heard from meanwhile.
    ASSERT_EQ(readies().size(), 1u);
    EXPECT_EQ(recorder.count("GUILD_CREATE"), static_cast<std::size_t>(1 + guild_count[0]));
    auto early = discord.create_channel(guild_on[0], emulator::ChannelSpec("early"));
    loop.run_until_idle();
    ASSERT_EQ(recorder.names().back(), "CHANNEL_CREATE");
    EXPECT_NE(recorder.events.back().data.find(std::to_string(early)), std::string::npos);
    EXPECT_EQ(readies().size(), 1u);

    loop.run_for(10s);
    ASSERT_EQ(front->stats().identify_times.size(), 2u);
    EXPECT_GE(front->stats().identify_times[1] - front->stats().identify_times[0], 5.5 - 1e-6);
    // Each READY names its own shard's guilds only.
    const auto ready = readies();
    ASSERT_EQ(ready.size(), 2u);
    for (int shard = 0; shard < 2; ++shard) {
        EXPECT_NE(ready[shard].find(std::to_string(guild_on[shard])), std::string::npos) << shard;
        EXPECT_EQ(ready[shard].find(std::to_string(guild_on[1 - shard])), std::string::npos) << shard;
    }
    EXPECT_EQ(recorder.count("GUILD_CREATE"), 3u);

    // Each guild's events through its own shard's session: that session's sequence moves on.
    const auto seq0 = session(0).sequence(), seq1 = session(1).sequence();
    ASSERT_TRUE(seq0 && seq1);
    recorder.events.clear();
    auto on0 = discord.create_channel(guild_on[0], emulator::ChannelSpec("zero"));
    auto on1 = discord.create_channel(guild_on[1], emulator::ChannelSpec("one"));
    loop.run_until_idle();
    ASSERT_EQ(recorder.names(), (std::vector<std::string>{"CHANNEL_CREATE", "CHANNEL_CREATE"}));
    EXPECT_NE(recorder.events[0].data.find(std::to_string(on0)), std::string::npos);
    EXPECT_NE(recorder.events[1].data.find(std::to_string(on1)), std::string::npos);
    EXPECT_EQ(session(0).sequence(), *seq0 + 1);
    EXPECT_EQ(session(1).sequence(), *seq1 + 1);
}

// A bot over two shards: the first shard's guilds are cached and their events handled as soon as
// it is ready; the bot itself is ready once the second shard's guilds are in too, or, when the
// second is slow, once it has waited its while; no guild of a late shard looks like a join.
TEST_F(ShardedGatewayTest, TheBotHandlesAShardAsSoonAsItIsReady) {
    struct Case {
        const char* name;
        host::Duration wait;  // for the other shards
        double ready_after;   // the first READY
    };
    const Case cases[] = {{"every shard in time", 120s, 5.5}, {"a shard slower than the wait", 2s, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (gateway) gateway->disconnect();
        loop.run_until_idle();
        log.sink().clear();
        gateway = std::make_unique<WssGateway>(loop.clock(), *rest.rest, options());
        host::BotOptions bo;
        bo.loggers[host::kHostLogger] = log.logger();
        bo.shards_ready_wait = c.wait;
        host::Bot b(loop, *rest.rest, *gateway, bo);
        std::vector<Snowflake> created;
        int joins = 0, readies = 0;
        b.add_listener<host::ChannelPtr>("guild_channel_create", [&created](host::ChannelPtr ch) -> host::Async<void> {
            created.push_back(ch->id);
            co_return;
        });
        b.add_listener<host::GuildPtr>("guild_join", [&joins](host::GuildPtr) -> host::Async<void> {
            ++joins;
            co_return;
        });
        b.add_ready_hook([&readies]() -> host::Async<void> {
            ++readies;
            co_return;
        });
        loop.run_task(b.login());
        b.connect();
        loop.run_until_idle();
        const double first_ready = loop.clock().monotonic();

        ASSERT_TRUE(b.get_guild(guild_on[0]));
        EXPECT_FALSE(b.get_guild(guild_on[1]));
        EXPECT_FALSE(b.is_ready());
        auto early = discord.create_channel(guild_on[0], emulator::ChannelSpec("early"));
        loop.run_until_idle();
        EXPECT_EQ(created, std::vector<Snowflake>{early});

        ASSERT_TRUE(loop.run_until([&] { return b.is_ready(); }, 60s));
        EXPECT_NEAR(loop.clock().monotonic() - first_ready, c.ready_after, 0.5);
        loop.run_for(10s);
        for (Snowflake id : {guild_on[0], guild_on[1], g.guild}) EXPECT_TRUE(b.get_guild(id)) << id;
        EXPECT_EQ(joins, 0);
        EXPECT_EQ(readies, 1);
        EXPECT_EQ(log.sink().contains("Ready with 1 of 2 shards"), c.wait < 5s);
        b.close();
        loop.run_until_idle();
    }
}

// Heartbeats due while a shard waits for its identify turn are acknowledged and read: the wait is
// never taken for a dead connection, and the turn is used.
TEST_F(ShardedGatewayTest, AShardWaitingForItsTurnKeepsItsConnectionAndItsTurn) {
    front.reset();
    auto fo = front_options();
    fo.heartbeat_interval = 2s;
    front = std::make_unique<emulator::wire::GatewayFront>(discord, certificate, fo);
    open(options());
    loop.run_for(20s);
    EXPECT_EQ(front->stats().client_close_codes, std::vector<int>{});
    EXPECT_EQ(session(1).counters().zombies, 0);
    EXPECT_EQ(session(1).counters().connections, 1);
    ASSERT_EQ(front->stats().identify_times.size(), 2u);
    EXPECT_DOUBLE_EQ(front->stats().identify_times[1] - front->stats().identify_times[0], 5.5);
    EXPECT_EQ(readies().size(), 2u);
}

// Both shards' connections drop while shard 1 waits for its identify turn: its wait ends with its
// connection, taking no session start and no turn, and the identify of the connection that follows
// goes in the turn the first had. Two session starts are left, one for each shard's one identify.
TEST_F(ShardedGatewayTest, AConnectionDroppedWhileItsShardWaitsTakesNoStartAndNoTurn) {
    discord.set_session_start_limit(bot, {1000, 2, 3600, 1});
    open(options());
    ASSERT_EQ(front->stats().identifies, 1);
    loop.run_for(1s);
    front->close_connections(4000, "Unknown error.");
    loop.run_for(20s);
    EXPECT_FALSE(recorder.close) << recorder.close->reason;
    ASSERT_EQ(front->stats().identify_times.size(), 2u);
    EXPECT_DOUBLE_EQ(front->stats().identify_times[1] - front->stats().identify_times[0], 5.5);
    EXPECT_EQ(readies().size(), 2u);
    EXPECT_EQ(front->stats().resumes, 1);  // shard 0's
    EXPECT_EQ(session(1).counters().connections, 2);
    EXPECT_EQ(session(1).counters().identifies, 1);
    EXPECT_EQ(discord.session_start_limit(bot).remaining, 0);
}

TEST_F(ShardedGatewayTest, AProcessWithOneShardOfTwoGetsOnlyItsGuilds) {
    auto o = options();
    o.shards = host::transport::parse_shard_range("1", 2);
    open(o);
    ASSERT_EQ(gateway->sessions().size(), 1u);
    EXPECT_EQ(recorder.count("GUILD_CREATE"), static_cast<std::size_t>(1 + guild_count[1]));
    EXPECT_NE(recorder.events[0].data.find(std::to_string(guild_on[1])), std::string::npos);
    EXPECT_EQ(recorder.events[0].data.find(std::to_string(guild_on[0])), std::string::npos);

    recorder.events.clear();
    discord.create_channel(guild_on[0], emulator::ChannelSpec("zero"));
    auto on1 = discord.create_channel(guild_on[1], emulator::ChannelSpec("one"));
    loop.run_until_idle();
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_NE(recorder.events[0].data.find(std::to_string(on1)), std::string::npos);
}

TEST(ShardRange, ReadsFirstAndLastWithinTheCount) {
    auto r = host::transport::parse_shard_range("2-5", 8);
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(r.last, 5);
    EXPECT_EQ(r.count, 8);
    EXPECT_EQ(host::transport::parse_shard_range("3", 4).last, 3);
    for (const char* bad : {"5-2", "0-8", "x", "-1", "1-", "", "1-2-3"})
        EXPECT_THROW(host::transport::parse_shard_range(bad, 8), std::invalid_argument) << bad;
    EXPECT_THROW(host::transport::parse_shard_range("0", 0), std::invalid_argument);
}

// Processes splitting one bot keep to its global limit together.
TEST(ShardRange, EachProcessTakesItsShardsShareOfTheGlobalLimit) {
    using host::transport::global_limit_share;
    EXPECT_EQ(global_limit_share(host::transport::parse_shard_range("0-3", 4), 50), 50);
    EXPECT_EQ(global_limit_share(host::transport::parse_shard_range("0-1", 4), 50), 25);
    EXPECT_EQ(global_limit_share(host::transport::parse_shard_range("16-31", 128), 50), 6);
    EXPECT_EQ(global_limit_share(host::transport::parse_shard_range("7", 1000), 50), 1);
}

}  // namespace
