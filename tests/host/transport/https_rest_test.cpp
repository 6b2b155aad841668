// The HTTPS REST transport over loopback sockets with TLS verified: what goes on the wire, the
// kept-alive connections, certificates, time-outs, and a refused token.
#include "tests/support/wire_rest_fixture.hpp"

#include "emulator/images.hpp"
#include "host/bot.hpp"
#include "host/errors.hpp"
#include "host/models.hpp"
#include "host/http.hpp"
#include "host/rest_client.hpp"
#include "host/spawn.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include <chrono>
#include <set>

using namespace std::chrono_literals;
using namespace wire_test;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends REST requests through the real HTTPS client to a local TLS front and checks the same
// exchange from several sides. The front records the headers, targets and connections that
// arrived, the emulator behind it journals how it understood each request, and the client reports
// its own pool and token state. The front's request and connection counts only add up over a test,
// so "nothing was sent" is shown by taking the count before and comparing it after. Client, front
// and emulator share one event loop, so nothing moves unless a test runs that loop. Fixture tests
// measure waits on its virtual clock; the last part of the pool's behaviour is repeated on a real
// one.
TEST_F(WireRestTest, RequestsReachTheEmulatorAsTheBotOverOneKeptAliveConnection) {
    auto rest = client();
    const double start = now();
    auto me = send(*rest, request("GET", "/users/@me"));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(json::parse(me.body)["id"], sid(bot));

    auto posted = send(*rest, request("POST", "/channels/" + sid(g.text) + "/messages", json{{"content", "over the wire"}}));
    EXPECT_EQ(posted.status, 200);
    EXPECT_EQ(discord.messages(g.text)[0]["content"], "over the wire");

    // An API error comes back from the transport as an ordinary answer with its status and body.
    // Turning a status into an exception is left to the RestClient layer above.
    auto missing = send(*rest, request("GET", "/channels/1"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json::parse(missing.body)["code"], 10003);

    // Three requests, one connection, and no virtual time spent on the sockets.
    EXPECT_EQ(front.connections(), 1u);
    // Counted at both ends, so a connection the client opened and then gave up would show as a
    // difference.
    EXPECT_EQ(rest->connections_opened(), 1u);
    EXPECT_EQ(now(), start);
    auto journal = discord.journal().entries();
    ASSERT_EQ(journal.size(), 3u);
    for (const auto& e : journal) {
        EXPECT_TRUE(e.from_bot);
        EXPECT_EQ(e.account, bot);
    }

    auto wire = front.received();
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_EQ(wire[0].target, "/api/v10/users/@me");
    // The options hold the bare token; the "Bot " scheme in front of it is the transport's doing.
    EXPECT_EQ(wire[0].headers["authorization"], "Bot " + discord.token(bot));
    EXPECT_EQ(wire[0].headers["user-agent"], "DiscordBot (dovaraze, 1.0)");
    EXPECT_EQ(wire[0].headers.count("content-type"), 0u);
    EXPECT_EQ(wire[1].headers["content-type"], "application/json");
    // The length is that of the compact JSON in bytes: {"content":"over the wire"} makes 27.
    EXPECT_EQ(wire[1].headers["content-length"], std::to_string(json{{"content", "over the wire"}}.dump().size()));
}

// Nothing above the seam knows which transport it has: a bot logs in, bans and creates a channel
// over the wire as it would in process.
TEST_F(WireRestTest, ABotActsThroughTheWireAsInProcess) {
    auto rest = client();
    // Only the REST half crosses sockets here; the bot's gateway is the one the emulator hands out
    // in process.
    auto connection = discord.connect(bot);
    host::Bot warden(loop, *rest, *connection.gateway);
    loop.run_task(warden.login());
    ASSERT_TRUE(warden.user());
    EXPECT_EQ(warden.user()->id, bot);
    warden.connect();
    // The result is not asserted: if the bot is not ready after 10 s, the guild lookup below is
    // what fails.
    loop.run_until([&] { return warden.is_ready(); }, 10s);
    auto guild = warden.get_guild(g.guild);
    ASSERT_TRUE(guild);
    loop.run_task(guild->ban(g.member, {.reason = "raid"}));
    auto channel = loop.run_task(guild->create_text_channel({.name = "over-the-wire"}));
    EXPECT_EQ(discord.bans(g.guild)[0]["reason"], "raid");
    EXPECT_EQ(discord.channel(channel->id)["name"], "over-the-wire");
    // The loop is not run again after the create call, so the bot must already hold the new
    // channel when that call returns.
    EXPECT_EQ(warden.get_channel(channel->id), channel);
    warden.close();
}

TEST_F(WireRestTest, ReasonIsPercentEncodedOnTheWireAndReadBackWhole) {
    auto rest = client();
    const std::string reason = "Nuke stopped: 100% sure\r\nX-Injected: yes · ünïcode";
    auto answer = send(*rest, request("DELETE", "/channels/" + sid(g.voice), std::nullopt, reason));
    ASSERT_EQ(answer.status, 200) << answer.body;

    auto wire = front.received().back();
    // Had the line break gone out raw, the text after it would have been parsed as a header of its
    // own.
    EXPECT_EQ(wire.headers.count("x-injected"), 0u);
    const std::string& sent = wire.headers["x-audit-log-reason"];
    EXPECT_EQ(sent.find_first_of(" \r\n:"), std::string::npos) << sent;
    // rfind with position 0 compares only the start of the string. The percent sign is itself
    // escaped, so "100%" becomes "100%25", and a non-ASCII character is escaped one UTF-8 byte at
    // a time: the middle dot gives %C2%B7.
    EXPECT_EQ(sent.rfind("Nuke%20stopped%3A%20100%25%20sure%0D%0AX-Injected%3A%20yes%20%C2%B7%20%C3%BCn", 0), 0u) << sent;
    EXPECT_EQ(discord.journal().entries().back().reason, reason);
    EXPECT_EQ(discord.audit_log(g.guild)[0]["reason"], reason);
}

TEST_F(WireRestTest, PathsAndQueriesTravelAsPlainText) {
    auto rest = client();
    // Bytes that would end the path or begin a query travel escaped and come back as sent.
    const std::string odd = "/invites/a?b=c#d%2F e";
    // The 404 only says that no such route exists; the journal carries the proof. The "?" must not
    // have started a query, and the literal "%2F" must come back as those three characters, not as
    // a slash, which needs its percent sign escaped too.
    EXPECT_EQ(send(*rest, request("GET", odd)).status, 404);
    EXPECT_EQ(discord.journal().entries().back().path, odd);
    EXPECT_TRUE(discord.journal().entries().back().query.empty());

    RestRequest audit = request("GET", "/guilds/" + sid(g.guild) + "/audit-logs");
    // The last value holds both separators of a query string. Left unescaped, "a&b=c d" would
    // arrive as two parameters instead of one.
    audit.query = {{"limit", "1"}, {"user_id", sid(g.owner)}, {"odd", "a&b=c d"}};
    EXPECT_EQ(send(*rest, audit).status, 200);
    EXPECT_EQ(discord.journal().entries().back().query, audit.query);

    // A segment that moves through the path is refused before anything is sent.
    const auto sent = front.requests();
    // One case each for a parent segment, a current-directory segment and a path without its
    // leading slash.
    for (std::string path : {"/channels/../guilds/1", "/guilds/1/./roles", "guilds/1"}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(send(*rest, request("GET", path)), std::invalid_argument);
    }
    EXPECT_THROW(send(*rest, request("OPTIONS", "/users/@me")), std::invalid_argument);
    EXPECT_EQ(front.requests(), sent);
}

TEST_F(WireRestTest, StickerUploadTravelsAsMultipartFormData) {
    auto rest = client();
    host::RestClient api(*rest, loop.clock());
    host::MultipartForm form;
    // The line break and quotes in the description belong to the field's value and must not
    // disturb the framing of the parts around it.
    form.fields = {{"name", "wave"}, {"description", "a \"quoted\"\r\nline"}, {"tags", "wave"}};
    const std::string png = emulator::tiny_png(90);
    // The file name travels inside a quoted header parameter, where a raw quote would end the name
    // and a raw line break would end the header.
    form.files.push_back(host::FormFile{"file", "wa\"ve\r\n.png", "image/png", png});
    json sticker = json::parse(loop.run_task(api.post_form("/guilds/" + sid(g.guild) + "/stickers", form, "art")));
    EXPECT_EQ(sticker["name"], "wave");
    EXPECT_EQ(discord.stickers(g.guild).size(), 1u);

    const auto& entry = discord.journal().entries().back();
    ASSERT_TRUE(entry.form);
    EXPECT_EQ(entry.form->fields, form.fields);
    ASSERT_EQ(entry.form->files.size(), 1u);
    EXPECT_EQ(entry.form->files[0].filename, "wa\"ve\r\n.png");
    EXPECT_EQ(entry.form->files[0].content_type, "image/png");
    // Compared as a plain bool, so a mismatch does not print the image's bytes.
    EXPECT_TRUE(entry.form->files[0].bytes == png);
    EXPECT_EQ(entry.reason, "art");
    // Only the prefix is compared, which leaves the choice of boundary to the client.
    EXPECT_EQ(front.received().back().headers["content-type"].rfind("multipart/form-data; boundary=", 0), 0u);
}

TEST_F(WireRestTest, PoolGrowsUnderConcurrencyUpToItsLimitAndClosesIdleConnections) {
    auto o = options();
    // With eight requests at once and room for three connections, five have to wait until a
    // connection is free again.
    o.max_connections = 3;
    auto rest = client(o);
    std::vector<RestRequest> burst;
    for (int i = 0; i < 8; ++i) burst.push_back(request("GET", "/guilds/" + sid(g.guild) + "/channels"));
    for (const auto& answer : send_all(*rest, burst)) EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(front.connections(), 3u);
    EXPECT_EQ(rest->connections_open(), 3u);

    // One at a time, the most recently used connection carries them all.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(send(*rest, request("GET", "/users/@me")).status, 200);
    EXPECT_EQ(front.connections(), 3u);
    std::set<std::size_t> carriers;
    auto wire = front.received();
    // The log holds 8 burst requests and then 4 single ones, so these are entries 8 to 11.
    for (std::size_t i = wire.size() - 4; i < wire.size(); ++i) carriers.insert(wire[i].connection);
    EXPECT_EQ(carriers.size(), 1u);

    // Unused for the idle time-out, they are closed; the next request opens a fresh one.
    loop.run_for(o.idle_timeout + 1s);
    EXPECT_EQ(rest->connections_open(), 0u);
    EXPECT_EQ(front.open_connections(), 0u);
    EXPECT_EQ(send(*rest, request("GET", "/users/@me")).status, 200);
    // This counts connections ever accepted, the three closed ones included: 3 + 1 = 4.
    EXPECT_EQ(front.connections(), 4u);
}

TEST_F(WireRestTest, ConnectionTheServerClosedWhileIdleIsNotUsed) {
    auto rest = client();
    EXPECT_EQ(send(*rest, request("GET", "/users/@me")).status, 200);
    front.close_idle_connections();
    // Lets the client notice the close before it picks a connection for the next request.
    loop.run_until_idle();
    // Not sent on the dead connection and failed: sent once, on a new one.
    EXPECT_EQ(send(*rest, request("POST", "/channels/" + sid(g.text) + "/messages", json{{"content", "once"}})).status, 200);
    EXPECT_EQ(front.connections(), 2u);
    // The GET and one POST. A POST that was sent twice would show here and as a second message
    // below.
    EXPECT_EQ(front.requests(), 2u);
    EXPECT_EQ(discord.messages(g.text).size(), 1u);
}

TEST_F(WireRestTest, ServerCertificateMustBeTrusted) {
    // This client trusts a freshly made certificate that is not the one the front presents.
    auto elsewhere = options();
    elsewhere.trusted_certificate_pem = emulator::wire::make_test_certificate().certificate_pem;
    auto system_store = options();
    system_store.trusted_certificate_pem.reset();
    for (auto* o : {&elsewhere, &system_store}) {
        auto rest = client(*o);
        auto message = failure(*rest, request("GET", "/users/@me"));
        EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
    }
    EXPECT_EQ(front.requests(), 0u);

    // Trusted, but made for another host than the one connected to.
    const auto other_host = emulator::wire::make_test_certificate("DNS:other.example");
    emulator::wire::RestFront named_elsewhere{discord, loop.executor(), other_host};
    named_elsewhere.start();
    auto o = options();
    o.api_base = named_elsewhere.api_base();
    // The certificate itself is trusted here, so the host name is the one thing left for
    // verification to reject.
    o.trusted_certificate_pem = other_host.certificate_pem;
    auto message = failure(*client(o), request("GET", "/users/@me"));
    EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
    EXPECT_EQ(named_elsewhere.requests(), 0u);

    auto broken = options();
    // An unreadable certificate fails when the client is built, not at its first request.
    broken.trusted_certificate_pem = "-----BEGIN CERTIFICATE-----\nnot one\n-----END CERTIFICATE-----\n";
    EXPECT_THROW(client(broken), std::invalid_argument);
}

TEST_F(WireRestTest, BadSettingsAreRefusedWithoutQuotingTheToken) {
    struct Case {
        const char* what;
        std::string token;
        std::string api_base;
    };
    const std::string token = discord.token(bot);
    for (const Case& c : {Case{"empty token", "", front.api_base()},
                          Case{"token with a line break", "Zq9secret\r\nX-Evil: 1", front.api_base()},
                          Case{"token with a space", "Zq9secret more", front.api_base()},
                          Case{"plain http", "Zq9secret", "http://127.0.0.1:1/api/v10"},
                          Case{"not a URL", "Zq9secret", "discord.com/api/v10"}}) {
        SCOPED_TRACE(c.what);
        auto o = options();
        o.token = c.token;
        o.api_base = c.api_base;
        try {
            client(o);
            // This records a failure without throwing, so the handler below does not swallow it
            // and the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            // The non-empty tokens all begin with these three letters, so even a shortened
            // quotation of one is caught.
            EXPECT_EQ(std::string(e.what()).find("Zq9"), std::string::npos) << e.what();
        }
    }
}

// A TLS server that completes the handshake (or not) and never answers.
host::Async<void> stall(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<asio::ssl::context> context,
                        bool handshake) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *context);
    boost::system::error_code ec;
    if (handshake) co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    char sink[512];
    // Reads raw bytes below the TLS layer and drops them, which keeps the connection open without
    // a reply. The loop ends when the client closes, as that sets ec; a failed handshake sets it
    // too and skips the loop.
    while (!ec)
        co_await stream.next_layer().async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

TEST_F(WireRestTest, ConnectTlsAndReadTimeOutsRunOnTheHostClock) {
    enum class Server { full, silent, answerless };
    struct Case {
        const char* what;
        Server server;
        const char* phase;
        double after;
    };
    for (const Case& c : {Case{"a listener whose queue is full", Server::full, "GET /users/@me: connect: timed out", 5},
                          Case{"silent before the handshake", Server::silent, "GET /users/@me: TLS handshake: timed out", 7},
                          Case{"silent after the handshake", Server::answerless, "GET /users/@me: timed out", 11}}) {
        SCOPED_TRACE(c.what);
        auto acceptor = std::make_shared<tcp::acceptor>(loop.executor());
        const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
        acceptor->open(local.protocol());
        acceptor->bind(local);
        // With no backlog, one connection nobody accepts fills the queue: the next one's
        // handshake is dropped and its connect hangs.
        acceptor->listen(c.server == Server::full ? 0 : asio::socket_base::max_listen_connections);
        tcp::socket filler(loop.executor());
        if (c.server == Server::full) {
            // The kernel completes this connect without an accept, and filler has to stay alive to
            // keep its place in the queue.
            filler.connect(acceptor->local_endpoint());
        } else {
            auto context = std::make_shared<asio::ssl::context>(emulator::wire::server_context(certificate));
            // The coroutine shares ownership of the acceptor and the context, since it can outlast
            // this block. The empty handler drops whatever exception ends it.
            asio::co_spawn(loop.executor(), stall(acceptor, context, c.server == Server::answerless),
                           [](std::exception_ptr) {});
        }
        auto o = options();
        o.api_base = "https://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()) + "/api/v10";
        // Three different limits, so the time elapsed tells which one fired. Earlier phases take
        // no virtual time: a stalled handshake fails at 7, not at 5 + 7 = 12.
        o.connect_timeout = 5s;
        o.tls_timeout = 7s;
        o.read_timeout = 11s;
        auto rest = client(o);
        const double start = now();
        const auto real_start = std::chrono::steady_clock::now();
        auto message = failure(*rest, request("GET", "/users/@me"));
        EXPECT_EQ(message, c.phase);
        EXPECT_DOUBLE_EQ(now() - start, c.after);
        // Up to 11 virtual seconds must pass without being waited for in real time.
        EXPECT_LT(std::chrono::steady_clock::now() - real_start, 3s);
        // A connection that timed out is dropped rather than put back in the pool.
        EXPECT_EQ(rest->connections_open(), 0u);
        acceptor->close();
    }
}

// The same transport on a real clock: the waits are real, the connections the same.
TEST(WireRestRealClock, ConcurrentRequestsShareAFewKeptAliveConnections) {
    host::EventLoop loop(host::EventLoop::Mode::real);
    emulator::Discord discord(loop.clock(), loop.executor());
    auto certificate = emulator::wire::make_test_certificate();
    emulator::wire::RestFront front(discord, loop.executor(), certificate);
    front.start();
    Snowflake bot = discord.create_bot("Warden");
    auto g = discord.standard_guild(bot);
    HttpsRestOptions o;
    o.token = discord.token(bot);
    o.api_base = front.api_base();
    o.trusted_certificate_pem = certificate.certificate_pem;
    o.max_connections = 4;
    HttpsRest rest(loop.clock(), o);
    host::RestClient api(rest, loop.clock());
    // These coroutine lambdas take everything as parameters, which live in the coroutine's frame.
    // Captures would live in the lambda object, and the inner one is a temporary that is gone
    // before its task finishes.
    auto burst = [](host::RestClient& api, std::string path) -> host::Async<std::size_t> {
        std::vector<host::TaskHandle> tasks;
        auto count = std::make_shared<std::size_t>(0);
        for (int i = 0; i < 20; ++i)
            tasks.push_back(host::spawn(co_await boost::asio::this_coro::executor,
                                        [](host::RestClient& api, std::string path, std::shared_ptr<std::size_t> count)
                                            -> host::Async<void> {
                                            // If this throws, the increment is skipped, so a total
                                            // of 20 means that each request succeeded.
                                            co_await api.get(path);
                                            ++*count;
                                        }(api, path, count),
                                        "get"));
        // Each turn posts back to the executor to let the requests run. Looping without that
        // suspension would block the loop they need.
        for (auto& t : tasks)
            while (!t.done()) co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_return *count;
    };
    EXPECT_EQ(loop.run_task(burst(api, "/guilds/" + sid(g.guild) + "/channels"), 10s), 20u);
    EXPECT_EQ(discord.journal().entries().size(), 20u);
    EXPECT_LE(front.connections(), 4u);
    // Equal counts mean that no connection was closed and replaced during the burst.
    EXPECT_EQ(rest.connections_open(), front.connections());
}

TEST_F(WireRestTest, ARefusedTokenStopsEveryFurtherRequest) {
    auto rest = client();
    host::RestClient api(*rest, loop.clock());
    const std::string old_token = discord.token(bot);

    // A webhook's own bad token is that webhook's trouble, not the bot's.
    Snowflake hook = discord.create_webhook(g.text, g.admin, "relay");
    auto bad_hook = send(*rest, request("POST", "/webhooks/" + sid(hook) + "/not-its-token", json{{"content", "x"}}));
    EXPECT_EQ(bad_hook.status, 401);
    EXPECT_FALSE(rest->token_refused());

    // The client keeps the token it was built with, so from here on it sends one that is no longer
    // valid.
    const std::string new_token = discord.reset_token(bot);
    try {
        loop.run_task(api.get("/users/@me"));
        ADD_FAILURE() << "no error";
    } catch (const host::HTTPException& e) {
        EXPECT_EQ(e.status(), 401);
    }
    EXPECT_TRUE(rest->token_refused());
    const auto sent = front.requests();
    for (int i = 0; i < 3; ++i) {
        // The client makes up this 401 itself: its body says the request was not sent, and the
        // front's count stays where it was.
        auto answer = send(*rest, request("GET", "/guilds/" + sid(g.guild)));
        EXPECT_EQ(answer.status, 401);
        EXPECT_NE(answer.body.find("not sent"), std::string::npos) << answer.body;
    }
    EXPECT_EQ(front.requests(), sent);
    // One error for the refusal itself; the three requests held back afterwards add none.
    EXPECT_EQ(log->count(testing_support::Level::err), 1u);
    EXPECT_TRUE(log->contains("Discord refused the bot's token"));
    for (const auto& text : log->texts()) {
        EXPECT_EQ(text.find(old_token), std::string::npos) << text;
        EXPECT_EQ(text.find(new_token), std::string::npos) << text;
    }
}

TEST_F(WireRestTest, RestClientRetryRuleHoldsOverTheWire) {
    auto rest = client();
    host::RestClient api(*rest, loop.clock());
    const std::string roles = "/guilds/" + sid(g.guild) + "/roles";
    // A 502 at the edge and a dropped connection: a GET is sent again after the back-off.
    front.answer_at_edge({.method = "GET", .path = roles, .status = 502});
    // Set for the same route as the edge answer. The 502 is given before the emulator sees the
    // request, so the first try meets the 502, the second this drop, and the third succeeds.
    discord.add_fault({.method = "GET", .path = roles, .status = 0, .times = 1});
    const double start = now();
    EXPECT_TRUE(json::parse(loop.run_task(api.get(roles))).is_array());
    // A back-off of 0.5 s after the first failure and 1 s after the second.
    EXPECT_DOUBLE_EQ(now() - start, 0.5 + 1.0);
    EXPECT_EQ(discord.journal().count("GET", roles), 2u);  // the drop and the success; the edge answer never reached it

    // A POST Discord may have carried out is not sent again.
    front.answer_at_edge({.method = "POST", .path = roles, .status = 500});
    EXPECT_THROW(loop.run_task(api.post(roles, json{{"name", "once"}})), host::DiscordServerError);
    // Three tries of the GET and a single POST.
    EXPECT_EQ(front.requests(), 4u);
}

}  // namespace
