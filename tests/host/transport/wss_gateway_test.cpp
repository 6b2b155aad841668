// WSS gateway sessions over real loopback sockets, against the emulator's wire front with TLS
// verification on, on virtual time: what a bot receives across drops, zombie connections,
// reconnect and invalid-session requests, the closes that end a session, bad frames, an
// untrusted certificate, session starts and shards.
#include "emulator/discord.hpp"
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "host/transport/wss_gateway.hpp"
#include "tests/support/logs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using host::Snowflake;
using host::transport::ShardRange;
using host::transport::WssGateway;
using host::transport::WssGatewayOptions;

namespace {

class Recorder : public host::GatewayReceiver {
public:
    void receive(const host::GatewayEvent& event) override { events.push_back(event); }
    void closed(const host::GatewayClose& c) override {
        ++closes;
        close = c;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }
    std::size_t count(const std::string& name) const {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
    }

    std::vector<host::GatewayEvent> events;
    std::optional<host::GatewayClose> close;
    int closes = 0;
};

class WssGatewayTest : public ::testing::Test {
protected:
    WssGatewayTest() {
        bot = discord.create_bot("Guardian");
        g = discord.standard_guild(bot);
        front = std::make_unique<emulator::wire::GatewayFront>(discord, certificate, front_options());
        rest = discord.connect(bot);
    }
    ~WssGatewayTest() override {
        if (gateway) gateway->disconnect();
        loop.run_until_idle();
        gateway.reset();
        front.reset();
        loop.run_until_idle();
    }

    static emulator::wire::GatewayFrontOptions front_options() {
        emulator::wire::GatewayFrontOptions o;
        o.heartbeat_interval = 40s;
        return o;
    }

    WssGatewayOptions options() {
        WssGatewayOptions o;
        o.token = discord.token(bot);
        o.trusted_certificate_pem = certificate.certificate_pem;
        o.seed = 7;
        o.log = log.logger();
        return o;
    }

    void open(WssGatewayOptions o, host::intents::Intents intents = host::intents::unprivileged) {
        gateway = std::make_unique<WssGateway>(loop.clock(), *rest.rest, std::move(o));
        gateway->connect(recorder, intents);
        loop.run_until_idle();
    }

    // What the emulator sent the bot's sessions, in order, as the recorder should have it.
    std::vector<std::string> sent_texts() const {
        std::vector<std::string> out;
        for (const auto& s : discord.dispatched())
            if (s.bot == bot) out.push_back(s.event->name + " " + s.event->data);
        return out;
    }
    // What the recorder got, RESUMED left out (the wire's own, not an emulator event).
    std::vector<std::string> received_texts() const {
        std::vector<std::string> out;
        for (const auto& e : recorder.events)
            if (e.name != "RESUMED") out.push_back(e.name + " " + e.data);
        return out;
    }
    const host::transport::GatewaySession& session(std::size_t i = 0) const { return *gateway->sessions().at(i); }

    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    emulator::Discord discord{loop.clock(), loop.executor()};
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    testing_support::CapturedLog log{"host"};
    Snowflake bot = 0;
    emulator::StandardGuild g;
    std::unique_ptr<emulator::wire::GatewayFront> front;
    emulator::Connection rest;
    Recorder recorder;
    std::unique_ptr<WssGateway> gateway;
};

TEST_F(WssGatewayTest, IdentifiesThenDeliversEventsAndKeepsHeartbeating) {
    open(options());
    ASSERT_GE(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[0].name, "READY");
    EXPECT_EQ(recorder.events[1].name, "GUILD_CREATE");
    EXPECT_NE(recorder.events[0].data.find(R"("shard":[0,1])"), std::string::npos);
    EXPECT_EQ(front->stats().identifies, 1);

    discord.create_channel(g.guild, emulator::ChannelSpec("announcements-2"));
    loop.run_until_idle();
    EXPECT_EQ(recorder.names().back(), "CHANNEL_CREATE");

    // Ten minutes of heartbeats, each acknowledged: no reconnect.
    loop.run_for(600s);
    EXPECT_GE(front->stats().heartbeats, 14);
    EXPECT_LE(front->stats().heartbeats, 15);
    EXPECT_EQ(session().counters().connections, 1);
    EXPECT_EQ(received_texts(), sent_texts());
    EXPECT_FALSE(recorder.close);
}

TEST_F(WssGatewayTest, ADroppedConnectionResumesWithNoEventLostOrRepeated) {
    open(options());
    const std::size_t before = recorder.events.size();
    front->drop_after(3);
    for (int i = 0; i < 8; ++i) discord.create_channel(g.guild, emulator::ChannelSpec("burst-" + std::to_string(i)));
    loop.run_until_idle();

    EXPECT_EQ(recorder.events.size(), before + 8 + 1);  // the eight, and RESUMED
    EXPECT_EQ(recorder.count("RESUMED"), 1u);
    EXPECT_EQ(received_texts(), sent_texts());
    EXPECT_EQ(front->stats().identifies, 1);
    EXPECT_EQ(front->stats().resumes, 1);
    EXPECT_EQ(session().counters().connections, 2);
    // The sequence ran on across the drop: every dispatch of the session, RESUMED included.
    EXPECT_EQ(session().sequence(), static_cast<std::int64_t>(recorder.events.size()));

    // Events after the resume still come, once each.
    discord.create_channel(g.guild, emulator::ChannelSpec("after"));
    loop.run_until_idle();
    EXPECT_EQ(received_texts(), sent_texts());
}

TEST_F(WssGatewayTest, AnUnacknowledgedHeartbeatIsAZombieClosedWithinTwoIntervalsAndResumed) {
    open(options());
    loop.run_for(100s);
    const double stopped = loop.clock().monotonic();
    front->withhold_heartbeat_acks(true);
    ASSERT_TRUE(loop.run_until([&] { return session().counters().zombies == 1; }, 200s));
    EXPECT_LE(loop.clock().monotonic() - stopped, 80.0);  // two intervals of 40 s
    front->withhold_heartbeat_acks(false);
    loop.run_until_idle();
    const auto& codes = front->stats().client_close_codes;
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_NE(codes[0], 1000);
    EXPECT_EQ(front->stats().resumes, 1);
    EXPECT_EQ(front->stats().identifies, 1);
    EXPECT_TRUE(log.sink().contains("no heartbeat acknowledgement"));

    discord.create_channel(g.guild, emulator::ChannelSpec("still-here"));
    loop.run_for(120s);
    EXPECT_EQ(received_texts(), sent_texts());
    EXPECT_EQ(session().counters().zombies, 1);
}

TEST_F(WssGatewayTest, ReconnectAndInvalidSessionRequestsAreFollowed) {
    open(options());
    front->send_reconnect();
    loop.run_until_idle();
    EXPECT_EQ(front->stats().resumes, 1);

    // A second drop within a minute of the first waits a moment (1 s at most, the first step of
    // the back-off).
    front->send_invalid_session(true);
    loop.run_for(1s);
    EXPECT_EQ(front->stats().resumes, 2);
    EXPECT_EQ(front->stats().identifies, 1);

    // Not resumable: a new identify 1 to 5 s later, and a new READY with the guilds.
    const double asked = loop.clock().monotonic();
    front->send_invalid_session(false);
    loop.run_for(10s);
    ASSERT_EQ(front->stats().identifies, 2);
    const double waited = front->stats().identify_times.back() - asked;
    EXPECT_GE(waited, 1.0);
    EXPECT_LE(waited, 5.0);
    EXPECT_EQ(recorder.count("READY"), 2u);
    EXPECT_EQ(received_texts(), sent_texts());
    EXPECT_FALSE(recorder.close);
}

TEST_F(WssGatewayTest, ACloseOtherThanTheFatalOnesResumes) {
    open(options());
    front->close_connections(4000, "Unknown error.");
    loop.run_until_idle();
    EXPECT_EQ(front->stats().resumes, 1);
    EXPECT_EQ(session().counters().connections, 2);
    EXPECT_FALSE(recorder.close);
}

TEST_F(WssGatewayTest, FatalClosesEndTheSessionOnceWithTheirCause) {
    struct Case {
        const char* name;
        int code;
        const char* cause;
    };
    // A token Discord does not know; privileged intents the application may not use.
    auto bad_token = options();
    bad_token.token = "not-a-token";
    open(bad_token);
    loop.run_for(300s);
    ASSERT_TRUE(recorder.close);
    EXPECT_EQ(recorder.close->code, 4004);
    EXPECT_NE(recorder.close->reason.find("token is not valid"), std::string::npos) << recorder.close->reason;
    EXPECT_EQ(recorder.closes, 1);
    EXPECT_EQ(front->stats().connections, 1);  // never a retry
    EXPECT_FALSE(gateway->running());
    // The token appears in no log line.
    EXPECT_FALSE(log.sink().contains(discord.token(bot)));

    recorder = Recorder();
    discord.withhold_intents(bot, host::intents::guild_members);
    open(options(), host::intents::unprivileged | host::intents::guild_members);
    loop.run_for(300s);
    ASSERT_TRUE(recorder.close);
    EXPECT_EQ(recorder.close->code, 4014);
    EXPECT_NE(recorder.close->reason.find("Server Members Intent"), std::string::npos) << recorder.close->reason;
    EXPECT_EQ(recorder.closes, 1);
    EXPECT_EQ(front->stats().connections, 2);

    recorder = Recorder();
    discord.set_max_guilds_per_shard(0);
    open(options());
    loop.run_for(300s);
    ASSERT_TRUE(recorder.close);
    EXPECT_EQ(recorder.close->code, 4011);
    EXPECT_EQ(front->stats().connections, 3);
}

TEST_F(WssGatewayTest, NoSessionStartLeftRefusesToStart) {
    discord.set_session_start_limit(bot, {1000, 0, 3600, 1});
    open(options());
    ASSERT_TRUE(recorder.close);
    EXPECT_EQ(recorder.close->code, 0);
    EXPECT_NE(recorder.close->reason.find("no gateway session start is left"), std::string::npos) << recorder.close->reason;
    EXPECT_NE(recorder.close->reason.find("back in 60 minutes"), std::string::npos) << recorder.close->reason;
    EXPECT_EQ(front->stats().connections, 0);
    // A start that went through takes one.
    discord.set_session_start_limit(bot, {1000, 5, 3600, 1});
    recorder = Recorder();
    open(options());
    EXPECT_EQ(discord.session_start_limit(bot).remaining, 4);
}

TEST_F(WssGatewayTest, MemberRequestsCarryTheirFieldsAndTheirAnswersTheNonce) {
    const Snowflake stranger = discord.create_user("stranger");
    open(options(), host::intents::unprivileged | host::intents::guild_members);
    gateway->request_guild_members({.guild_id = g.guild, .user_ids = {g.member, stranger}, .nonce = "by-id"});
    gateway->request_guild_members({.guild_id = g.guild, .query = "ADM", .limit = 1, .nonce = "by-name"});
    loop.run_until_idle();
    std::vector<host::json> chunks;
    for (const auto& e : recorder.events)
        if (e.name == "GUILD_MEMBERS_CHUNK") chunks.push_back(host::json::parse(e.data));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0]["nonce"], "by-id");
    ASSERT_EQ(chunks[0]["members"].size(), 1u);
    EXPECT_EQ(chunks[0]["members"][0]["user"]["id"], std::to_string(g.member));
    EXPECT_EQ(chunks[0]["not_found"], host::json::array({std::to_string(stranger)}));
    EXPECT_EQ(chunks[1]["nonce"], "by-name");
    ASSERT_EQ(chunks[1]["members"].size(), 1u);
    EXPECT_EQ(chunks[1]["members"][0]["user"]["id"], std::to_string(g.admin));
}

TEST_F(WssGatewayTest, AServerCertificateNotTrustedIsRefused) {
    auto other = emulator::wire::make_test_certificate();
    for (const std::optional<std::string>& trusted : {std::optional<std::string>(other.certificate_pem), std::optional<std::string>()}) {
        recorder = Recorder();
        auto o = options();
        o.trusted_certificate_pem = trusted;
        open(o);
        loop.run_for(30s);
        EXPECT_TRUE(recorder.events.empty());
        EXPECT_EQ(front->stats().connections, 0);
        EXPECT_EQ(session().counters().connections, 0);
        EXPECT_TRUE(log.sink().contains("certificate verify failed"));
        gateway->disconnect();
        loop.run_until_idle();
    }
}

TEST_F(WssGatewayTest, AMessageOverTheCapOrAMalformedFrameReconnectsAndResumes) {
    auto o = options();
    o.max_message = 256u << 10;
    open(o);
    // 1 MB inflated, a few kilobytes on the wire.
    front->send_message(R"({"t":"PRESENCE_UPDATE","s":null,"op":0,"d":{"x":")" + std::string(1u << 20, 'x') + R"("}})");
    loop.run_until_idle();
    EXPECT_EQ(front->stats().resumes, 1);
    EXPECT_TRUE(log.sink().contains("more than 262144 bytes"));

    front->send_raw(std::string("\x13\x37not zlib\x00\x00\xff\xff", 14));
    loop.run_for(1s);
    EXPECT_EQ(front->stats().resumes, 2);

    discord.create_channel(g.guild, emulator::ChannelSpec("after-bad-frames"));
    loop.run_until_idle();
    EXPECT_EQ(received_texts(), sent_texts());
    EXPECT_FALSE(recorder.close);
}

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
    }
    Snowflake guild_on[2] = {0, 0};
    int guild_count[2] = {0, 0};
};

TEST_F(ShardedGatewayTest, TwoShardsInOneProcessEachCarryTheirOwnGuilds) {
    discord.set_recommended_shards(2);
    open(options());
    loop.run_for(10s);
    ASSERT_EQ(gateway->sessions().size(), 2u);
    ASSERT_EQ(front->stats().identify_times.size(), 2u);
    EXPECT_GE(front->stats().identify_times[1] - front->stats().identify_times[0], 5.0);
    // One READY naming every guild, before any guild.
    ASSERT_EQ(recorder.count("READY"), 1u);
    EXPECT_EQ(recorder.events[0].name, "READY");
    for (Snowflake id : {guild_on[0], guild_on[1], g.guild})
        EXPECT_NE(recorder.events[0].data.find(std::to_string(id)), std::string::npos);
    EXPECT_EQ(recorder.count("GUILD_CREATE"), 3u);

    recorder.events.clear();
    auto on0 = discord.create_channel(guild_on[0], emulator::ChannelSpec("zero"));
    auto on1 = discord.create_channel(guild_on[1], emulator::ChannelSpec("one"));
    loop.run_until_idle();
    ASSERT_EQ(recorder.names(), (std::vector<std::string>{"CHANNEL_CREATE", "CHANNEL_CREATE"}));
    EXPECT_NE(recorder.events[0].data.find(std::to_string(on0)), std::string::npos);
    EXPECT_NE(recorder.events[1].data.find(std::to_string(on1)), std::string::npos);
    // Each through its own shard's session.
    EXPECT_EQ(session(0).shard().id, 0);
    EXPECT_EQ(session(1).shard().id, 1);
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
