// WSS gateway sessions over real loopback sockets, against the emulator's wire front with TLS
// verification on, on virtual time: what a bot receives across drops, zombie connections and
// backlogs, reconnect and invalid-session requests, resume addresses that fail, messages over the
// size cap, the closes that end a session, and session starts.
#include "tests/support/wire_gateway_fixture.hpp"

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace wire_test;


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

    // A second drop right after the first is resumed at once as well: the connection was healthy.
    front->send_invalid_session(true);
    loop.run_until_idle();
    EXPECT_EQ(front->stats().resumes, 2);
    EXPECT_EQ(front->stats().identifies, 1);

    // Not resumable: a new identify 1 to 5 s later, and a new READY with the guilds. (Asked once
    // the identify limit would let one through anyway.)
    loop.run_for(10s);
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
    // The token the session used appears in no log line.
    EXPECT_FALSE(log.sink().contains(bad_token.token));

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
    // Nor does the valid one these two sessions identified with.
    EXPECT_FALSE(log.sink().contains(discord.token(bot)));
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

// Discord asks a healthy session to reconnect, or drops it, again and again (eight times in
// forty seconds, then a zombie connection): each time the session resumes at once, however many
// drops came before.
TEST_F(WssGatewayTest, EveryDropOfAHealthyConnectionIsResumedAtOnce) {
    open(options());
    struct Drop {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Drop> drops = {
        {"op 7", [&] { front->send_reconnect(); }},
        {"op 9, resumable", [&] { front->send_invalid_session(true); }},
        {"close 4000", [&] { front->close_connections(4000, "Unknown error."); }},
        {"socket dropped", [&] { front->drop_after(0); }},
    };
    std::size_t resumed = 0;
    for (int round = 0; round < 2; ++round) {
        for (const auto& drop : drops) {
            loop.run_for(5s);
            const double asked = loop.clock().monotonic();
            drop.make();
            ASSERT_TRUE(loop.run_until([&] { return recorder.count("RESUMED") == resumed + 1; }, 120s)) << drop.name;
            ++resumed;
            EXPECT_LT(loop.clock().monotonic() - asked, 0.1) << drop.name << ", round " << round;
        }
    }

    front->withhold_heartbeat_acks(true);
    ASSERT_TRUE(loop.run_until([&] { return session().counters().zombies == 1; }, 200s));
    front->withhold_heartbeat_acks(false);
    const double zombie = loop.clock().monotonic();
    ASSERT_TRUE(loop.run_until([&] { return recorder.count("RESUMED") == resumed + 1; }, 120s));
    EXPECT_LT(loop.clock().monotonic() - zombie, 0.1);

    EXPECT_EQ(front->stats().resumes, 9);
    EXPECT_EQ(front->stats().identifies, 1);
    EXPECT_TRUE(announced_waits(log.sink()).empty());
    discord.create_channel(g.guild, emulator::ChannelSpec("after-the-drops"));
    loop.run_until_idle();
    EXPECT_EQ(received_texts(), sent_texts());
}

// The resume goes where READY said, an address of its own, not back to the gateway's.
TEST_F(WssGatewayTest, AResumeGoesToTheAddressReadyNamed) {
    open(options());
    ASSERT_NE(front->resume_url(), front->url());
    ASSERT_FALSE(recorder.events.empty());
    EXPECT_NE(recorder.events[0].data.find(front->resume_url()), std::string::npos);
    EXPECT_EQ(front->stats().resume_address_connections, 0);

    front->drop_after(0);
    loop.run_until_idle();
    EXPECT_EQ(front->stats().resumes, 1);
    EXPECT_EQ(front->stats().connections, 2);
    EXPECT_EQ(front->stats().resume_address_connections, 1);
}

// The address READY named for resumes cannot be reached: a few tries, each after a longer wait,
// then the session is given up and identified anew at the address GET /gateway/bot gave.
TEST_F(WssGatewayTest, AResumeAddressThatCannotBeReachedGivesWayToAFreshIdentify) {
    open(options());
    front->refuse_resumes(true);
    front->drop_after(0);
    ASSERT_TRUE(loop.run_until([&] { return front->stats().identifies == 2; }, 300s));
    EXPECT_EQ(front->stats().refused_connections, 3);
    EXPECT_EQ(front->stats().resumes, 0);
    EXPECT_EQ(front->stats().resume_address_connections, 0);
    EXPECT_EQ(log.sink().count_lines("Shard 0: the session could not be resumed in 3 tries; identifying anew"), 1u);
    // The healthy connection's drop was resumed at once; each failed try waited longer than the
    // one before (1 s, 2 s, 4 s, each jittered down to half).
    const auto waits = announced_waits(log.sink());
    ASSERT_EQ(waits.size(), 3u);
    for (std::size_t i = 0; i < waits.size(); ++i) {
        const double full = static_cast<double>(1u << i);
        EXPECT_GE(waits[i], full / 2 - 0.05) << i;
        EXPECT_LE(waits[i], full + 0.05) << i;
    }

    loop.run_until_idle();
    EXPECT_EQ(recorder.count("READY"), 2u);
    discord.create_channel(g.guild, emulator::ChannelSpec("after-the-identify"));
    loop.run_until_idle();
    EXPECT_EQ(recorder.names().back(), "CHANNEL_CREATE");

    // The new session resumes where its own READY said, at once, once that address answers.
    front->refuse_resumes(false);
    front->drop_after(0);
    loop.run_until_idle();
    EXPECT_EQ(front->stats().resumes, 1);
    EXPECT_EQ(front->stats().resume_address_connections, 1);
    discord.create_channel(g.guild, emulator::ChannelSpec("after-the-resume"));
    loop.run_until_idle();
    EXPECT_EQ(recorder.count("CHANNEL_CREATE"), 2u);
}

// A reader that is slow for a while (20 ms an event, two minutes of backlog, heartbeats due every
// 40 s) finds each acknowledgement behind the events still unread: the connection is alive all
// along, and kept.
TEST_F(WssGatewayTest, ABacklogLongerThanTheHeartbeatIntervalIsNoZombie) {
    open(options());
    constexpr std::size_t backlog = 6000;
    recorder.on_receive = [&](const host::GatewayEvent& e) {
        if (e.name == "TYPING_START") loop.clock().advance_to(loop.clock().monotonic() + 0.02);
    };
    const int heartbeats = front->stats().heartbeats;
    const double start = loop.clock().monotonic();
    for (std::size_t i = 0; i < backlog; ++i) front->send_dispatch("TYPING_START", R"({"n":)" + std::to_string(i) + "}");
    ASSERT_TRUE(loop.run_until([&] { return recorder.count("TYPING_START") == backlog; }, 600s));
    EXPECT_GE(loop.clock().monotonic() - start, 119.0);
    EXPECT_GE(front->stats().heartbeats - heartbeats, 2);
    EXPECT_EQ(session().counters().zombies, 0);
    EXPECT_EQ(session().counters().connections, 1);
    EXPECT_EQ(front->stats().resumes, 0);
    // Every event once, in order.
    std::size_t next = 0;
    for (const auto& e : recorder.events)
        if (e.name == "TYPING_START") {
            EXPECT_EQ(e.data, R"({"n":)" + std::to_string(next++) + "}");
        }

    // Caught up, the acknowledgements come again; a silent link is still found out.
    recorder.on_receive = nullptr;
    loop.run_for(120s);
    EXPECT_EQ(session().counters().zombies, 0);
    front->withhold_heartbeat_acks(true);
    EXPECT_TRUE(loop.run_until([&] { return session().counters().zombies == 1; }, 200s));
}

// A message over the size cap, compressed or not: the message is lost, said once, and the session
// identified anew; a resume would only have replayed it. One over the socket's own frame limit
// fails the connection before it can be told apart: the resumes that replay it fail too, and after
// three of them the session is identified anew all the same.
TEST_F(WssGatewayTest, AMessageOverTheCapIsLostAndTheSessionIdentifiedAnew) {
    struct Case {
        const char* name;
        bool compress;
        std::size_t max_message, max_frame;
        const char* said;  // once
        int resumes;
    };
    const Case cases[] = {
        {"inflated over the cap", true, 256u << 10, 16u << 20,
         "Shard 0: a gateway message over the size limit was dropped", 0},
        {"plain text over the cap", false, 256u << 10, 16u << 20,
         "Shard 0: a gateway message over the size limit was dropped", 0},
        {"over the frame limit", false, 16u << 20, 256u << 10,
         "Shard 0: the session could not be resumed in 3 tries; identifying anew", 3},
    };
    // 1 MB, a few kilobytes on the wire when compressed.
    const std::string huge = R"({"x":")" + std::string(1u << 20, 'x') + R"("})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        auto o = options();
        o.compress = c.compress;
        o.max_message = c.max_message;
        o.wire.max_frame = c.max_frame;
        open(o);
        const auto before = front->stats();
        front->send_dispatch("PRESENCE_UPDATE", huge);
        loop.run_for(120s);
        EXPECT_EQ(front->stats().identifies, before.identifies + 1);
        EXPECT_EQ(front->stats().resumes, before.resumes + c.resumes);
        EXPECT_EQ(front->stats().connections, before.connections + 1 + c.resumes);
        const auto said = log.sink().starting(c.said);
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(log.sink().texts());
        if (c.resumes == 0) {
            EXPECT_NE(said[0].find("262144"), std::string::npos) << said[0];
        }
        EXPECT_EQ(recorder.count("READY"), 2u);
        EXPECT_EQ(recorder.count("PRESENCE_UPDATE"), 0u);

        discord.create_channel(g.guild, emulator::ChannelSpec("after-the-huge-one"));
        loop.run_until_idle();
        EXPECT_EQ(recorder.names().back(), "CHANNEL_CREATE");
    }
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

// Bytes that are no message (not zlib) fail the connection, not the session: it resumes.
TEST_F(WssGatewayTest, AMalformedFrameReconnectsAndResumes) {
    open(options());
    front->send_raw(std::string("\x13\x37not zlib\x00\x00\xff\xff", 14));
    loop.run_until_idle();
    EXPECT_EQ(front->stats().resumes, 1);
    EXPECT_TRUE(log.sink().contains("the gateway connection failed"));

    discord.create_channel(g.guild, emulator::ChannelSpec("after-bad-frames"));
    loop.run_until_idle();
    EXPECT_EQ(received_texts(), sent_texts());
    EXPECT_FALSE(recorder.close);
}
