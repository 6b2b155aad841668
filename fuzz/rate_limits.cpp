// The REST transport's rate limits driven by a script on a virtual clock: requests of a few
// routes and priorities asked, answered with whatever the input makes of an answer (any status, every
// X-RateLimit-* header, Retry-After, Via, a JSON or raw body), left unanswered as when a
// connection breaks, cancelled while they wait, and time passing. The input is a list of
// records, [op][argument], some followed by what the answer is made of.
// Checked, besides the sanitizers:
//   - every timer is finite and at most an hour (plus the reset margin) away;
//   - no request waits longer than its cap before it is admitted or refused;
//   - asked with nothing in flight and nothing waiting, a request is decided by the latest reset
//     or retry any answer named (bounded), plus the global second;
//   - RestClient::raise_for throws only HTTPException, and never for a 2xx; retry_after_of reads
//     a wait within [0, an hour].
#include "fuzz/quiet_log.hpp"
#include "host/errors.hpp"
#include "host/loop.hpp"
#include "host/rest_client.hpp"
#include "host/spawn.hpp"
#include "host/transport/rate_limit_buckets.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using host::RestResponse;
using host::transport::RateLimitBuckets;
using host::transport::RouteKey;
using Ticket = RateLimitBuckets::Ticket;

constexpr std::size_t kMaxRecords = 256;

[[noreturn]] void fail(const char* what, double value = 0) {
    std::fprintf(stderr, "rate_limits: %s (%.17g)\n", what, value);
    std::abort();
}

// The input, read from the front; reads past its end give zeros.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool done() const { return bytes_.empty(); }
    unsigned byte() {
        if (bytes_.empty()) return 0;
        const auto b = static_cast<unsigned char>(bytes_.front());
        bytes_.remove_prefix(1);
        return b;
    }
    std::string text(std::size_t most) {
        const std::size_t n = std::min<std::size_t>(byte(), most);
        std::string out(bytes_.substr(0, n));
        bytes_.remove_prefix(std::min(n, bytes_.size()));
        return out;
    }

private:
    std::string_view bytes_;
};

const std::vector<RouteKey>& routes() {
    static const std::vector<RouteKey> keys = {
        host::transport::route_key("PUT", "/guilds/1/bans/2"),
        host::transport::route_key("PUT", "/guilds/1/bans/3"),
        host::transport::route_key("PUT", "/guilds/4/bans/2"),
        host::transport::route_key("GET", "/guilds/1/roles"),
        host::transport::route_key("POST", "/channels/5/messages"),
        host::transport::route_key("POST", "/interactions/6/t0k3n/callback"),
        host::transport::route_key("POST", "/webhooks/7/s3cr3t"),
    };
    return keys;
}

// Header values that mean something, and some that must not.
const char* const kValues[] = {"0",     "1",   "5",    "-1",     "inf",  "-inf", "nan", "1e300", "1e9",
                               "0.5",   "2.5", "abc",  "",       "3600", "1e-300", "59.9", "61", "0.001",
                               "true",  "false", "global", "user", "shared", "b0cce7", "c0ffee", "1.1 google"};
constexpr std::size_t kValueCount = sizeof kValues / sizeof kValues[0];
const char* const kHeaders[] = {"X-RateLimit-Limit",  "X-RateLimit-Remaining", "X-RateLimit-Reset-After",
                                "X-RateLimit-Reset",  "X-RateLimit-Bucket",    "X-RateLimit-Global",
                                "X-RateLimit-Scope",  "Retry-After",           "Via"};
const int kStatuses[] = {200, 204, 400, 401, 403, 404, 429, 429, 429, 429, 500, 502, 503, 301};
const double kWaits[] = {0.0, 0.25, 1.0, 2.5, 59.0, 61.0, 3599.0, 1e9, 1e300, -3.0, 1e-300, 0.001};

RestResponse made_answer(Reader& in) {
    RestResponse r;
    r.status = kStatuses[in.byte() % (sizeof kStatuses / sizeof kStatuses[0])];
    const unsigned present = in.byte() | (in.byte() << 8);
    for (std::size_t h = 0; h < sizeof kHeaders / sizeof kHeaders[0]; ++h) {
        if (!(present & (1u << h))) continue;
        const unsigned pick = in.byte();
        r.headers[kHeaders[h]] = pick < kValueCount ? std::string(kValues[pick]) : in.text(24);
    }
    switch (in.byte() % 5) {
        case 0: break;
        case 1: {
            const double wait = kWaits[in.byte() % (sizeof kWaits / sizeof kWaits[0])];
            r.body = host::json{{"message", "You are being rate limited."}, {"retry_after", wait},
                                {"global", (in.byte() & 1) != 0}, {"code", 0}}
                         .dump();
            break;
        }
        case 2: r.body = "<!DOCTYPE html><html><body>Error 1015</body></html>"; break;
        default: r.body = in.text(255); break;
    }
    return r;
}

// What the script has done and is waiting on.
struct Run {
    struct Asked {
        std::size_t route;
        host::Priority priority;
        double at;
        std::optional<double> decided_at;
        bool admitted = false;
        host::TaskHandle task;
    };
    std::vector<std::shared_ptr<Asked>> asked;
    std::vector<std::pair<std::size_t, Ticket>> in_flight;  // route, ticket
    double latest_named = 0;  // the latest reset or retry an answer named (bounded)
};

host::Async<void> asking(RateLimitBuckets& limits, std::shared_ptr<Run::Asked> me, std::shared_ptr<Run> run,
                         host::Clock& clock) {
    Ticket ticket = co_await limits.acquire(routes()[me->route], me->priority);
    me->decided_at = clock.monotonic();
    me->admitted = ticket.admitted();
    if (ticket.admitted()) run->in_flight.emplace_back(me->route, std::move(ticket));
}

void check_error_reading(const RestResponse& r) {
    try {
        host::RestClient::raise_for(r);
        if (r.status < 200 || r.status >= 300) fail("raise_for let an error status through", r.status);
    } catch (const host::HTTPException&) {
        if (r.status >= 200 && r.status < 300) fail("raise_for threw for a 2xx", r.status);
    } catch (...) {
        fail("raise_for threw something other than HTTPException", r.status);
    }
    if (auto wait = host::RestClient::retry_after_of(r))
        if (!(*wait >= 0 && *wait <= host::kLongestNamedWait.count())) fail("retry_after_of read an unbounded wait", *wait);
}

// The waits an answer names, bounded as they are meant to be: when the script may expect a
// request to go again.
double named_until(const RestResponse& r, double now, const host::transport::RateLimitOptions& o) {
    double until = now;
    auto header = [&](const char* name) -> std::optional<double> {
        auto it = r.headers.find(name);
        if (it == r.headers.end()) return std::nullopt;
        const std::string& text = it->second;
        double v = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
        if (error != std::errc() || end != text.data() + text.size() || std::isnan(v)) return std::nullopt;
        return v;
    };
    if (auto reset = header("X-RateLimit-Reset-After"))
        until = std::max(until, now + host::bounded_wait(*reset).count() + o.reset_margin.count());
    if (r.status == 429) {
        // Discord's own 429 (with Via) always names its wait: one that names none holds its route as
        // the longest wait does; the edge's, for edge_wait.
        const double unnamed = r.headers.count("Via") ? host::kLongestNamedWait.count() : std::max(1.0, o.edge_wait.count());
        const auto retry = host::RestClient::retry_after_of(r);
        until = std::max(until, now + retry.value_or(unnamed));
    }
    return until;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
    host::EventLoop loop(host::EventLoop::Mode::virtual_time);
    host::Clock& clock = loop.clock();
    host::transport::RateLimitOptions options;
    options.max_wait = (in.byte() & 1) ? std::chrono::duration<double>(std::chrono::hours{3})
                                       : std::chrono::duration<double>(std::chrono::minutes{10});
    const double slack = 1e-3;
    const double longest_timer = host::kLongestNamedWait.count() + options.reset_margin.count() + slack;
    auto run = std::make_shared<Run>();
    {
        RateLimitBuckets limits(clock, options, fuzz::quiet_logger("host"));
        // The argument picks the route, and the priority beside it.
        auto ask = [&](unsigned arg) {
            auto me = std::make_shared<Run::Asked>();
            me->route = arg % routes().size();
            me->priority = static_cast<host::Priority>(arg / routes().size() % 5);
            me->at = clock.monotonic();
            me->task = host::spawn(loop.executor(), asking(limits, me, run, clock), "asking");
            run->asked.push_back(me);
            return me;
        };
        for (std::size_t records = 0; !in.done() && records < kMaxRecords; ++records) {
            const unsigned op = in.byte();
            const unsigned arg = in.byte();
            switch (op % 6) {
                case 0: ask(arg); break;
                case 1: {  // the answer to a request in flight
                    RestResponse r = made_answer(in);
                    check_error_reading(r);
                    if (run->in_flight.empty()) break;
                    auto [route, ticket] = std::move(run->in_flight[arg % run->in_flight.size()]);
                    run->in_flight.erase(run->in_flight.begin() + arg % run->in_flight.size());
                    const double now = clock.monotonic();
                    run->latest_named = std::max(run->latest_named, named_until(r, now, options));
                    limits.answered(routes()[route], std::move(ticket), r);
                    break;
                }
                case 2:  // a connection breaks
                    if (!run->in_flight.empty()) run->in_flight.erase(run->in_flight.begin() + arg % run->in_flight.size());
                    break;
                case 3: loop.run_for(std::chrono::duration<double>((arg | (in.byte() << 8)) * 0.01)); break;
                case 4: {  // a caller gives up waiting
                    unsigned skip = arg;
                    for (auto& a : run->asked)
                        if (!a->decided_at && !a->task.done() && skip-- == 0) a->task.cancel();
                    break;
                }
                default: {  // with nothing in flight or waiting, a request goes by what the answers named
                    loop.run_until_idle();
                    if (!run->in_flight.empty() || limits.waiting() != 0) break;
                    const double now = clock.monotonic();
                    const double by = std::max(now, run->latest_named) + 1.0 + slack;
                    auto me = ask(arg);
                    loop.run_until([&] { return me->decided_at.has_value(); }, std::chrono::duration<double>(by - now));
                    if (!me->decided_at) fail("a request with nothing ahead of it was not sent in time", by - now);
                    break;
                }
            }
            loop.run_until_idle();
            double at = 0;
            const double now = clock.monotonic();
            if (clock.next_deadline(at) && !(at - now <= longest_timer)) fail("a timer beyond its bound", at - now);
            for (const auto& a : run->asked) {
                const double waited = (a->decided_at ? *a->decided_at : now) - a->at;
                if (waited > options.max_wait.count() + slack && (a->decided_at || !a->task.done()))
                    fail("a request waited past its cap", waited);
            }
        }
        for (auto& a : run->asked) a->task.cancel();
        loop.run_until_idle();
        run->in_flight.clear();
    }
    return 0;
}
