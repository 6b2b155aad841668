#include "host/transport/gateway_session.hpp"

#include "host/async_lock.hpp"
#include "host/json.hpp"
#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "host/transport/command_limiter.hpp"
#include "host/transport/gateway_decoder.hpp"
#include "host/transport/identify_limiter.hpp"
#include "host/socket_deadline.hpp"
#include "host/transport/loopback_time.hpp"
#include "host/transport/watchdog.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace host::transport {

namespace {

// Close codes a client sends: 1000 ends the session; any other keeps it resumable.
constexpr int close_normal = 1000;
constexpr int close_resumable = 4000;
// How long a zombie connection gets to answer our close before its socket is closed.
constexpr Duration zombie_close_limit{1.0};
constexpr double longest_backoff = 60.0;
// Resumes in a row that did not reach RESUMED before the session is given up and identified anew:
// the resume address may be gone for good, and a resume replays whatever failed the last one.
constexpr int resume_tries = 3;

// What retrying cannot mend, in words an operator can act on.
std::optional<std::string> fatal_cause(int code) {
    switch (code) {
        case 4004: return "authentication failed: the bot token is not valid (reset or mistyped)";
        case 4010: return "invalid shard: the shard id is not below the shard count";
        case 4011: return "sharding required: the bot is in too many guilds for this shard count";
        case 4012: return "invalid API version: this gateway no longer serves the version asked for";
        case 4013: return "invalid intent(s): the intents value is not one Discord knows";
        case 4014:
            return "disallowed intent(s): the application is not approved for a privileged intent it asks for "
                   "(switch on Server Members Intent and Message Content Intent on the application's Bot page)";
        default: return std::nullopt;
    }
}

// How a connection ended, and what the session does next.
struct Ending {
    enum Kind { resume, identify_anew, fatal, stopped } kind = resume;
    std::optional<Duration> wait;  // before the next connection; none: the back-off rule
    GatewayClose close;            // for fatal
    int close_code = 0;            // the close frame we send; 0: the connection is already gone
    bool healthy = false;          // READY or RESUMED came, and no message of it failed us
};

// One connection's state, shared with its heartbeat task and its writers.
struct Link {
    Link(Clock& clock, std::shared_ptr<WssConnection> wss) : wss(std::move(wss)), writing(clock.executor()), stop(clock) {}
    std::shared_ptr<WssConnection> wss;
    AsyncLock writing;  // one write (or close) at a time
    Wakeup stop;        // ends the heartbeat task
    bool acked = true;
    std::uint64_t frames = 0;  // frames read so far
    bool closing = false;  // no further writes
    bool live = false;     // READY or RESUMED came
    bool over = false;     // the connection has ended: an identify waiting for its turn goes with it
    TaskHandle identifying;  // the identify waiting for the shard's turn
    std::optional<Ending> ending;

    // Whether an identify may still go out on this connection.
    bool usable() const { return !over && !closing && wss->is_open(); }
    // The connection is over: its heartbeat task ends, and an identify still waiting for its turn
    // leaves the line, taking neither a session start nor the turn.
    void end() {
        over = true;
        stop.notify_all();
        identifying.cancel();
    }
};

std::string heartbeat_text(std::optional<std::int64_t> seq) {
    return seq ? fmt::format(R"({{"op":1,"d":{}}})", *seq) : std::string(R"({"op":1,"d":null})");
}

}  // namespace

struct GatewaySession::State {
    State(Clock& clock, asio::ssl::context& tls, IdentifyLimiter& identify, std::string url,
          GatewaySessionOptions options, Hooks hooks, std::shared_ptr<spdlog::logger> log)
        : clock(clock),
          tls(tls),
          identify(identify),
          url(std::move(url)),
          options(std::move(options)),
          hooks(std::move(hooks)),
          log(std::move(log)),
          random(this->options.seed ? this->options.seed : std::random_device{}()),
          commands(clock),
          wake(clock) {}

    Clock& clock;
    asio::ssl::context& tls;
    IdentifyLimiter& identify;
    std::string url;
    GatewaySessionOptions options;
    Hooks hooks;
    std::shared_ptr<spdlog::logger> log;
    std::mt19937_64 random;
    CommandLimiter commands;
    Wakeup wake;  // ends a wait between connections when stopping

    // The session as Discord knows it.
    std::string session_id;
    std::string resume_url;
    std::optional<std::int64_t> seq;
    // When a read last brought something from Discord, on any connection (wall seconds).
    double heard_at = 0;

    std::shared_ptr<Link> link;  // the connection in use
    std::vector<std::string> unsent;  // commands made while no connection was live
    Counters counters;
    int failures = 0;         // connections in a row that failed (before READY or RESUMED, or on a message)
    int resume_failures = 0;  // of those, the resumes of the present session
    bool running = false;
    bool stopping = false;
    bool gone = false;  // the GatewaySession was destroyed: no hook is called any more

    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); }
    int shard_id() const { return options.shard.id; }
};

namespace {

using State = GatewaySession::State;

Async<void> send(std::shared_ptr<State> st, std::shared_ptr<Link> link, std::string text) {
    auto guard = co_await lock_guard(link->writing);
    if (link->closing || !link->wss->is_open()) co_return;
    try {
        co_await link->wss->write(text, false);
    } catch (const WireError&) {
        // The read loop hears of it once it has read what came before the end (a close frame
        // saying why the session ends, say), and reconnects or ends the session.
    }
}

Async<void> close_link(std::shared_ptr<Link> link, int code, std::optional<Duration> limit) {
    auto guard = co_await lock_guard(link->writing);
    link->closing = true;
    co_await link->wss->close(code, {}, limit);
}

void send_later(const std::shared_ptr<State>& st, const std::shared_ptr<Link>& link, std::string text) {
    spawn(st->clock.executor(), send(st, link, std::move(text)), "gateway send", st->log);
}

Async<void> heartbeat(std::shared_ptr<State> st, std::shared_ptr<Link> link, Duration interval) {
    Duration wait = interval * st->uniform(0.0, 1.0);
    std::uint64_t frames_at_beat = 0;
    for (;;) {
        if (co_await link->stop.wait_for(wait)) co_return;
        if (link->closing) co_return;
        // Anything read since the last beat shows the link alive: its acknowledgement is queued
        // behind what is still unread, and a close would throw that backlog away.
        if (!link->acked && link->frames == frames_at_beat) {
            ++st->counters.zombies;
            st->log->warn("Shard {}: no heartbeat acknowledgement within {:.1f} s; closing the connection to resume",
                          st->shard_id(), interval.count());
            Ending ending;
            ending.kind = Ending::resume;
            link->ending = ending;
            co_await close_link(link, close_resumable, zombie_close_limit);
            co_return;
        }
        link->acked = false;
        frames_at_beat = link->frames;
        st->commands.count_heartbeat();
        co_await send(st, link, heartbeat_text(st->seq));
        wait = interval;
    }
}

// The next whole message when it is already in, taken without suspending; a compressed one may
// span several frames. What is in is decoded as one run before any of it is handled.
std::optional<GatewayMessage> message_in(Link& link, GatewayDecoder& decoder) {
    if (auto message = decoder.next_ahead()) return message;
    for (bool more = true; more;) {
        auto frame = link.wss->try_read();
        if (!frame) break;
        ++link.frames;
        more = decoder.decode_ahead(frame->bytes, frame->binary);
    }
    return decoder.next_ahead();
}

// The next whole message.
Async<GatewayMessage> next_message(Link& link, GatewayDecoder& decoder) {
    for (;;) {
        auto frame = co_await link.wss->read();
        ++link.frames;
        if (auto message = decoder.feed(frame.bytes, frame.binary)) co_return std::move(*message);
    }
}

std::string gateway_target(const std::string& base, bool compress) {
    std::string url = base;
    if (url.find('?') == std::string::npos) {
        // Discord hands out its address without a path.
        if (url.find('/', url.find("//") + 2) == std::string::npos) url += '/';
        url += '?';
    } else {
        url += '&';
    }
    url += "v=10&encoding=json";
    if (compress) url += "&compress=zlib-stream";
    return url;
}

std::string identify_text(const State& st) {
    json d = {{"token", st.options.token},
              {"intents", st.options.intents},
              {"properties", {{"os", "linux"}, {"browser", "dovaraze"}, {"device", "dovaraze"}}},
              {"compress", false},
              {"large_threshold", 250},
              {"shard", json::array({st.options.shard.id, st.options.shard.count})}};
    return json{{"op", op::identify}, {"d", std::move(d)}}.dump();
}

std::string resume_text(const State& st) {
    json d = {{"token", st.options.token}, {"session_id", st.session_id}, {"seq", st.seq ? json(*st.seq) : json()}};
    return json{{"op", op::resume}, {"d", std::move(d)}}.dump();
}

// Identifies once the shard's turn comes, unless the connection is gone by then: a connection that
// ends while it waits takes neither a session start nor the turn (the task is cancelled, or finds
// it at the turn). No session start left ends the session: the connection is closed with 1000 and
// its reader learns why.
Async<void> identify_in_turn(std::shared_ptr<State> st, std::shared_ptr<Link> link) {
    std::optional<std::string> exhausted;
    bool turn = false;
    try {
        std::function<bool()> wanted = [st, link] { return !st->stopping && link->usable(); };
        turn = co_await st->identify.acquire(st->shard_id(), std::move(wanted));
    } catch (const SessionStartsExhausted& e) {
        exhausted = e.what();
    }
    if (st->stopping || !link->usable() || (!turn && !exhausted)) co_return;
    if (exhausted) {
        Ending ending;
        ending.kind = Ending::fatal;
        ending.close = GatewayClose{0, *exhausted};
        link->ending = ending;
        co_await close_link(link, close_normal, std::nullopt);
        co_return;
    }
    ++st->counters.identifies;
    co_await send(st, link, identify_text(*st));
}

Ending closed_by_discord(const State& st, const WireClosed& closed) {
    Ending ending;
    if (auto cause = fatal_cause(closed.code())) {
        ending.kind = Ending::fatal;
        ending.close = GatewayClose{closed.code(), *cause};
        return ending;
    }
    // An invalid sequence or a session that timed out cannot be resumed.
    if (closed.code() == 4007 || closed.code() == 4009) ending.kind = Ending::identify_anew;
    return ending;
}

// One connection, from opening it to its end.
Async<Ending> connection(std::shared_ptr<State> st) {
    const bool resuming = !st->session_id.empty();
    const std::string base = resuming && !st->resume_url.empty() ? st->resume_url : st->url;
    // What the session heard last before this connection: a resume replays what came after it.
    const double heard_before = st->heard_at;
    std::shared_ptr<WssConnection> wss;
    try {
        wss = co_await WssConnection::open(st->clock, st->tls, gateway_target(base, st->options.compress),
                                           st->options.wire);
    } catch (const WireError& e) {
        // A refusal by alert is the server's word on this client (a certificate it asks for, a
        // handshake it will not make), not a passing fault: an error, and tries that back off.
        if (e.peer_alert())
            st->log->error("Shard {}: the gateway refused the TLS session with a fatal alert: {}", st->shard_id(),
                           e.what());
        else
            st->log->warn("Shard {}: cannot connect to the gateway: {}", st->shard_id(), e.what());
        co_return Ending{};
    }
    ++st->counters.connections;
    auto link = std::make_shared<Link>(st->clock, wss);
    st->link = link;
    GatewayDecoder decoder(st->options.compress, st->options.max_message);
    std::optional<Ending> outcome;
    std::string failure;
    bool alert = false;  // the failure is the server's fatal TLS alert
    std::string oversize;
    try {
        Duration interval{0};
        {
            Watchdog limit(st->clock, st->options.hello_timeout, [wss] { wss->abort(); });
            RealIoGuard hold(st->clock, st->options.wire.virtual_grace);
            GatewayMessage hello = co_await next_message(*link, decoder);
            st->heard_at = st->clock.time();
            if (hello.op != op::hello) throw GatewayProtocolError("the first message is not Hello");
            interval = Duration(static_cast<double>(read_heartbeat_interval(hello.d)) / 1000.0);
        }
        st->commands.reset();
        st->commands.set_heartbeat_interval(interval);
        spawn(st->clock.executor(), heartbeat(st, link, interval), "gateway heartbeat", st->log);
        if (resuming) {
            ++st->counters.resumes;
            co_await send(st, link, resume_text(*st));
        } else {
            // The turn may be many heartbeats away: the reads go on meanwhile, so the
            // acknowledgements are taken in and the wait is never mistaken for a dead connection.
            link->identifying = spawn(st->clock.executor(), identify_in_turn(st, link), "gateway identify", st->log);
        }
        while (!outcome) {
            // A backlog is handled message by message without a suspension for each.
            std::optional<GatewayMessage> in = message_in(*link, decoder);
            if (!in) {
                in = co_await next_message(*link, decoder);
                st->heard_at = st->clock.time();
            }
            GatewayMessage& m = *in;
            switch (m.op) {
                case op::dispatch: {
                    if (m.s) st->seq = *m.s;
                    if (m.t == "READY") {
                        ReadyFields ready = read_ready(m.d);
                        st->session_id = std::move(ready.session_id);
                        st->resume_url = std::move(ready.resume_gateway_url);
                    }
                    if (m.t == "READY" || m.t == "RESUMED") {
                        link->live = true;
                        for (auto& text : std::exchange(st->unsent, {})) send_later(st, link, std::move(text));
                    }
                    if (m.t == "RESUMED" && st->hooks.resumed && !st->gone)
                        st->hooks.resumed(st->options.shard, heard_before);
                    if (st->hooks.dispatch && !st->gone)
                        st->hooks.dispatch(st->options.shard, ParsedEvent{m.t, m.d});
                    break;
                }
                case op::heartbeat:
                    st->commands.count_heartbeat();
                    send_later(st, link, heartbeat_text(st->seq));
                    break;
                case op::heartbeat_ack: link->acked = true; break;
                case op::reconnect: {
                    st->log->info("Shard {}: Discord asked for a reconnect; resuming", st->shard_id());
                    Ending ending;
                    ending.close_code = close_resumable;
                    outcome = ending;
                    break;
                }
                case op::invalid_session: {
                    Ending ending;
                    ending.close_code = close_resumable;
                    if (!read_resumable(m.d)) {
                        ending.kind = Ending::identify_anew;
                        ending.wait = Duration(st->uniform(1.0, 5.0));
                    }
                    st->log->info("Shard {}: Discord invalidated the session; {}", st->shard_id(),
                                  read_resumable(m.d) ? "resuming" : "identifying anew");
                    outcome = ending;
                    break;
                }
                default: break;
            }
        }
    } catch (const GatewayMessageTooLarge& e) {
        oversize = e.what();
    } catch (const WireClosed& e) {
        outcome = link->ending ? *link->ending : closed_by_discord(*st, e);
        if (!link->ending && outcome->kind != Ending::fatal)
            st->log->warn("Shard {}: the gateway closed the connection with {}{}", st->shard_id(), e.code(),
                          e.reason().empty() ? "" : " (" + e.reason() + ")");
    } catch (const WireError& e) {
        if (!link->ending) failure = e.what();
        alert = e.peer_alert();
    } catch (const GatewayProtocolError& e) {
        failure = e.what();
        Ending ending;
        ending.close_code = close_resumable;
        outcome = ending;
    }
    if (!oversize.empty() && !st->stopping) {
        // The session is over: Discord would replay the message on a resume, and fail it again.
        st->log->warn("Shard {}: a gateway message over the size limit was dropped ({}); identifying anew",
                      st->shard_id(), oversize);
        Ending ending;
        ending.kind = Ending::identify_anew;
        ending.close_code = close_normal;
        outcome = ending;
    }
    if (!outcome) outcome = link->ending ? *link->ending : Ending{};
    // A connection the server broke off with a fatal alert is no healthy one, however far it got:
    // the next waits as after a connection that could not be made.
    outcome->healthy = link->live && oversize.empty() && !alert;
    if (!failure.empty() && !st->stopping) {
        if (alert)
            st->log->error("Shard {}: the gateway ended the TLS session with a fatal alert: {}; reconnecting",
                           st->shard_id(), failure);
        else
            st->log->warn("Shard {}: the gateway connection failed: {}; reconnecting", st->shard_id(), failure);
    }
    link->end();
    if (outcome->close_code && !link->closing) co_await close_link(link, outcome->close_code, std::nullopt);
    wss->abort();
    if (st->link == link) st->link.reset();
    if (st->stopping) outcome->kind = Ending::stopped;
    co_return *outcome;
}

void forget_session(State& st) {
    st.session_id.clear();
    st.resume_url.clear();
    st.seq.reset();
    st.resume_failures = 0;
}

Async<void> run(std::shared_ptr<State> st) {
    while (!st->stopping) {
        const bool resuming = !st->session_id.empty();
        Ending ending = co_await connection(st);
        if (ending.kind == Ending::stopped || st->stopping) break;
        if (ending.kind == Ending::fatal) {
            st->log->error("Shard {}: the gateway session ended: {}", st->shard_id(), ending.close.reason);
            st->running = false;
            if (st->hooks.ended && !st->gone) st->hooks.ended(st->options.shard, ending.close);
            co_return;
        }
        if (ending.kind == Ending::identify_anew) {
            forget_session(*st);
        } else if (!resuming || ending.healthy) {
            st->resume_failures = 0;
        } else if (++st->resume_failures >= resume_tries) {
            st->log->warn("Shard {}: the session could not be resumed in {} tries; identifying anew",
                          st->shard_id(), resume_tries);
            forget_session(*st);
        }
        // A connection that worked says nothing against the next one: only failures back off.
        st->failures = ending.healthy ? 0 : std::min(st->failures + 1, 32);
        Duration wait{0};
        if (st->failures > 0) {
            const double full = std::min(longest_backoff, std::pow(2.0, st->failures - 1));
            wait = Duration(full * st->uniform(0.5, 1.0));
        }
        if (ending.wait) wait = std::max(wait, *ending.wait);
        if (wait > Duration::zero()) {
            st->log->info("Shard {}: reconnecting in {:.1f} s", st->shard_id(), wait.count());
            if (co_await st->wake.wait_for(wait)) continue;  // woken: stopping
        }
    }
    st->running = false;
}

}  // namespace

GatewaySession::GatewaySession(Clock& clock, asio::ssl::context& tls, IdentifyLimiter& identify, std::string url,
                               GatewaySessionOptions options, Hooks hooks, std::shared_ptr<spdlog::logger> log)
    : state_(std::make_shared<State>(clock, tls, identify, std::move(url), std::move(options), std::move(hooks),
                                     log ? std::move(log) : loop_logger(clock.executor()))) {}

GatewaySession::~GatewaySession() {
    // The hooks stay with the state (a hook may be what destroys this): `gone` silences them.
    state_->gone = true;
    state_->stopping = true;
    state_->wake.notify_all();
    if (auto link = state_->link) {
        link->closing = true;
        link->end();
        link->wss->abort();
    }
}

void GatewaySession::start() {
    if (state_->running) return;
    state_->running = true;
    state_->stopping = false;
    spawn(state_->clock.executor(), run(state_), "gateway session", state_->log);
}

void GatewaySession::stop() {
    if (state_->stopping) return;
    state_->stopping = true;
    state_->wake.notify_all();
    if (auto link = state_->link) {
        link->stop.notify_all();
        spawn(state_->clock.executor(), close_link(link, close_normal, std::nullopt), "gateway close", state_->log);
    }
}

bool GatewaySession::running() const { return state_->running; }

void GatewaySession::request_guild_members(const MemberRequest& request) {
    json d = {{"guild_id", std::to_string(request.guild_id)}};
    if (request.user_ids.empty()) {
        d["query"] = request.query;
        d["limit"] = request.limit;
    } else {
        json ids = json::array();
        for (Snowflake id : request.user_ids) ids.push_back(std::to_string(id));
        d["user_ids"] = std::move(ids);
    }
    if (request.presences) d["presences"] = true;
    if (request.nonce) d["nonce"] = *request.nonce;
    std::string text = json{{"op", op::request_guild_members}, {"d", std::move(d)}}.dump();
    auto task = [](std::shared_ptr<State> st, std::string text) -> Async<void> {
        co_await st->commands.acquire();
        auto link = st->link;
        if (!link || !link->live || link->closing) {
            st->unsent.push_back(std::move(text));
            co_return;
        }
        co_await send(st, link, std::move(text));
    };
    spawn(state_->clock.executor(), task(state_, std::move(text)), "gateway command", state_->log);
}

const ShardId& GatewaySession::shard() const { return state_->options.shard; }
const GatewaySession::Counters& GatewaySession::counters() const { return state_->counters; }
std::optional<std::int64_t> GatewaySession::sequence() const { return state_->seq; }

}  // namespace host::transport
