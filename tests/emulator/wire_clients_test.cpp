// The emulator on the wire as any client written against Discord's documentation meets it: the
// bot's application at login, webhook routes without the bot's token, query booleans in each of
// Discord's spellings, Request Guild Members with its every field, and rate-limit buckets that
// reset when their headers say.
#include "emulator/discord.hpp"
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/rest_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "tests/emulator/raw_client.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using host::json;
using host::Snowflake;
using raw_client::HttpAnswer;
using raw_client::Headers;

namespace {

std::string s(Snowflake id) { return std::to_string(id); }

// The fixture runs real HTTPS and websocket clients against the emulator's fronts, all on one
// event loop in virtual time. Time passes for the emulator only as far as a test lets it, for
// instance with run_for.
class WireClientTest : public ::testing::Test {
protected:
    WireClientTest() {
        rest_front.start();
        g = discord.standard_guild(bot);
    }
    // The client goes first and the front it is connected to second. The loop then runs what their
    // teardown left queued while discord, rest_front and the certificate still exist, since
    // members are destroyed only after this body.
    ~WireClientTest() override {
        gateway.reset();
        gateway_front.reset();
        loop.run_until_idle();
    }

    Headers as_bot() const { return {{"Authorization", "Bot " + discord.token(bot)}}; }
    // Sends one request and drives the loop until its answer is in. The target is relative to
    // /api/v10, and no Authorization is added: a test passes as_bot() where it wants one, so
    // leaving it out tests the anonymous case.
    HttpAnswer call(std::string method, std::string target, Headers headers = {}, std::string body = {}) {
        if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
        return loop.run_task(raw_client::request(loop.clock(), rest_front.port(), certificate.certificate_pem, std::move(method),
                                                 "/api/v10" + target, std::move(headers), std::move(body)));
    }

    // A gateway session identified with `intents`, its READY and GUILD_CREATE read.
    void open_gateway(std::uint64_t intents) {
        // The gateway front is started only by tests that need it. It must exist before the
        // client, which asks it for the URL to connect to.
        gateway_front = std::make_unique<emulator::wire::GatewayFront>(discord, certificate);
        gateway = std::make_unique<raw_client::Gateway>(loop.clock(), certificate.certificate_pem);
        loop.run_task(gateway->connect(gateway_front->url()));
        json identify = {{"op", 2},
                         {"d",
                          {{"token", discord.token(bot)},
                           {"intents", intents},
                           {"properties", {{"os", "linux"}, {"browser", "any"}, {"device", "any"}}}}}};
        loop.run_task(gateway->send(identify));
        // READY is read before GUILD_CREATE, the order in which a login sends them. With both
        // consumed, a test starts with the login behind it.
        ASSERT_TRUE(loop.run_task(gateway->next_dispatch("READY")));
        ASSERT_TRUE(loop.run_task(gateway->next_dispatch("GUILD_CREATE")));
    }
    // Builds the webhook's route from the token the emulator lists for it. The result is empty
    // when the guild has no webhook of that id, so a test has to ask while the webhook still
    // exists.
    std::string webhook_path(Snowflake hook) const {
        for (const auto& w : discord.webhooks(g.guild))
            if (w["id"] == s(hook)) return "/webhooks/" + s(hook) + "/" + w["token"].get<std::string>();
        return {};
    }

    // The declaration order is the construction order and matters here: discord takes the loop's
    // clock and executor, rest_front takes discord and the certificate, and bot is created in
    // discord. Destruction runs the other way, so the loop goes last.
    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    emulator::Discord discord{loop.clock(), loop.executor()};
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    emulator::wire::RestFront rest_front{discord, loop.executor(), certificate};
    Snowflake bot = discord.create_bot("Warden");
    emulator::StandardGuild g;
    std::unique_ptr<emulator::wire::GatewayFront> gateway_front;
    std::unique_ptr<raw_client::Gateway> gateway;
};

// Reads the application through both of its routes and compares them, then changes the owner and
// reads again. Last it asks without a token, which must give 401.
TEST_F(WireClientTest, TheBotsApplicationIsDescribedAtLogin) {
    constexpr std::uint64_t members_limited = 1u << 15, content_limited = 1u << 19;
    // Presences are withheld before the first read, so the flags must name only the other two
    // privileged intents: 32768 + 524288 = 557056, with no bit for presences.
    discord.withhold_intents(bot, host::intents::guild_presences);
    auto app = call("GET", "/oauth2/applications/@me", as_bot());
    ASSERT_EQ(app.status, 200) << app.body;
    json a = app.parsed();
    EXPECT_EQ(a["id"], s(bot));
    EXPECT_EQ(a["bot"]["id"], s(bot));
    EXPECT_EQ(a["name"], "Warden");
    EXPECT_EQ(a["flags"], members_limited | content_limited) << "the intents the application may use";
    EXPECT_EQ(a["team"], nullptr);
    EXPECT_EQ(a["approximate_guild_count"], 1);
    // No character outside the lowercase hex digits may occur. With the length of 64 checked next,
    // the key is 32 bytes written in hex.
    EXPECT_EQ(a["verify_key"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a["verify_key"].get<std::string>().size(), 64u);
    // Its owner is an account of its own, the same one each time.
    Snowflake developer = std::stoull(a["owner"]["id"].get<std::string>());
    EXPECT_NE(developer, bot);
    EXPECT_EQ(call("GET", "/users/" + s(developer), as_bot()).parsed()["id"], s(developer));
    // The whole answers are compared, so this also shows that the owner invented for the
    // application stays the same from one request to the next.
    EXPECT_EQ(call("GET", "/applications/@me", as_bot()).parsed(), a);

    discord.set_application_owner(bot, g.owner);
    EXPECT_EQ(call("GET", "/oauth2/applications/@me", as_bot()).parsed()["owner"]["id"], s(g.owner));
    EXPECT_EQ(call("GET", "/oauth2/applications/@me").status, 401);
}

TEST_F(WireClientTest, WebhookTokenRoutesTakeNoAuthorization) {
    Snowflake hook = discord.create_webhook(g.text, g.admin, "relay");
    // The path holds the webhook's own token, which is all the authorisation that posting to it
    // and deleting it need.
    const std::string path = webhook_path(hook);
    const std::string post = json{{"content", "relayed"}}.dump();
    struct Case {
        const char* what;
        std::string method, target;
        Headers headers;
        int status;
        int code;  // of an error body; -1 for none
    };
    // The error code tells which credential was refused: 50027 for the webhook token in the path,
    // 0 for the bot's authorisation. In the last case the path's token is right, yet a bad
    // Authorization header still makes the request fail.
    const Case cases[] = {
        {"executing a webhook", "POST", path + "?wait=true", {}, 200, -1},
        {"with a wrong webhook token", "POST", "/webhooks/" + s(hook) + "/not-its-token", {}, 401, 50027},
        {"where the gateway is", "GET", "/gateway", {}, 200, -1},
        {"a bot route", "GET", "/guilds/" + s(g.guild) + "/roles", {}, 401, 0},
        {"a token no bot holds, even on a webhook", "POST", path, {{"Authorization", "Bot MTIz.made.up"}}, 401, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = call(c.method, c.target, c.headers, c.method == "POST" ? post : "");
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // Code 0 is a real expectation, so the test is for -1 and not for zero. A body without a
        // code reads as -1 and fails the comparison.
        if (c.code >= 0) {
            EXPECT_EQ(answer.parsed().value("code", -1), c.code);
        }
    }
    auto messages = discord.messages(g.text);
    // Three of the cases are POSTs to this webhook, but just the first is accepted, so one message
    // proves that the two refused ones posted nothing.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["content"], "relayed");
    EXPECT_EQ(messages[0]["webhook_id"], s(hook));
    // Deleting it with its token needs no authorisation either.
    EXPECT_EQ(call("DELETE", path).status, 204);
    EXPECT_TRUE(discord.webhooks(g.guild).empty());
}

TEST_F(WireClientTest, QueryBooleansReadAsDiscordReadsThem) {
    Snowflake hook = discord.create_webhook(g.text, g.admin, "relay");
    const std::string path = webhook_path(hook);
    struct Case {
        std::string query;
        int status;
    };
    // A true value waits for the message and gets it with 200; a false one, or no parameter, gets
    // an empty 204. A word that is no boolean is refused with 400 instead of being taken as false.
    const Case cases[] = {
        {"?wait=true", 200}, {"?wait=True", 200}, {"?wait=1", 200},  {"?wait=false", 204},
        {"?wait=False", 204}, {"?wait=0", 204},   {"", 204},         {"?wait=yes", 400},
    };
    // Counts the accepted posts and also numbers the next message's content. Seven of the eight
    // cases are accepted, so the contents run from n0 to n6 and the refused request finds the
    // count at 7.
    std::size_t posted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto answer = call("POST", path + c.query, {}, json{{"content", "n" + std::to_string(posted)}}.dump());
        EXPECT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 200) {
            EXPECT_EQ(answer.parsed()["content"], "n" + std::to_string(posted));
        } else if (c.status == 400) {
            EXPECT_EQ(answer.parsed()["code"], 50035);
        }
        // The count goes up for a 204 as well: not waiting changes the answer, not whether the
        // message is posted. It has to follow the content check above, which still needs the old
        // number.
        if (c.status != 400) ++posted;
        EXPECT_EQ(discord.messages(g.text).size(), posted) << "a refused request posts nothing";
    }
    // The same spelling, 1 for true, on a route other than the webhook's. Without a true
    // with_counts there would be no reason for the answer to carry a member count.
    auto counted = call("GET", "/guilds/" + s(g.guild) + "?with_counts=1", as_bot()).parsed();
    EXPECT_EQ(counted["approximate_member_count"], discord.members(g.guild).size());
}

TEST_F(WireClientTest, RequestGuildMembersIsAnsweredForEachOfItsFields) {
    // Three of the four names start with "al" when case is ignored, so a query for "AL" with a
    // limit of 2 must drop one of them.
    std::map<std::string, Snowflake> users;
    for (const char* name : {"alice", "Alfred", "alma", "bob"}) {
        users[name] = discord.create_user(name);
        discord.add_member(g.guild, users[name]);
    }
    // The stranger has an account but is never added to the guild, which makes the id valid and
    // yet not found there.
    const Snowflake stranger = discord.create_user("stranger");
    // The presence intent is asked for as well, so a chunk without presences is due to the request
    // not asking for them and not to a missing intent.
    open_gateway(host::intents::guilds | host::intents::guild_members | host::intents::guild_presences);
    // Counted after the four additions, and it includes the members the standard guild came with.
    const std::size_t everyone = discord.members(g.guild).size();
    struct Case {
        const char* what;
        json d;
        std::set<std::string> usernames;  // empty: every member
        json not_found;                   // null: no such key
        json nonce;                       // null: no such key
    };
    // The guild id comes as a number and as a string, and user_ids as a mixed list and as a single
    // string. A request by id always expects a not_found list, empty when all were found, while a
    // request by name expects no such key.
    const Case cases[] = {
        {"every member, the guild id a number", {{"guild_id", g.guild}, {"query", ""}, {"limit", 0}}, {}, nullptr, nullptr},
        {"a username prefix in any case, with a limit and a nonce",
         {{"guild_id", s(g.guild)}, {"query", "AL"}, {"limit", 2}, {"nonce", "by-name"}},
         {"Alfred", "alice"},
         nullptr,
         "by-name"},
        {"a prefix no one has", {{"guild_id", s(g.guild)}, {"query", "zed"}, {"limit", 10}}, {}, nullptr, nullptr},
        {"members by id, one of them not in the guild",
         {{"guild_id", s(g.guild)}, {"user_ids", {s(users["bob"]), stranger}}, {"nonce", "by-id"}},
         {"bob"},
         json::array({s(stranger)}),
         "by-id"},
        {"one member by id, the id alone", {{"guild_id", s(g.guild)}, {"user_ids", s(users["alma"])}}, {"alma"}, json::array(), nullptr},
        {"a nonce over 32 bytes is ignored",
         {{"guild_id", s(g.guild)}, {"user_ids", {s(users["bob"])}}, {"nonce", std::string(33, 'n')}},
         {"bob"},
         json::array(),
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loop.run_task(gateway->send({{"op", 8}, {"d", c.d}}));
        auto chunk = loop.run_task(gateway->next_dispatch("GUILD_MEMBERS_CHUNK"));
        ASSERT_TRUE(chunk) << "closed with " << gateway->close_code();
        const json& d = (*chunk)["d"];
        EXPECT_EQ(d["guild_id"], s(g.guild));
        EXPECT_EQ(d["chunk_index"], 0);
        EXPECT_EQ(d["chunk_count"], 1);
        std::set<std::string> names;
        for (const auto& m : d["members"]) names.insert(m["user"]["username"].get<std::string>());
        // An empty usernames set has two meanings. It stands for everyone only if the query is
        // empty and no ids are given; for "zed" the query is not empty, so the set is compared as
        // it is and no member may come back.
        if (c.usernames.empty() && c.d.value("query", "") == "" && !c.d.contains("user_ids"))
            EXPECT_EQ(names.size(), everyone);
        else
            EXPECT_EQ(names, c.usernames);
        // An absent key reads as null here, which is what nullptr in the table means. An empty
        // list is not null, so "none missing" and "no such key" stay apart.
        EXPECT_EQ(d.value("not_found", json()), c.not_found);
        EXPECT_EQ(d.value("nonce", json()), c.nonce);
        EXPECT_FALSE(d.contains("presences")) << "not asked for";
    }
    // Presences come when asked for (nobody is online in the emulator: none to list).
    loop.run_task(gateway->send({{"op", 8}, {"d", {{"guild_id", s(g.guild)}, {"user_ids", s(users["bob"])}, {"presences", true}}}}));
    auto with_presences = loop.run_task(gateway->next_dispatch("GUILD_MEMBERS_CHUNK"));
    ASSERT_TRUE(with_presences);
    EXPECT_EQ((*with_presences)["d"]["presences"], json::array());

    // A payload Discord cannot read closes the connection.
    loop.run_task(gateway->send({{"op", 8}, {"d", {{"guild_id", "not a snowflake"}}}}));
    // No dispatch comes once the connection is closed, so the result is empty and the close code
    // can be read. This has to be the last step, as the session is gone after it.
    EXPECT_FALSE(loop.run_task(gateway->next_dispatch("GUILD_MEMBERS_CHUNK")));
    EXPECT_EQ(gateway->close_code(), 4002);
}

TEST_F(WireClientTest, AClientWaitingOutTheResetItWasPromisedFindsTheWholeBucket) {
    discord.rate_limits() = emulator::RateLimits::discord_defaults();
    const std::string roles = "/guilds/" + s(g.guild) + "/roles";
    // The bucket spent a request a second, as a client pacing itself would.
    HttpAnswer last;
    // The requests go out at 0, 1, 2, 3 and 4 seconds. With a window of 5 seconds opened by the
    // first, the last answer has no request left and promises a reset in 1 second.
    for (int i = 0; i < 5; ++i) {
        if (i > 0) loop.run_for(1s);
        last = call("GET", roles, as_bot());
        ASSERT_EQ(last.status, 200);
    }
    EXPECT_EQ(last.header("X-RateLimit-Remaining"), "0");
    // The client trusts the headers: it waits exactly what they promise.
    loop.run_for(host::Duration(std::stod(last.header("X-RateLimit-Reset-After"))));
    // After the wait the bucket must be whole again, so the remaining counts run 4, 3, 2, 1, 0. A
    // bucket that freed its requests one at a time would refuse the second of these.
    for (int i = 0; i < 5; ++i) {
        auto answer = call("GET", roles, as_bot());
        EXPECT_EQ(answer.status, 200) << "request " << i + 1 << " after the reset";
        EXPECT_EQ(answer.header("X-RateLimit-Remaining"), std::to_string(4 - i));
    }
    // The clock is not moved between these six requests, so the full 5 seconds of the new window
    // are still ahead when the sixth is refused.
    auto sixth = call("GET", roles, as_bot());
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(sixth.parsed()["retry_after"], 5.0) << "the window the first request after the reset opened";
}

}  // namespace
