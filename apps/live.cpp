#include "apps/live.hpp"

#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/intents.hpp"
#include "host/bot.hpp"
#include "host/errors.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/spawn.hpp"
#include "host/transport/https_rest.hpp"
#include "tarnlink/redis_client.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>

using namespace std::chrono_literals;

namespace runner {

namespace {

std::shared_ptr<spdlog::logger> console_logger(const char* name, const spdlog::sink_ptr& sink) {
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::info);
    return logger;
}

// How long the extension gets to unload, writing every configuration, before the runner leaves
// without it; and how long the sessions get to close with 1000.
constexpr double kUnloadLimit = 60;
constexpr double kCloseLimit = 10;
// A signal during the stop: the unload gets at most this much longer, and the whole stop this much.
constexpr double kCutShortUnload = 2;
constexpr double kCutShortStop = 3;
// How long the start asks Discord's answers to confirm the clock before the extension loads.
constexpr host::Duration kConfirmClockLimit = std::chrono::seconds{20};

// When each part of the stop is given up (monotonic readings).
struct Deadlines {
    double unload_by = std::numeric_limits<double>::infinity();
    double close_by = std::numeric_limits<double>::infinity();
    bool cut_short = false;

    void cut_short_at(double now) {
        cut_short = true;
        unload_by = std::min(unload_by, now + kCutShortUnload);
        close_by = std::min(close_by, now + kCutShortStop);
    }
};

// Runs the loop until `done` holds or the clock reaches `by`, which a signal may bring closer
// meanwhile. Unlike EventLoop::run_until it never waits for work in flight on another thread,
// which may never end. False when `by` came first.
bool drive_until(host::EventLoop& loop, const std::function<bool()>& done, const double& by) {
    auto& context = loop.context();
    // A loop that ran out of work would return at once instead of waiting.
    auto work = boost::asio::make_work_guard(context);
    while (!done()) {
        if (loop.clock().monotonic() >= by) return false;
        if (context.stopped()) context.restart();
        context.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

int fail(const std::string& line) {
    std::cerr << "error: " << line << std::endl;
    return 1;
}

// The same line whether Discord refuses the token at the login or later in the run.
constexpr const char* kTokenRefused =
    "Discord refused the bot token (401 Unauthorized): check DISCORD_TOKEN or the token file";

// The extension leaves connecting its Redis store to the host: with REDIS_URL set, the message
// cache is kept there, so it survives a restart.
host::Async<void> use_redis(host::Bot& bot, std::shared_ptr<spdlog::logger> log) {
    const char* url = std::getenv("REDIS_URL");
    if (!url || !*url) {
        log->info("Redis: not in use (REDIS_URL is not set); the message cache is kept in memory and lost when "
                  "the bot stops");
        co_return;
    }
    auto cog = bot.get_cog("DovaRaze");
    if (!cog) co_return;
    dovaraze::RedisCache& cache = static_cast<dovaraze::DovaRaze&>(*cog).redis_cache();
    co_await cache.connect();
    if (cache.connected) {
        log->info("Redis: in use for the message cache (REDIS_URL); while it cannot be reached the cache is kept "
                  "in memory");
        co_return;
    }
    std::string why = "REDIS_URL cannot be used";
    try {
        tarnlink::parse_redis_url(url);
    } catch (const tarnlink::RedisError& e) {
        why = e.what();  // names the fault, never the URL
    }
    log->warn("Redis: not in use ({}); the message cache is kept in memory and lost when the bot stops", why);
}

}  // namespace

int run_live(const LiveOptions& o) {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_pattern("[%Y-%m-%d %H:%M:%S] [%n %^%l%$] %v");
    auto host_log = console_logger(host::kHostLogger, console);
    host::EventLoop loop(host::EventLoop::Mode::real, {}, host_log);

    // Discord refused the token on a request of the bot's own: the run cannot go on.
    bool token_refused = false;
    std::unique_ptr<host::transport::HttpsRest> rest;
    try {
        host::transport::HttpsRestOptions r;
        r.token = o.token;
        r.api_base = o.api_base;
        r.trusted_certificate_pem = o.trusted_certificate_pem;
        if (o.shards) r.global_per_second = host::transport::global_limit_share(*o.shards, r.global_per_second);
        r.on_token_refused = [&token_refused, &loop] {
            token_refused = true;
            loop.stop();
        };
        rest = std::make_unique<host::transport::HttpsRest>(loop.clock(), std::move(r), host_log);
    } catch (const std::invalid_argument& e) {
        return fail(e.what());
    }
    host::transport::WssGatewayOptions g;
    g.token = o.token;
    g.trusted_certificate_pem = o.trusted_certificate_pem;
    g.shards = o.shards;
    g.log = host_log;
    host::transport::WssGateway gateway(loop.clock(), *rest, std::move(g));

    host::BotOptions options;
    options.extension_dirs = {o.extension_dir};
    options.loggers[host::kHostLogger] = host_log;
    options.loggers["vk_dovaraze"] = console_logger("vk_dovaraze", console);
    options.intents = dovaraze::kRequiredIntents;
    host::Bot bot(loop, *rest, gateway, options);
    bot.add_ready_hook([&bot, &host_log]() -> host::Async<void> {
        host_log->info("Ready as {}, in {} guild(s)", bot.user()->name, bot.guilds().size());
        if (auto cog = bot.get_cog("DovaRaze"))
            co_await static_cast<dovaraze::DovaRaze&>(*cog).start_dovaraze_tasks();
    });

    // A signal, the gateway's end or a refused token stops the loop, which otherwise sleeps until
    // work comes. A signal that comes while the run is stopping (a second one, or the first after
    // the gateway ended the run) cuts the stop short.
    bool stopping = false;      // a signal asked for the stop
    bool shutting_down = false;  // the stop is under way
    Deadlines deadlines;
    boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
    std::function<void(const boost::system::error_code&, int)> on_signal;
    on_signal = [&](const boost::system::error_code& ec, int) {
        if (ec) return;
        if (stopping || shutting_down) {
            if (!deadlines.cut_short)
                host_log->warn("A signal during the stop: it ends within {:.0f} s; configurations not written by then "
                               "are lost",
                               kCutShortStop);
            deadlines.cut_short_at(loop.clock().monotonic());
        } else {
            stopping = true;
            loop.stop();
        }
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);
    bot.add_close_hook([&loop] { loop.stop(); });

    try {
        auto login = [](host::Bot& bot) -> host::Async<void> { co_await bot.login(); };
        loop.run_task(login(bot));
    } catch (const host::HTTPException& e) {
        if (e.status() == 401) return fail(kTokenRefused);
        return fail(fmt::format("Discord refused the login: {}", e.what()));
    } catch (const std::exception& e) {
        return fail(fmt::format("cannot reach Discord: {}", e.what()));
    }
    // The extension judges what it remembers by age as it loads: on a clock Discord's answers
    // confirmed, not on a machine's clock that may be off by any amount at a start. Said in the log
    // when they cannot confirm it in time; the extension then says on what it judges.
    auto confirm = [](host::Bot& bot) -> host::Async<bool> { co_return co_await bot.confirm_clock(kConfirmClockLimit); };
    loop.run_task(confirm(bot));
    try {
        auto load = [](host::Bot& bot) -> host::Async<void> { co_await bot.load_extension("dovaraze"); };
        loop.run_task(load(bot));
    } catch (const std::exception& e) {
        return fail(fmt::format("the extension failed to load: {}", e.what()));
    }
    loop.run_task(use_redis(bot, host_log));

    bot.connect();
    loop.run();
    shutting_down = true;
    const auto closed = bot.gateway_close();
    // Every configuration is written as the extension unloads.
    deadlines.unload_by = std::min(deadlines.unload_by, loop.clock().monotonic() + kUnloadLimit);
    bool unloaded = false;
    auto unload = [](host::Bot& bot, bool& unloaded, std::shared_ptr<spdlog::logger> log) -> host::Async<void> {
        try {
            co_await bot.unload_extension("dovaraze");
        } catch (const std::exception& e) {
            log->error("The extension failed to unload: {}", e.what());
        }
        unloaded = true;
    };
    host::spawn(loop.executor(), unload(bot, unloaded, host_log), "the extension's unload", host_log);
    if (!drive_until(loop, [&] { return unloaded; }, deadlines.unload_by))
        host_log->error(deadlines.cut_short ? "The stop was cut short before the extension finished unloading: the "
                                         "configurations it had not written yet are lost"
                                       : fmt::format("The extension did not finish unloading within {:.0f} s: the "
                                                     "configurations it had not written yet are lost",
                                                     kUnloadLimit));
    bot.close();
    deadlines.close_by = std::min(deadlines.close_by, loop.clock().monotonic() + kCloseLimit);
    drive_until(loop, [&] { return !gateway.running(); }, deadlines.close_by);

    int code = 0;
    if (token_refused) {
        code = fail(kTokenRefused);
    } else if (closed) {
        // The cause stays the exit's whatever signal came after it.
        code = fail(closed->code ? fmt::format("the gateway session ended ({}): {}", closed->code, closed->reason)
                                 : fmt::format("the gateway session could not start: {}", closed->reason));
    } else if (!unloaded) {
        code = fail("stopped before every configuration was written (the extension had not finished unloading)");
    } else {
        host_log->info("Stopped; every configuration written");
    }
    if (!unloaded) {
        // What the unload is still waiting on may never end (a file write to a disk that hangs),
        // and tearing down the objects it uses would wait on it too: leave at once.
        host_log->flush();
        std::fflush(nullptr);
        std::_Exit(code);
    }
    signals.cancel();
    return code;
}

}  // namespace runner
