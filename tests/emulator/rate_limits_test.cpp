// Discord's rate limits as a bot meets them: buckets per route and major parameter with their
// headers, the per-guild emoji limit, the global limit (which interaction answers escape), the
// temporary ban that many failing requests bring, and the host's client waiting them out.
#include "tests/emulator/emulator_fixture.hpp"

#include "host/clock.hpp"
#include "host/rest_client.hpp"

#include <functional>
#include <vector>

using namespace emulator_test;

using namespace std::chrono_literals;

namespace {

class RateLimitsTest : public EmulatorFixture {
protected:
    // GoogleTest builds the fixture anew for each test, so every test starts with these limits and
    // with unspent buckets.
    RateLimitsTest() { discord.rate_limits() = emulator::RateLimits::discord_defaults(); }

    std::string header(const emulator::Answer& r, const std::string& name) {
        auto it = r.headers.find(name);
        return it == r.headers.end() ? std::string("<none>") : it->second;
    }
};

}  // namespace

TEST_F(RateLimitsTest, BucketsCountPerRouteAndMajorParameterAndSayWhereTheyStand) {
    Snowflake other_guild = discord.create_guild("Other", discord.create_user("other owner"));
    // The bot must belong to the second guild too, or listing its roles would be refused instead
    // of showing a separate bucket.
    discord.add_bot(other_guild, bot);
    Snowflake hook_a = discord.create_webhook(g.text, g.admin, "a"), hook_b = discord.create_webhook(g.text, g.admin, "b");
    // Webhook requests carry the token in the path, so it is looked up in the guild's webhook
    // list. An unknown id gives an empty path, which would fail the status check of its step.
    auto hook_path = [&](Snowflake hook) {
        for (const auto& w : discord.webhooks(g.guild))
            if (w["id"] == s(hook)) return "/webhooks/" + s(hook) + "/" + w["token"].get<std::string>();
        return std::string();
    };
    const std::string roles = "/guilds/" + s(g.guild) + "/roles";
    struct Step {
        const char* what;
        emulator::Request request;
        int status;
        std::string remaining;  // X-RateLimit-Remaining
        std::string scope;      // X-RateLimit-Scope of a 429
    };
    const json post = {{"content", "relay"}};
    // The steps share the buckets and must run in this order. With a limit of 5, the remaining
    // count goes 4, 3, 2, 1, 0; the sixth request is refused and still reports 0. A step on a
    // different guild, route or webhook starts again at 4, which proves that its bucket is its
    // own.
    const Step steps[] = {
        {"1st of 5", req("GET", roles), 200, "4", "<none>"},
        {"2nd of 5", req("GET", roles), 200, "3", "<none>"},
        {"3rd of 5", req("GET", roles), 200, "2", "<none>"},
        {"4th of 5", req("GET", roles), 200, "1", "<none>"},
        {"5th of 5", req("GET", roles), 200, "0", "<none>"},
        {"6th: the bucket is spent", req("GET", roles), 429, "0", "user"},
        {"another guild is another bucket", req("GET", "/guilds/" + s(other_guild) + "/roles"), 200, "4", "<none>"},
        {"another route is another bucket", req("GET", "/guilds/" + s(g.guild) + "/channels"), 200, "4", "<none>"},
        {"webhook a, 1st of 5", req("POST", hook_path(hook_a), post), 204, "4", "<none>"},
        {"webhook a, 2nd of 5", req("POST", hook_path(hook_a), post), 204, "3", "<none>"},
        {"webhook a, 3rd of 5", req("POST", hook_path(hook_a), post), 204, "2", "<none>"},
        {"webhook a, 4th of 5", req("POST", hook_path(hook_a), post), 204, "1", "<none>"},
        {"webhook a, 5th of 5", req("POST", hook_path(hook_a), post), 204, "0", "<none>"},
        {"webhook a is spent", req("POST", hook_path(hook_a), post), 429, "0", "user"},
        {"webhook b has its own bucket", req("POST", hook_path(hook_b), post), 204, "4", "<none>"},
    };
    std::string roles_bucket;
    for (const auto& step : steps) {
        auto r = send(step.request);
        expect_answer(r, step.status, 0, step.what);
        EXPECT_EQ(header(r, "X-RateLimit-Remaining"), step.remaining) << step.what;
        EXPECT_EQ(header(r, "X-RateLimit-Scope"), step.scope) << step.what;
        EXPECT_NE(header(r, "X-RateLimit-Bucket"), "<none>") << step.what;
        EXPECT_NE(header(r, "X-RateLimit-Reset-After"), "<none>") << step.what;
        EXPECT_NE(header(r, "X-RateLimit-Reset"), "<none>") << step.what;
        if (step.request.path == roles) {
            // The first answer for this path sets the bucket name and the later ones must repeat
            // it, the 429 included. The other guild's roles have another path and are not
            // compared.
            if (roles_bucket.empty()) roles_bucket = header(r, "X-RateLimit-Bucket");
            EXPECT_EQ(header(r, "X-RateLimit-Bucket"), roles_bucket) << step.what;
        }
        if (r.status == 429) {
            EXPECT_NE(header(r, "Retry-After"), "<none>") << step.what;
            EXPECT_EQ(r.body["global"], false) << step.what;
            EXPECT_GT(r.body["retry_after"].get<double>(), 0) << step.what;
        }
    }
    // The route's bucket refills once its window has passed.
    auto limited = send(req("GET", roles));
    loop.run_for(host::Duration(limited.body["retry_after"].get<double>()));
    EXPECT_EQ(send(req("GET", roles)).status, 200);
}

TEST_F(RateLimitsTest, EmojiRoutesShareOneLimitPerGuild) {
    auto& limits = discord.rate_limits();
    const std::string emojis = "/guilds/" + s(g.guild) + "/emojis";
    Snowflake emoji = discord.create_emoji(g.guild, "wave");
    struct Step {
        const char* what;
        emulator::Request request;
        int times, status;
        std::string scope;
    };
    // Reading the limit from the settings keeps the table right if the default changes: limit - 1
    // listings and one single read spend it exactly. The PATCH is the first request to that route,
    // so its 429 can only come from the count shared by the guild's emoji routes, hence the scope
    // "shared".
    const Step steps[] = {
        {"listing, then reading one, up to the guild's limit", req("GET", emojis), limits.emoji_per_guild.limit - 1, 200, "<none>"},
        {"the last one of the window", req("GET", emojis + "/" + s(emoji)), 1, 200, "<none>"},
        {"any emoji route of the guild is then limited", req("PATCH", emojis + "/" + s(emoji), json{{"name", "hello"}}), 1, 429,
         "shared"},
        {"other routes are not", req("GET", "/guilds/" + s(g.guild) + "/roles"), 1, 200, "<none>"},
    };
    for (const auto& step : steps)
        for (int i = 0; i < step.times; ++i) {
            auto r = send(step.request);
            expect_answer(r, step.status, 0, step.what);
            EXPECT_EQ(header(r, "X-RateLimit-Scope"), step.scope) << step.what;
        }
}

TEST_F(RateLimitsTest, TheGlobalLimitSparesInteractionAnswers) {
    std::vector<Snowflake> channels;
    // Channels 0 to 9 take the fifty requests that fill the budget. Channel 10 stays untouched, so
    // a refusal there cannot come from its own bucket.
    for (int i = 0; i < 11; ++i) channels.push_back(discord.create_channel(g.guild, emulator::ChannelSpec("c" + std::to_string(i))));
    json components = json::array(
        {{{"type", 1}, {"components", json::array({{{"type", 2}, {"style", 1}, {"label", "Go"}, {"custom_id", "go"}}})}}});
    // The message with the button is posted ahead of the measured second, because this request
    // counts towards the global limit too.
    Snowflake panel = id_of(send(req("POST", "/channels/" + s(g.text) + "/messages", json{{"content", "p"}, {"components", components}})).body);
    // Starts a new second, so the post above does not use up part of the fifty. In the loop below
    // i / 5 gives each of the ten channels five requests in a row: 0 to 4 go to the first, 45 to
    // 49 to the last.
    loop.run_for(1s);
    // Fifty requests spread over ten buckets fill one second's global budget.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(send(req("GET", "/channels/" + s(channels[i / 5]))).status, 200) << i;
    struct Step {
        const char* what;
        // A function and not a finished request, because the press has to happen, and the clock
        // has to move, when the step's turn comes.
        std::function<emulator::Answer()> run;
        int status;
        std::string scope;
    };
    const Step steps[] = {
        {"the 51st request of the second", [&] { return send(req("GET", "/channels/" + s(channels[10]))); }, 429, "global"},
        {"an answer to a press in the same second",
         [&] {
             // The press is made by the admin; its id and token form the callback path. The bot's
             // answer passes although its global budget was refused one step earlier, and no time
             // has been run in between.
             json press = discord.actor(g.admin).press(g.text, panel, "go");
             return send(req("POST", "/interactions/" + press["id"].get<std::string>() + "/" + press["token"].get<std::string>() + "/callback",
                             json{{"type", 4}, {"data", {{"content", "on it"}}}}));
         },
         204, "<none>"},
        {"one second later",
         [&] {
             loop.run_for(1s);
             return send(req("GET", "/channels/" + s(channels[10])));
         },
         200, "<none>"},
    };
    for (const auto& step : steps) {
        auto r = step.run();
        expect_answer(r, step.status, 0, step.what);
        EXPECT_EQ(header(r, "X-RateLimit-Scope"), step.scope) << step.what;
        // A global refusal belongs to no route, so it carries the global marks and no bucket name.
        if (step.scope == "global") {
            EXPECT_EQ(r.body["global"], true);
            EXPECT_EQ(header(r, "X-RateLimit-Global"), "true");
            EXPECT_EQ(header(r, "X-RateLimit-Bucket"), "<none>");
        }
    }
}

TEST_F(RateLimitsTest, TenThousandInvalidRequestsInTenMinutesBringAnHoursBan) {
    // The bots under test are never added to this guild, so reading it is refused with 403.
    Snowflake foreign = discord.create_guild("Foreign", discord.create_user("stranger"));
    const std::string emojis = "/guilds/" + s(g.guild) + "/emojis";
    struct Case {
        const char* what;
        emulator::Request failing;  // sent 10,000 times
        bool banned;
    };
    // In the first case the 403s spend the route's bucket and the 429s that follow count as
    // invalid as well, so all 10,000 add up. In the second the first listings succeed and the rest
    // are 429s of shared scope, which do not count, so no ban follows.
    const Case cases[] = {
        {"refusals (403) and the 429s they run into", req("GET", "/guilds/" + s(foreign)), true},
        {"429s of shared scope", req("GET", emojis), false},
    };
    for (const auto& c : cases) {
        // Each case uses its own bot and connection, so invalid requests counted for one account
        // do not carry over to the next or to the fixture's bot.
        Snowflake account = discord.create_bot(c.what);
        discord.add_bot(g.guild, account);
        auto connection = discord.connect(account);
        auto as = [&](emulator::Request r) { return send_over(loop, *connection.rest, std::move(r)); };
        for (int i = 0; i < 10000; ++i) as(c.failing);
        // This request would succeed for any valid bot, so a 429 here can only mean the ban.
        auto r = as(req("GET", "/users/@me"));
        if (!c.banned) {
            expect_answer(r, 200, 0, c.what);
            continue;
        }
        expect_answer(r, 429, 0, c.what);
        EXPECT_EQ(r.body["global"], true) << c.what;
        EXPECT_EQ(header(r, "X-RateLimit-Scope"), "global") << c.what;
        EXPECT_EQ(header(r, "X-RateLimit-Bucket"), "<none>") << c.what;
        // Allows a second either way around the full hour, as the ban may have begun slightly
        // before this answer.
        EXPECT_NEAR(r.body["retry_after"].get<double>(), 3600, 1) << c.what;
        loop.run_for(3600s);
        expect_answer(as(req("GET", "/users/@me")), 200, 0, c.what);
        // Other accounts were never affected.
        EXPECT_EQ(send(req("GET", "/users/@me")).status, 200) << c.what;
    }
}

TEST_F(RateLimitsTest, TheHostsClientWaitsOutTheLimits) {
    // The client shares the loop's clock, so its waits pass in virtual time and can be measured
    // below.
    host::RestClient client(*conn.rest, loop.clock());
    const std::string roles = "/guilds/" + s(g.guild) + "/roles";
    double start = loop.clock().monotonic();
    for (int i = 0; i < 12; ++i) EXPECT_NO_THROW(loop.run_task(client.get(roles))) << i;
    // Five a window: the 6th and the 11th waited for the window to pass.
    EXPECT_GE(loop.clock().monotonic() - start, 10.0);
    // Requests 1 to 5 go at once, 6 to 10 after one wait of 5 seconds, 11 and 12 after a second:
    // 10 seconds in all. Staying under 11 shows that there was no third wait.
    EXPECT_LT(loop.clock().monotonic() - start, 11.0);
    // The journal counts refused requests too: 12 answered and 2 refused make 14.
    EXPECT_EQ(discord.journal().count("GET", "/guilds/{guild_id}/roles"), 14u);  // two 429s on the way
}
