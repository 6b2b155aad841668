/*
 * Runs a TLS WebSocket server on two loopback ports and connects its clients to the emulator's
 * gateway sessions. An accept loop per port starts a coroutine for each connection, which does the
 * handshakes, sends op 10 and passes each message it reads to the state's opcode switch. Identify
 * and Resume attach a kept session to the connection; from then on the session numbers and stores
 * what the emulator delivers, then queues it. Everything outgoing goes through one queue per
 * connection, drained by a single writer coroutine. The coroutines share ownership of the front's
 * state and look at its alive flag after waiting, so they can finish after the front is destroyed.
 */
#include "emulator/wire/gateway_front.hpp"

#include "emulator/discord.hpp"
#include "emulator/loopback.hpp"
#include "host/spawn.hpp"
#include "host/socket_deadline.hpp"
#include "host/transport/loopback_time.hpp"
#include "host/transport/zlib_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include <charconv>
#include <deque>
#include <limits>
#include <map>
#include <optional>

namespace emulator::wire {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The gateway's own close codes.
constexpr int close_unknown_opcode = 4001;
constexpr int close_decode_error = 4002;
constexpr int close_not_authenticated = 4003;
constexpr int close_authentication_failed = 4004;
constexpr int close_already_authenticated = 4005;
constexpr int close_invalid_seq = 4007;
constexpr int close_invalid_api_version = 4012;
constexpr int close_invalid_shard = 4010;
constexpr int close_invalid_intents = 4013;

// Caps an incoming message at 1 MiB. A larger one makes the read fail, which ends the connection.
constexpr std::size_t largest_gateway_command = 1u << 20;
// Real time socket work may hold virtual time still (see host/transport/loopback_time.hpp).
constexpr host::Duration gateway_grace{0.25};

using Text = std::shared_ptr<const std::string>;

// Builds a frame that is not a dispatch. Its "s" and "t" are null, so it uses up no sequence
// number and is not kept for a resume.
Text control_frame(int op, const json& d) {
    return std::make_shared<const std::string>(json{{"t", nullptr}, {"s", nullptr}, {"op", op}, {"d", d}}.dump());
}

// Splices `data` in as it stands, so it must already be serialized JSON, and `name` must need no
// escaping. Sequence 3, "RESUMED" and "{}" give {"t":"RESUMED","s":3,"op":0,"d":{}}.
Text dispatch_text(std::int64_t seq, const std::string& name, const std::string& data) {
    std::string text;
    // The fixed pieces take 25 characters, which leaves 15 of the 40 for the digits of the number.
    // A longer number only costs a reallocation.
    text.reserve(data.size() + name.size() + 40);
    text += R"({"t":")";
    text += name;
    text += R"(","s":)";
    text += std::to_string(seq);
    text += R"(,"op":0,"d":)";
    text += data;
    text += '}';
    return std::make_shared<const std::string>(std::move(text));
}

struct GatewayLink;

// A session as Discord keeps it: it outlives its connections, buffering what it was sent for a
// resume.
struct KeptSession final : host::GatewayReceiver {
    KeptSession(std::weak_ptr<GatewayFront::State> front, Snowflake bot, std::size_t replay_limit)
        : front(std::move(front)), bot(bot), replay_limit(replay_limit) {}
    // The emulator's session is shared and can outlive this object, so its pointer back here has
    // to be cleared.
    ~KeptSession() override { forget(); }

    void receive(const host::GatewayEvent& event) override { deliver(event.name, event.data); }
    void closed(const host::GatewayClose&) override {}

    // The next dispatch: numbered, kept for a resume, and written to the connection if one is attached.
    void deliver(const std::string& name, const std::string& data);
    // Nothing reaches the session any more.
    void forget() {
        // `gateway` is null until start() has returned in identify.
        if (gateway) gateway->receiver = nullptr;
    }

    // Weak because the state owns the sessions through its map; a strong pointer back would keep
    // both alive for good.
    std::weak_ptr<GatewayFront::State> front;
    Snowflake bot;
    std::size_t replay_limit;
    std::shared_ptr<Gateway::Session> gateway;
    // The number of the latest dispatch, 0 before the first. It goes on counting while no
    // connection is attached.
    std::int64_t seq = 0;
    // Oldest first, with consecutive numbers and at most `replay_limit` entries. Resume relies on
    // there being no gaps: it looks only at the front to tell whether a client can catch up.
    std::deque<std::pair<std::int64_t, Text>> replay;
    // Weak because the link holds the session strongly. Empty or expired means that dispatches are
    // only stored.
    std::weak_ptr<GatewayLink> attached;
};

// One entry of a connection's outbox. Closes and drops are queued like messages, so they take
// effect after what was queued before them. The writer looks at `drop` first, then `close_code`,
// and only then treats the entry as a message.
struct FrameOut {
    Text text;
    bool raw = false;       // binary as it is, never compressed
    bool dispatch = false;  // counts toward drop_after
    int close_code = 0;     // a close frame instead of a message
    std::string reason;
    bool drop = false;      // the socket closed without a close frame
};

struct GatewayLink {
    GatewayLink(tcp::socket socket, ssl::context& tls) : ws(std::move(socket), tls) {}

    tcp::socket& socket() { return beast::get_lowest_layer(ws); }

    websocket::stream<ssl::stream<tcp::socket>> ws;
    // Null when the client did not ask for compression. Each connection needs its own, since a
    // zlib stream carries its history from one message to the next.
    std::unique_ptr<host::transport::ZlibStreamDeflater> deflater;  // with zlib-stream
    std::shared_ptr<KeptSession> session;
    std::deque<FrameOut> outbox;
    // True from the moment a writer is spawned until it ends. It keeps the writers to one per
    // connection, because Beast allows only one write on a stream at a time.
    bool writing = false;
    bool done = false;  // closed or dropped: nothing more is written
    // Lets the read loop tell the client's answer to our close frame from a close the client
    // began, so that only the latter is recorded and can end the session.
    bool closed_by_us = false;
    bool stalled = false;  // nothing more is written, and nothing read is answered
};

}  // namespace

struct GatewayFront::State : std::enable_shared_from_this<GatewayFront::State> {
    State(Discord& discord, const TestCertificate& certificate, GatewayFrontOptions options)
        : discord(discord),
          clock(discord.clock()),
          options(options),
          tls(server_context(certificate)),
          acceptor(clock.executor()),
          resume_acceptor(clock.executor()) {}

    Discord& discord;
    host::Clock& clock;
    GatewayFrontOptions options;
    ssl::context tls;
    tcp::acceptor acceptor;
    tcp::acceptor resume_acceptor;
    std::uint16_t port = 0;
    std::uint16_t resume_port = 0;
    std::string previous_url, previous_resume_url;
    bool alive = true;
    Stats stats;
    bool withhold_acks = false;
    bool refuse_resumes = false;
    // Dispatches still to be written, counted over all connections together, before one is
    // dropped. Empty when no drop is pending.
    std::optional<std::size_t> drop_countdown;
    // This ownership keeps a session resumable while it has no connection.
    std::map<std::string, std::shared_ptr<KeptSession>> sessions;  // by session id
    std::vector<std::weak_ptr<GatewayLink>> connections;

    // Returns strong pointers in a separate list, so callers can send to or close the links
    // without depending on `connections`. Links already closed or dropped are left out; stalled
    // ones are included.
    std::vector<std::shared_ptr<GatewayLink>> open() {
        std::erase_if(connections, [](const auto& w) { return w.expired(); });
        std::vector<std::shared_ptr<GatewayLink>> out;
        for (auto& w : connections)
            if (auto c = w.lock(); c && !c->done) out.push_back(std::move(c));
        return out;
    }
    void send(const std::shared_ptr<GatewayLink>& c, FrameOut out);
    void send(const std::shared_ptr<GatewayLink>& c, Text text) {
        FrameOut out;
        out.text = std::move(text);
        send(c, std::move(out));
    }
    void close(const std::shared_ptr<GatewayLink>& c, int code, std::string reason) {
        FrameOut out;
        out.close_code = code;
        out.reason = std::move(reason);
        send(c, std::move(out));
    }
    // Takes the pointer by value because callers pass `c->session`, which is reset below. A
    // reference would turn null halfway through, and the session could be destroyed while still in
    // use.
    void forget(std::shared_ptr<KeptSession> session) {
        session->forget();
        if (session->gateway) sessions.erase(session->gateway->session_id);
        if (auto c = session->attached.lock(); c && c->session == session) c->session.reset();
        session->attached.reset();
    }

    void handle(const std::shared_ptr<GatewayLink>& c, std::string_view text);
    void identify(const std::shared_ptr<GatewayLink>& c, const json& d);
    void resume(const std::shared_ptr<GatewayLink>& c, const json& d);
};

namespace {

using GatewayFrontState = GatewayFront::State;

// Ends the connection without a close frame. `done` is set before anything else so that nothing is
// queued during the wait. The shutdown also ends the pending read in serve_gateway, which then
// detaches the session but leaves it in the map, ready for a resume.
host::Async<void> drop_link(std::shared_ptr<GatewayLink> c, host::Clock& clock) {
    c->done = true;
    boost::system::error_code ignored;
    c->socket().shutdown(tcp::socket::shutdown_both, ignored);
    host::RealIoGuard hold(clock, gateway_grace);
    co_await host::transport::until_delivered(clock, c->socket(), gateway_grace);
    c->socket().close(ignored);
}

// Drains the outbox in order, one frame at a time. The loop condition is tested again after each
// frame because the link may have been closed or stalled, or the front destroyed, during the
// write. Dispatches left unwritten can still be replayed from their session.
host::Async<void> write_frames(std::shared_ptr<GatewayFrontState> st, std::shared_ptr<GatewayLink> c) {
    while (!c->outbox.empty() && !c->done && !c->stalled && st->alive) {
        FrameOut out = std::move(c->outbox.front());
        c->outbox.pop_front();
        if (out.drop) {
            co_await drop_link(c, st->clock);
            break;
        }
        host::RealIoGuard hold(st->clock, gateway_grace);
        boost::system::error_code ec;
        if (out.close_code) {
            c->closed_by_us = true;
            // Set before the close handshake is awaited, so that messages sent meanwhile are
            // discarded and not queued behind the close frame.
            c->done = true;
            // A WebSocket control frame carries at most 125 bytes, two of them the code, which
            // leaves 123 for the reason. A reason of 200 bytes is cut to its first 123.
            websocket::close_reason frame(static_cast<websocket::close_code>(out.close_code),
                                          std::string_view(out.reason).substr(0, 123));
            co_await c->ws.async_close(frame, asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        // Compression happens here and not when a frame is queued, so the zlib stream advances in
        // the order the frames go out. Raw bytes skip the deflater and leave its state as it was.
        if (out.raw || c->deflater) {
            const std::string& bytes = out.raw ? *out.text : c->deflater->compress(*out.text);
            c->ws.binary(true);
            co_await c->ws.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        } else {
            c->ws.binary(false);
            co_await c->ws.async_write(asio::buffer(*out.text), asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) {
            c->done = true;
            break;
        }
        co_await host::transport::until_delivered(st->clock, c->socket(), gateway_grace);
        // Only dispatches written without an error count. After drop_after(2) the first takes the
        // countdown to 1 and the second to 0; the countdown is then cleared, so later dispatches
        // drop nothing, and the connection that wrote the second goes.
        if (out.dispatch && st->drop_countdown && --*st->drop_countdown == 0) {
            st->drop_countdown.reset();
            co_await drop_link(c, st->clock);
            break;
        }
    }
    c->writing = false;
}

// Numbers and stores the dispatch before looking for a connection, so one sent while the client is
// away is still there for its resume. The replay queue and the outbox share the same text.
void KeptSession::deliver(const std::string& name, const std::string& data) {
    Text text = dispatch_text(++seq, name, data);
    replay.emplace_back(seq, text);
    while (replay.size() > replay_limit) replay.pop_front();
    auto c = attached.lock();
    auto st = front.lock();
    if (!c || !st) return;
    FrameOut out;
    out.text = std::move(text);
    out.dispatch = true;
    st->send(c, std::move(out));
}

// A field of a client's payload, or none when absent or of another type.
std::optional<std::string> field_string(const json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Takes signed and unsigned JSON integers alike. A value written as 3.0 is a floating-point number
// and gives none.
std::optional<std::int64_t> field_integer(const json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

// A snowflake as gateway commands carry it: a string of digits or a number.
std::optional<Snowflake> snowflake_of(const json& v) {
    if (v.is_number_unsigned()) return v.get<Snowflake>();
    if (!v.is_string()) return std::nullopt;
    const auto& text = v.get_ref<const std::string&>();
    Snowflake id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole string has to be consumed: "123" gives 123, while "12a" stops at the letter and
    // gives none. Empty text and numbers too large for the type give none too.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return id;
}

// Request Guild Members as Discord reads it; none for a payload it cannot decode. A nonce that is
// not text is ignored, as Discord ignores an invalid one.
std::optional<host::MemberRequest> member_request(const json& d) {
    if (!d.is_object()) return std::nullopt;
    host::MemberRequest r;
    auto guild = d.find("guild_id");
    auto guild_id = guild == d.end() ? std::nullopt : snowflake_of(*guild);
    if (!guild_id || *guild_id == 0) return std::nullopt;
    r.guild_id = *guild_id;
    // Treats an explicit null like an absent field. The pointer it returns points into `d`.
    auto present = [&](const char* key) {
        auto it = d.find(key);
        return it != d.end() && !it->is_null() ? &*it : nullptr;
    };
    if (const json* query = present("query")) {
        if (!query->is_string()) return std::nullopt;
        r.query = query->get<std::string>();
    }
    if (const json* limit = present("limit")) {
        // Compared as 64 bits before it is narrowed, so 2147483648 is refused and does not wrap to
        // a negative int. A negative limit is not an unsigned number and is refused too.
        if (!limit->is_number_unsigned() || limit->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max()))
            return std::nullopt;
        r.limit = limit->get<int>();
    }
    if (const json* presences = present("presences")) {
        if (!presences->is_boolean()) return std::nullopt;
        r.presences = presences->get<bool>();
    }
    if (const json* ids = present("user_ids")) {
        // A single id is read as a list of one, so "42" is handled like ["42"]. One unreadable id
        // refuses the whole request.
        for (const json& v : ids->is_array() ? *ids : json::array({*ids})) {
            auto id = snowflake_of(v);
            if (!id) return std::nullopt;
            r.user_ids.push_back(*id);
        }
    }
    if (const json* nonce = present("nonce"); nonce && nonce->is_string()) r.nonce = nonce->get<std::string>();
    return r;
}

}  // namespace

// Queues the frame and starts a writer only if none is running; a running one reaches the new
// frame by itself. On a link that is done or stalled the frame is discarded.
void GatewayFront::State::send(const std::shared_ptr<GatewayLink>& c, FrameOut out) {
    if (c->done || c->stalled) return;
    c->outbox.push_back(std::move(out));
    if (c->writing) return;
    c->writing = true;
    host::spawn(clock.executor(), write_frames(shared_from_this(), c), "gateway front write");
}

void GatewayFront::State::handle(const std::shared_ptr<GatewayLink>& c, std::string_view text) {
    if (c->stalled) return;
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object and so gets the decode error below.
    json m = json::parse(text, nullptr, false);
    if (!m.is_object() || !m.contains("op") || !m["op"].is_number_integer()) {
        close(c, close_decode_error, "Error while decoding payload.");
        return;
    }
    const int op = m["op"].get<int>();
    // A missing "d" becomes null, which identify, resume and member_request each refuse as not
    // being an object.
    const json d = m.contains("d") ? m["d"] : json();
    switch (op) {
        case 1:
            // Counted even when the acknowledgement is withheld, and accepted before the client
            // has identified.
            ++stats.heartbeats;
            if (!withhold_acks) send(c, control_frame(11, nullptr));
            return;
        case 2:
            if (c->session) return close(c, close_already_authenticated, "Already authenticated.");
            return identify(c, d);
        case 3:  // presence update
        case 4:  // voice state update
            // Accepted with no reply and no effect, whether or not the connection has a session.
            return;
        case 6:
            if (c->session) return close(c, close_already_authenticated, "Already authenticated.");
            return resume(c, d);
        case 8: {
            if (!c->session) return close(c, close_not_authenticated, "Not authenticated.");
            auto request = member_request(d);
            if (!request) return close(c, close_decode_error, "Error while decoding payload.");
            discord.gateway().request_members(c->session->gateway, *request);
            return;
        }
        default: close(c, close_unknown_opcode, "Unknown opcode.");
    }
}

// The checks run in a fixed order, and the first to fail picks the close code: a bad token is
// reported even if the intents and the shard are wrong as well. No session is created until admit
// has raised no objection.
void GatewayFront::State::identify(const std::shared_ptr<GatewayLink>& c, const json& d) {
    if (!d.is_object()) return close(c, close_decode_error, "Error while decoding payload.");
    auto token = field_string(d, "token");
    auto bot = token ? discord.account_of_token(*token) : std::nullopt;
    if (!bot) return close(c, close_authentication_failed, "Authentication failed.");
    auto wanted = d.find("intents");
    if (wanted == d.end() || !wanted->is_number_unsigned()) return close(c, close_invalid_intents, "Invalid intent(s).");
    Shard shard;
    if (auto it = d.find("shard"); it != d.end()) {
        // Only the shape is tested here: [0, 2] becomes id 0 and count 2, and admit is given the
        // numbers. Without the field the default Shard stands.
        if (!it->is_array() || it->size() != 2 || !(*it)[0].is_number_integer() || !(*it)[1].is_number_integer())
            return close(c, close_invalid_shard, "Invalid shard.");
        shard.id = (*it)[0].get<int>();
        shard.count = (*it)[1].get<int>();
    }
    auto intents = wanted->get<host::intents::Intents>();
    if (auto refusal = discord.gateway().admit(*bot, intents, shard)) return close(c, refusal->code, refusal->reason);
    ++stats.identifies;
    stats.identify_times.push_back(clock.monotonic());
    auto session = std::make_shared<KeptSession>(weak_from_this(), *bot, options.replay_limit);
    // The link and the session are tied together before start() is called, so that anything
    // delivered during that call already reaches this connection.
    c->session = session;
    session->attached = c;
    session->gateway = discord.gateway().start(*bot, intents, shard, *session);
    sessions[session->gateway->session_id] = session;
}

void GatewayFront::State::resume(const std::shared_ptr<GatewayLink>& c, const json& d) {
    if (!d.is_object()) return close(c, close_decode_error, "Error while decoding payload.");
    auto id = field_string(d, "session_id");
    auto it = id ? sessions.find(*id) : sessions.end();
    // The connection stays open without a session, so the client can still identify on it.
    if (it == sessions.end()) return send(c, control_frame(9, false));
    std::shared_ptr<KeptSession> session = it->second;
    auto token = field_string(d, "token");
    auto bot = token ? discord.account_of_token(*token) : std::nullopt;
    if (!bot || *bot != session->bot) return close(c, close_authentication_failed, "Authentication failed.");
    // A missing sequence counts as 0, meaning the client has seen nothing.
    const std::int64_t seq = field_integer(d, "seq").value_or(0);
    if (seq > session->seq) return close(c, close_invalid_seq, "Invalid seq.");
    // The client needs everything from seq + 1 on. If 5 to 9 are kept, a client at 4 can resume,
    // but one at 3 has lost 4 for good and the session is forgotten. With nothing kept, only a
    // client that is fully up to date passes.
    const std::int64_t oldest = session->replay.empty() ? session->seq + 1 : session->replay.front().first;
    if (oldest > seq + 1) {
        forget(session);
        return send(c, control_frame(9, false));
    }
    // The session moves to the new connection. The old link lets go of it first, so that a later
    // close with 1000 from there cannot end the session.
    if (auto previous = session->attached.lock(); previous && previous != c) {
        previous->session.reset();
        FrameOut out;
        out.drop = true;
        send(previous, std::move(out));
    }
    ++stats.resumes;
    c->session = session;
    session->attached = c;
    // A client at 7 on a session at 9 gets 8 and 9, then RESUMED as 10. RESUMED has to come after
    // the loop because deliver() appends to the queue being walked here.
    for (const auto& [number, text] : session->replay) {
        if (number <= seq) continue;
        FrameOut out;
        out.text = text;
        out.dispatch = true;
        send(c, std::move(out));
    }
    session->deliver("RESUMED", "{}");
}

namespace {

struct GatewayQuery {
    std::string version, encoding;
    bool compress = false;
};

// A target that cannot be parsed leaves the version empty, which serve_gateway answers with the
// invalid version close. When a parameter is repeated, the last one wins.
GatewayQuery gateway_query(std::string_view target) {
    GatewayQuery out;
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return out;
    for (auto param : parsed->params()) {
        if (param.key == "v") out.version = param.value;
        else if (param.key == "encoding") out.encoding = param.value;
        else if (param.key == "compress") out.compress = param.value == "zlib-stream";
    }
    return out;
}

host::Async<void> serve_gateway(std::shared_ptr<GatewayFrontState> st, std::shared_ptr<GatewayLink> c,
                                bool resume_address) {
    boost::system::error_code ec;
    co_await c->ws.next_layer().async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (!st->alive) co_return;
    // Read before the handshake's error is looked at, so a client that rejects the certificate
    // still has its server name recorded.
    const char* server_name = SSL_get_servername(c->ws.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
    st->stats.server_names.emplace_back(server_name ? server_name : "");
    if (ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read separately from the WebSocket accept because its query sets the version,
    // encoding and compression, and so that a plain HTTP request can be answered with a 400.
    co_await http::async_read(c->ws.next_layer(), buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !st->alive) co_return;
    if (!websocket::is_upgrade(request)) {
        http::response<http::string_body> refusal{http::status::bad_request, request.version()};
        refusal.body() = "a WebSocket upgrade is expected";
        refusal.prepare_payload();
        co_await http::async_write(c->ws.next_layer(), refusal, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    const GatewayQuery wire = gateway_query(request.target());
    c->ws.read_message_max(largest_gateway_command);
    co_await c->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !st->alive) co_return;
    ++st->stats.connections;
    if (resume_address) ++st->stats.resume_address_connections;
    st->connections.push_back(c);
    // Set up before the first send, so that op 10 is already part of the compressed stream.
    if (wire.compress) c->deflater = std::make_unique<host::transport::ZlibStreamDeflater>();
    // Seconds to whole milliseconds: 41.25 becomes 41250.
    const auto interval = static_cast<std::int64_t>(std::llround(st->options.heartbeat_interval.count() * 1000));
    st->send(c, control_frame(10, {{"heartbeat_interval", interval}, {"_trace", json::array({"emulated-gateway"})}}));
    // Queued behind op 10, so the client gets that first and the close after it.
    if (wire.version != "10") st->close(c, close_invalid_api_version, "Invalid API version.");
    else if (wire.encoding != "json") st->close(c, close_decode_error, "Error while decoding payload.");

    for (;;) {
        // A new buffer for each message, since a read appends to what the buffer holds and
        // handle() must see one message alone.
        beast::flat_buffer in;
        co_await c->ws.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
        host::transport::acknowledge_now(st->clock, c->socket());
        if (ec || !st->alive) break;
        auto bytes = in.cdata();
        st->handle(c, std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    }
    if (!st->alive) co_return;
    // This error means a close frame arrived. A connection that simply broke gives another error,
    // records no code and keeps its session.
    if (ec == websocket::error::closed && !c->closed_by_us) {
        const int code = static_cast<int>(c->ws.reason().code);
        st->stats.client_close_codes.push_back(code);
        // Closing with 1000 or 1001 ends the session; any other close keeps it resumable.
        if ((code == 1000 || code == 1001) && c->session) st->forget(c->session);
    }
    // A resume may already have attached the session to another connection, which must not be
    // detached here.
    if (c->session && c->session->attached.lock() == c) c->session->attached.reset();
    c->session.reset();
    c->done = true;
    c->socket().close(ec);
}

// Ends at the first accept error, which is how closing the acceptors in the destructor stops it.
host::Async<void> accept_gateway_connections(std::shared_ptr<GatewayFrontState> st, bool resume_address) {
    tcp::acceptor& acceptor = resume_address ? st->resume_acceptor : st->acceptor;
    for (;;) {
        tcp::socket socket(st->clock.executor());
        boost::system::error_code ec;
        co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !st->alive) co_return;
        // Happens before TLS begins, so a refused connection adds neither a server name nor to
        // `connections`.
        if (resume_address && st->refuse_resumes) {
            ++st->stats.refused_connections;
            socket.close(ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        auto c = std::make_shared<GatewayLink>(std::move(socket), st->tls);
        // Spawned and not awaited, so a slow handshake does not hold up the next client.
        host::spawn(st->clock.executor(), serve_gateway(st, std::move(c), resume_address), "gateway front connection");
    }
}

}  // namespace

GatewayFront::GatewayFront(Discord& discord, const TestCertificate& certificate, GatewayFrontOptions options)
    : state_(std::make_shared<State>(discord, certificate, options)) {
    // Both ports must be known before url() and resume_url() are called below, and the previous
    // addresses saved before they are replaced.
    state_->port = listen_on_loopback(state_->acceptor);
    state_->resume_port = listen_on_loopback(state_->resume_acceptor);
    state_->previous_url = discord.gateway().url();
    state_->previous_resume_url = discord.resume_gateway_url();
    discord.set_gateway_url(url());
    discord.set_resume_gateway_url(resume_url());
    host::spawn(state_->clock.executor(), accept_gateway_connections(state_, false), "gateway front");
    host::spawn(state_->clock.executor(), accept_gateway_connections(state_, true), "gateway front resumes");
}

GatewayFront::~GatewayFront() {
    State& st = *state_;
    // Cleared before anything is closed, so that the coroutines woken by the closing sockets see
    // it and stop without touching the sessions.
    st.alive = false;
    boost::system::error_code ignored;
    st.acceptor.close(ignored);
    st.resume_acceptor.close(ignored);
    for (auto& c : st.open()) {
        c->done = true;
        c->socket().close(ignored);
    }
    // Detached explicitly because a link still held by a coroutine can keep its session alive
    // after the map is emptied.
    for (auto& [id, session] : st.sessions) session->forget();
    st.sessions.clear();
    st.discord.set_gateway_url(st.previous_url);
    st.discord.set_resume_gateway_url(st.previous_resume_url);
}

std::string GatewayFront::url() const {
    return "wss://" + state_->options.host + ":" + std::to_string(state_->port);
}

std::string GatewayFront::resume_url() const {
    return "wss://" + state_->options.host + ":" + std::to_string(state_->resume_port);
}

void GatewayFront::drop_after(std::size_t dispatches) {
    if (dispatches > 0) {
        state_->drop_countdown = dispatches;
        return;
    }
    // With 0 the drop is not counted down but queued on each open connection, behind the frames
    // already waiting there.
    for (auto& c : state_->open()) {
        FrameOut out;
        out.drop = true;
        state_->send(c, std::move(out));
    }
}

void GatewayFront::withhold_heartbeat_acks(bool withhold) { state_->withhold_acks = withhold; }

void GatewayFront::send_reconnect() {
    for (auto& c : state_->open()) state_->send(c, control_frame(7, nullptr));
}

void GatewayFront::send_invalid_session(bool resumable) {
    for (auto& c : state_->open()) {
        state_->send(c, control_frame(9, resumable));
        // The connection itself stays open and is left without a session, so the client can
        // identify again on it.
        if (!resumable && c->session) state_->forget(c->session);
    }
}

void GatewayFront::close_connections(int code, std::string reason) {
    for (auto& c : state_->open()) state_->close(c, code, reason);
}

void GatewayFront::send_raw(std::string bytes) {
    auto text = std::make_shared<const std::string>(std::move(bytes));
    for (auto& c : state_->open()) {
        FrameOut out;
        out.text = text;
        out.raw = true;
        state_->send(c, std::move(out));
    }
}

void GatewayFront::send_message(std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    for (auto& c : state_->open()) state_->send(c, shared);
}

void GatewayFront::send_dispatch(const std::string& name, const std::string& data) {
    // Connections that have not identified have no session to number the dispatch and are passed
    // over.
    for (auto& c : state_->open())
        if (c->session) c->session->deliver(name, data);
}

void GatewayFront::refuse_resumes(bool refuse) { state_->refuse_resumes = refuse; }

void GatewayFront::stall_connections() {
    // The sessions stay attached and go on storing dispatches, while send() and handle() return at
    // once for these links. A writer already at work finishes its current frame and then stops.
    for (auto& c : state_->open()) c->stalled = true;
}

const GatewayFront::Stats& GatewayFront::stats() const { return state_->stats; }
std::size_t GatewayFront::open_connections() const { return state_->open().size(); }

}  // namespace emulator::wire
