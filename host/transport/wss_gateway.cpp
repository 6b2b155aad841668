/*
 * Runs a contiguous range of a bot's shards and presents them to one receiver. connect() launches
 * the start() coroutine, which asks REST for the gateway URL and the session budget, settles the
 * range, then builds one session per shard around a shared TLS context and identify limiter.
 * Events come back through hooks into Core, which drops them once it is stopping. A shard that
 * ends for good goes through Core::end(), which stops the others and reports a single close. The
 * start coroutine shares ownership of Core, so that state outlives the gateway object while a
 * start is pending.
 */
#include "host/transport/wss_gateway.hpp"

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/loop.hpp"
#include "host/rest_client.hpp"
#include "host/spawn.hpp"
#include "host/transport/gateway_decoder.hpp"
#include "host/transport/identify_limiter.hpp"
#include "host/transport/tls_client.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace host::transport {

namespace {

// The whole text has to be a non-negative decimal: "12a" fails because parsing stops short of the
// end, "-1" by its sign, and empty text because from_chars finds no digits.
int parse_number(std::string_view text, const char* what) {
    int value = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0)
        throw std::invalid_argument(fmt::format("the {} '{}' is not a number", what, text));
    return value;
}

// What GET /gateway/bot answered.
struct GatewayBot {
    std::string url;
    int shards = 1;
    int total = 1000, remaining = 1000, max_concurrency = 1;
    double reset_after = 0;  // seconds
};

// Parsing runs with exceptions off, so a body that is not JSON yields a discarded value and fails
// the object check. A field of the wrong type still throws from value(), which start() catches as
// a failed request.
GatewayBot read_gateway_bot(const std::string& body) {
    json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("url") || !j["url"].is_string())
        throw std::runtime_error("GET /gateway/bot answered without a gateway URL");
    GatewayBot out;
    out.url = j["url"].get<std::string>();
    out.shards = std::max(1, j.value("shards", 1));
    const json limit = j.value("session_start_limit", json::object());
    out.total = limit.value("total", 1000);
    // Without a "remaining" field the whole budget counts as left, so the check in start()
    // compares against the total.
    out.remaining = limit.value("remaining", out.total);
    out.max_concurrency = std::max(1, limit.value("max_concurrency", 1));
    // Milliseconds to seconds: 90000 becomes 90.
    out.reset_after = limit.value("reset_after", 0.0) / 1000.0;
    return out;
}

}  // namespace

// Accepts "3" (first and last both 3) or "0-3", inclusive at both ends. With a count of 4 the
// highest last shard is 3; "2-" fails because the part after the dash is empty.
ShardRange parse_shard_range(std::string_view first_last, int count) {
    if (count < 1) throw std::invalid_argument("the shard count must be at least 1");
    ShardRange range;
    range.count = count;
    auto dash = first_last.find('-');
    range.first = parse_number(first_last.substr(0, dash), "first shard");
    range.last = dash == std::string_view::npos ? range.first : parse_number(first_last.substr(dash + 1), "last shard");
    if (range.first > range.last)
        throw std::invalid_argument(fmt::format("shards {}-{}: the first is after the last", range.first, range.last));
    if (range.last >= count)
        throw std::invalid_argument(
            fmt::format("shards {}-{}: a bot split into {} shards has shards 0-{}", range.first, range.last, count, count - 1));
    return range;
}

// The share is proportional and rounds down, but is at least 1: with per_bot 50, shards 0-3 of 16
// get 50 * 4 / 16 = 12. The long long operand keeps the product from overflowing int.
int global_limit_share(const ShardRange& range, int per_bot) {
    const long long owned = range.last - range.first + 1;
    return static_cast<int>(std::max<long long>(1, per_bot * owned / std::max(1, range.count)));
}

struct WssGateway::Core {
    // The logger is chosen through this->options because the parameter of the same name has
    // already been moved from; options must therefore stay declared before log.
    Core(Clock& clock, RestTransport& rest, WssGatewayOptions options)
        : clock(clock),
          rest(rest),
          options(std::move(options)),
          log(this->options.log ? this->options.log : loop_logger(clock.executor())) {}

    Clock& clock;
    RestTransport& rest;
    WssGatewayOptions options;
    std::shared_ptr<spdlog::logger> log;
    // Not owned. Null means nobody is to be told anything more.
    GatewayReceiver* receiver = nullptr;
    // The sessions are built on this context and on the limiter below, so both are declared before
    // them and destroyed after them.
    std::shared_ptr<asio::ssl::context> tls;
    std::unique_ptr<IdentifyLimiter> identify;
    std::vector<std::unique_ptr<GatewaySession>> sessions;
    ShardRange range;
    bool starting = false;
    bool stopping = false;
    bool ended = false;  // the receiver heard closed()
    bool started = false;  // the range is known

    void dispatch(const ShardId&, const ParsedEvent& event) {
        if (!receiver || stopping) return;
        receiver->receive_parsed(event);
    }

    void resumed(const ShardId& shard, double heard_until) {
        if (!receiver || stopping) return;
        receiver->resumed(SessionResumed{shard.id, shard.count, heard_until});
    }

    // The start failed or a shard's session ended for good: every shard stops, and the
    // receiver hears of it once.
    void end(GatewayClose close) {
        for (auto& s : sessions) s->stop();
        stopping = true;
        if (ended) return;
        ended = true;
        // The pointer is cleared before the call, so nothing that closed() sets off can reach the
        // old receiver through Core.
        if (auto* to = std::exchange(receiver, nullptr)) to->closed(close);
    }
};

namespace {

Async<void> start(std::shared_ptr<WssGateway::Core> core, intents::Intents wanted) {
    GatewayBot bot;
    std::string failure;
    try {
        RestClient client(core->rest, core->clock, RestOptions{}, core->log);
        bot = read_gateway_bot(co_await client.get("/gateway/bot"));
    } catch (const HTTPException& e) {
        failure = e.status() == 401 ? "Discord refused the bot token (401 Unauthorized on GET /gateway/bot)"
                                    : fmt::format("GET /gateway/bot failed: {}", e.what());
    } catch (const std::exception& e) {
        failure = fmt::format("GET /gateway/bot failed: {}", e.what());
    }
    // Cleared on success and failure alike, since running() reports true while it is set. A
    // disconnect() during the request is noticed just below, before any session exists.
    core->starting = false;
    if (core->stopping) co_return;
    if (!failure.empty()) {
        core->end(GatewayClose{0, failure});
        co_return;
    }
    // A configured range is taken as it is; otherwise this process runs every shard the answer
    // suggests, so 4 gives 0-3 of 4.
    core->range = core->options.shards.value_or(ShardRange{0, bot.shards - 1, bot.shards});
    const int shards = core->range.last - core->range.first + 1;
    // Each shard needs a session start, so a budget too small for the whole range ends the start
    // before any shard connects. The wait is rounded up: 90 seconds reads as 2 minutes.
    if (bot.remaining < shards) {
        core->end(GatewayClose{0, fmt::format("no gateway session start is left for {} shard(s): {} of {} remain, "
                                              "back in {:.0f} minutes",
                                              shards, bot.remaining, bot.total, std::ceil(bot.reset_after / 60))});
        co_return;
    }
    try {
        core->tls = tls_client_context(core->options.trusted_certificate_pem);
    } catch (const std::exception& e) {
        core->end(GatewayClose{0, e.what()});
        co_return;
    }
    core->identify = std::make_unique<IdentifyLimiter>(core->clock, bot.total, bot.remaining,
                                                       Duration(bot.reset_after), bot.max_concurrency);
    core->started = true;
    core->log->info("Connecting shards {}-{} of {} to the gateway", core->range.first, core->range.last,
                    core->range.count);
    // Core owns the sessions and the sessions hold these hooks; a shared pointer here would form a
    // cycle that keeps Core alive.
    std::weak_ptr<WssGateway::Core> weak = core;
    GatewaySession::Hooks hooks;
    hooks.dispatch = [weak](const ShardId& shard, const ParsedEvent& event) {
        if (auto c = weak.lock()) c->dispatch(shard, event);
    };
    hooks.ended = [weak](const ShardId&, GatewayClose close) {
        if (auto c = weak.lock()) c->end(std::move(close));
    };
    hooks.resumed = [weak](const ShardId& shard, double heard_until) {
        if (auto c = weak.lock()) c->resumed(shard, heard_until);
    };
    for (int id = core->range.first; id <= core->range.last; ++id) {
        GatewaySessionOptions o;
        o.token = core->options.token;
        o.intents = wanted;
        o.shard = ShardId{id, core->range.count};
        o.compress = core->options.compress;
        o.max_message = core->options.max_message;
        o.hello_timeout = core->options.hello_timeout;
        o.wire = core->options.wire;
        // Each shard gets its own seed (100 gives shard 3 the seed 103), while 0 is passed on
        // unchanged.
        o.seed = core->options.seed ? core->options.seed + static_cast<std::uint64_t>(id) : 0;
        core->sessions.push_back(std::make_unique<GatewaySession>(core->clock, *core->tls, *core->identify, bot.url,
                                                                  std::move(o), hooks, core->log));
    }
    // Started only after the vector is complete, so end() and the lookup by index find every
    // shard.
    for (auto& s : core->sessions) s->start();
}

}  // namespace

WssGateway::WssGateway(Clock& clock, RestTransport& rest, WssGatewayOptions options)
    : core_(std::make_shared<Core>(clock, rest, std::move(options))) {}

// A start() still waiting on its request holds Core too; the stopping flag makes it return without
// building sessions.
WssGateway::~WssGateway() {
    core_->stopping = true;
    core_->receiver = nullptr;
    // Each session's destructor drops its connection at once.
    core_->sessions.clear();
}

// Returns without waiting for the start, whose failures arrive through the receiver's closed().
// The receiver must stay alive until then, or until disconnect() or destruction.
void WssGateway::connect(GatewayReceiver& receiver, intents::Intents intents) {
    if (running()) throw std::logic_error("the gateway is already connected");
    // The previous run's sessions go before start() replaces the TLS context and limiter they were
    // built on.
    core_->sessions.clear();
    core_->started = false;
    core_->receiver = &receiver;
    core_->starting = true;
    core_->stopping = false;
    core_->ended = false;
    spawn(core_->clock.executor(), start(core_, intents), "gateway start", core_->log);
}

// The receiver is dropped first, so it gets no closed() for a disconnect it asked for. The stopped
// sessions stay in place until the next connect() or destruction.
void WssGateway::disconnect() {
    core_->stopping = true;
    core_->receiver = nullptr;
    for (auto& s : core_->sessions) s->stop();
}

void WssGateway::request_guild_members(const MemberRequest& request) {
    const ShardRange& r = core_->range;
    const int shard = shard_of(request.guild_id, r.count);
    if (shard < r.first || shard > r.last) return;
    // Sessions are stored in shard order from the first owned one: in range 4-7, shard 6 is at
    // index 2. The bounds check covers a start that has not built them yet.
    auto index = static_cast<std::size_t>(shard - r.first);
    if (index < core_->sessions.size()) core_->sessions[index]->request_guild_members(request);
}

// Answers 1 until start() has settled the range, and keeps the last range after a disconnect.
int WssGateway::shards() const {
    return core_->started ? core_->range.last - core_->range.first + 1 : 1;
}

bool WssGateway::running() const {
    if (core_->starting) return true;
    for (const auto& s : core_->sessions)
        if (s->running()) return true;
    return false;
}

// The pointers are borrowed: the next connect() or the destructor invalidates them.
std::vector<const GatewaySession*> WssGateway::sessions() const {
    std::vector<const GatewaySession*> out;
    for (const auto& s : core_->sessions) out.push_back(s.get());
    return out;
}

}  // namespace host::transport
