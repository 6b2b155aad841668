// The emulator's REST front: Discord's answers on the wire (error bodies, rate-limit headers),
// the bot a token names, edge answers, and multipart bodies read back.
#include "tests/support/wire_rest_fixture.hpp"

#include "emulator/rate_limits.hpp"
#include "emulator/wire/form_data.hpp"
#include "host/http.hpp"

#include <chrono>

using namespace std::chrono_literals;
using namespace wire_test;

namespace {

std::string header(const RestResponse& r, const std::string& name) {
    auto it = r.headers.find(name);
    return it == r.headers.end() ? "<none>" : it->second;
}

TEST_F(WireRestTest, EachTokenActsAsItsBotAndOthersAreAnsweredAsDiscordDoes) {
    Snowflake second = discord.create_bot("Second");
    // Two clients that differ only in their token each ask who they are; the ids show that the
    // token alone picks the bot.
    auto as_second = options();
    as_second.token = discord.token(second);
    EXPECT_EQ(json::parse(send(*client(as_second), request("GET", "/users/@me")).body)["id"], sid(second));
    EXPECT_EQ(json::parse(send(*client(), request("GET", "/users/@me")).body)["id"], sid(bot));

    struct Case {
        const char* what;
        std::string token;
        std::string api_base;
        RestRequest sent;
        int status;
        json body;
    };
    RestRequest bad_json = request("POST", "/channels/" + sid(g.text) + "/messages");
    // Replaces the body with an object cut off after its key, so it cannot be parsed.
    bad_json.body = "{\"content\": ";
    // The API base ends in "v10"; dropping those three characters and adding "v9" changes the
    // version and nothing else.
    const std::string version9 = front.api_base().substr(0, front.api_base().size() - 3) + "v9";
    // Each case spoils one thing, the token, the version or the body, and keeps the other two
    // valid. The whole JSON body is compared, so an extra field would fail too.
    for (const Case& c : {
             Case{"a token no bot holds", "MTIz.made.up", front.api_base(), request("GET", "/users/@me"), 401,
                  {{"message", "401: Unauthorized"}, {"code", 0}}},
             Case{"another API version", discord.token(bot), version9, request("GET", "/users/@me"), 404,
                  {{"message", "404: Not Found"}, {"code", 0}}},
             Case{"a body that is not JSON", discord.token(bot), front.api_base(), bad_json, 400,
                  {{"message", "The request body contains invalid JSON."}, {"code", 50109}}},
         }) {
        SCOPED_TRACE(c.what);
        auto o = options();
        o.token = c.token;
        o.api_base = c.api_base;
        auto answer = send(*client(o), c.sent);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(json::parse(answer.body), c.body);
        EXPECT_EQ(header(answer, "Content-Type"), "application/json");
    }
    // The three refused requests leave no entry, which shows that they were turned away before the
    // emulator handled them.
    EXPECT_EQ(discord.journal().entries().size(), 2u);  // only the two /users/@me of known bots
}

TEST_F(WireRestTest, AnswersCarryTheEmulatorsRateLimitHeaders) {
    // With 5 requests in 5 seconds, the first answer leaves 4 and reports the full window, written
    // with three decimals.
    discord.rate_limits() = emulator::RateLimits::discord_defaults();
    auto rest = client();
    auto answer = send(*rest, request("GET", "/guilds/" + sid(g.guild) + "/roles"));
    EXPECT_EQ(header(answer, "X-RateLimit-Limit"), "5");
    EXPECT_EQ(header(answer, "X-RateLimit-Remaining"), "4");
    EXPECT_EQ(header(answer, "X-RateLimit-Reset-After"), "5.000");
    EXPECT_NE(header(answer, "X-RateLimit-Bucket"), "<none>");
}

TEST_F(WireRestTest, EdgeAnswersComeBeforeTheEmulator) {
    auto o = options();
    auto rest = client(o);
    const std::string roles = "/guilds/" + sid(g.guild) + "/roles";
    // Sets up one answer that the front gives by itself. The path is a route pattern, and it
    // matches the request for this guild's roles.
    front.answer_at_edge({.path = "/guilds/{guild_id}/roles", .retry_after = 2.5, .global = true, .scope = "global",
                          .bucket = "cafe", .limit = 7});
    auto limited = send(*rest, request("GET", roles));
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(json::parse(limited.body),
              (json{{"message", "You are being rate limited."}, {"retry_after", 2.5}, {"global", true}, {"code", 0}}));
    // Retry-After is in whole seconds and rounded up, so 2.5 becomes 3, while the body and
    // Reset-After keep the fraction.
    EXPECT_EQ(header(limited, "Retry-After"), "3");
    EXPECT_EQ(header(limited, "X-RateLimit-Global"), "true");
    EXPECT_EQ(header(limited, "X-RateLimit-Scope"), "global");
    EXPECT_EQ(header(limited, "X-RateLimit-Limit"), "7");
    EXPECT_EQ(header(limited, "X-RateLimit-Remaining"), "0");
    EXPECT_EQ(header(limited, "X-RateLimit-Reset-After"), "2.500");
    EXPECT_EQ(header(limited, "X-RateLimit-Bucket"), "cafe");

    // Moves past the 2.5 seconds that the refusal announced.
    loop.run_for(3s);
    // Without a path this matches the roles request as well. It is good for two answers, so the
    // third request gets through to the emulator with 200.
    front.answer_at_edge({.method = "GET", .status = 503, .times = 2});
    for (int i = 0; i < 2; ++i) {
        auto failed = send(*rest, request("GET", roles));
        EXPECT_EQ(failed.status, 503);
        EXPECT_EQ(json::parse(failed.body), (json{{"message", "503: Service Unavailable"}, {"code", 0}}));
    }
    EXPECT_EQ(send(*rest, request("GET", roles)).status, 200);

    // Status 0 stands for no answer at all, which the client reports as an exception and not as a
    // response.
    front.answer_at_edge({.status = 0});
    EXPECT_THROW(send(*rest, request("GET", roles)), host::HttpError);
    // Of the five requests only the one answered 200 was journalled; the 429, the two 503s and the
    // failed one never reached the emulator.
    EXPECT_EQ(discord.journal().count("GET", roles), 1u);
    // A status that the edge does not offer is rejected when the rule is set, not when a request
    // arrives.
    EXPECT_THROW(front.answer_at_edge({.status = 404}), std::invalid_argument);
}

// Every answer of Discord's API carries "Via: 1.1 google", its 429s included; the page the edge
// in front of it gives a banned address carries none, nor any of Discord's headers.
TEST_F(WireRestTest, DiscordsAnswersCarryViaAndTheEdgesBanPageDoesNot) {
    const std::string roles = "/guilds/" + sid(g.guild) + "/roles";
    auto rest = client();
    auto stranger = options();
    stranger.token = "MTIz.made.up";
    // Used up by the bot's own /users/@me request, so the stranger's later one is judged by its
    // token and gets 401.
    front.answer_at_edge({.path = "/users/@me", .retry_after = 2.5});
    std::vector<int> statuses;
    // A braced list is evaluated from left to right, so the requests go out in the order written
    // and the statuses can be compared as a sequence.
    for (const auto& answer : {send(*rest, request("GET", roles)), send(*rest, request("GET", "/channels/1")),
                               send(*rest, request("GET", "/users/@me")),
                               send(*client(stranger), request("GET", "/users/@me"))}) {
        statuses.push_back(answer.status);
        EXPECT_EQ(header(answer, "Via"), "1.1 google") << answer.status;
    }
    EXPECT_EQ(statuses, (std::vector<int>{200, 404, 429, 401}));
    loop.run_for(10s);

    // Covers a ban page that names a wait, where 2.5 is rounded up to 3, and one that names none,
    // where the header is left out.
    for (double retry_after : {2.5, 0.0}) {
        SCOPED_TRACE(retry_after);
        front.answer_at_edge({.path = roles, .retry_after = retry_after, .address_banned = true});
        auto banned = send(*rest, request("GET", roles));
        EXPECT_EQ(banned.status, 429);
        EXPECT_EQ(header(banned, "Via"), "<none>");
        EXPECT_EQ(header(banned, "Content-Type"), "text/html; charset=UTF-8");
        EXPECT_EQ(header(banned, "Retry-After"), retry_after > 0 ? "3" : "<none>");
        EXPECT_EQ(header(banned, "X-RateLimit-Scope"), "<none>");
        // A search with rfind from position 0 matches only at the very start, so this asks whether
        // the page begins with the doctype.
        EXPECT_EQ(banned.body.rfind("<!DOCTYPE html>", 0), 0u);
        loop.run_for(70s);
    }
    // Only the first roles request counts; both ban pages were served without the emulator seeing
    // a request.
    EXPECT_EQ(discord.journal().count("GET", roles), 1u);
}

// On the wire as in process: a message sent twice with the same enforced nonce is one message,
// the second answer the first; another bot's send with that nonce is its own.
TEST_F(WireRestTest, AnEnforcedNonceRepeatedOnTheWirePostsOnce) {
    const std::string posts = "/channels/" + sid(g.text) + "/messages";
    // All three sends use this same body, so what differs between them is only the bot that sends
    // it.
    const json body = {{"content", "attack"}, {"nonce", "dr-0123456789abcdef0123"}, {"enforce_nonce", true}};
    auto rest = client();
    const json first = json::parse(send(*rest, request("POST", posts, body)).body);
    const json again = json::parse(send(*rest, request("POST", posts, body)).body);
    // The same id means that the second answer describes the message already posted, not a new
    // one.
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["nonce"], body["nonce"]);
    const Snowflake second = discord.create_bot("Second");
    // The second bot has to be in the guild before it can post to its channel.
    discord.add_member(g.guild, second);
    auto as_second = options();
    as_second.token = discord.token(second);
    const auto theirs = send(*client(as_second), request("POST", posts, body));
    ASSERT_EQ(theirs.status, 200) << theirs.body;
    EXPECT_NE(json::parse(theirs.body)["id"], first["id"]);
    // Three sends leave two messages: one for the first bot's repeated nonce and one for the
    // second bot.
    EXPECT_EQ(discord.messages(g.text).size(), 2u);
}

TEST(FormData, PartsReadBackAndMalformedBodiesAreRefused) {
    // The boundary is quoted here while the body uses it bare, so the reader has to strip the
    // quotes.
    const std::string type = "multipart/form-data; boundary=\"xyz\"";
    // Puts the harder but valid forms into one body: text before the first delimiter, a header
    // name in lower case, a percent-encoded file name, and file bytes that contain a line "--x",
    // which only begins like the delimiter.
    const std::string good =
        "preamble\r\n--xyz\r\nContent-Disposition: form-data; name=\"payload_json\"\r\nContent-Type: application/json\r\n\r\n"
        "{\"a\":1}\r\n--xyz\r\ncontent-disposition: form-data; name=\"files[0]\"; filename=\"a%22b%0D%0A.png\"\r\n"
        "Content-Type: image/png\r\n\r\n\x89PNG\r\n--x\r\n\r\n--xyz--\r\n";
    auto form = emulator::wire::read_form_data(type, good);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->field("payload_json"), "{\"a\":1}");
    ASSERT_EQ(form->files.size(), 1u);
    EXPECT_EQ(form->files[0].name, "files[0]");
    // %22 is read back as a quote and %0D%0A as a line break.
    EXPECT_EQ(form->files[0].filename, "a\"b\r\n.png");
    EXPECT_EQ(form->files[0].content_type, "image/png");
    // The file's bytes are followed by two line breaks: the first is content, the second belongs
    // to the closing delimiter and is not returned. The "--x" line stays in the data because it is
    // not the whole boundary.
    EXPECT_EQ(form->files[0].bytes, "\x89PNG\r\n--x\r\n");

    struct Case {
        const char* what;
        std::string type;
        std::string body;
    };
    // Each body breaks a single rule. The last one shows that a delimiter counts only at the start
    // of a line: after "x" it is plain text, so no part is ever opened.
    for (const Case& c : {
             Case{"no boundary", "multipart/form-data", "--xyz--\r\n"},
             Case{"not a form", "application/json; boundary=xyz", "--xyz--\r\n"},
             Case{"no delimiter", type, "just text"},
             Case{"no closing delimiter", type, "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"},
             Case{"a part without a name", type, "--xyz\r\nContent-Disposition: form-data\r\n\r\nv\r\n--xyz--"},
             Case{"a part without a blank line", type, "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n--xyz--"},
             Case{"an unterminated quote", type, "--xyz\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--xyz--"},
             Case{"a delimiter glued to text", type, "x--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--xyz--"},
         }) {
        SCOPED_TRACE(c.what);
        // A malformed body gives an empty result rather than an exception or a partly filled form.
        EXPECT_FALSE(emulator::wire::read_form_data(c.type, c.body));
    }
}

}  // namespace
