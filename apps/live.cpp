#include "apps/live.hpp"

#include "dovaraze/core/dovaraze.hpp"
#include "dovaraze/core/intents.hpp"
#include "host/bot.hpp"
#include "host/errors.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/transport/https_rest.hpp"
#include "tarnlink/redis_client.hpp"

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

using namespace std::chrono_literals;

namespace runner {

namespace {

std::shared_ptr<spdlog::logger> console_logger(const char* name, const spdlog::sink_ptr& sink) {
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::info);
    return logger;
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
    // work comes.
    bool stopping = false;
    boost::asio::signal_set signals(loop.context(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        stopping = true;
        loop.stop();
    });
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
    try {
        auto load = [](host::Bot& bot) -> host::Async<void> { co_await bot.load_extension("dovaraze"); };
        loop.run_task(load(bot));
    } catch (const std::exception& e) {
        return fail(fmt::format("the extension failed to load: {}", e.what()));
    }
    loop.run_task(use_redis(bot, host_log));

    bot.connect();
    loop.run();
    const auto closed = bot.gateway_close();
    // Every configuration is written as the extension unloads.
    loop.run_task(bot.unload_extension("dovaraze"));
    bot.close();
    loop.run_until([&] { return !gateway.running(); }, 10s);
    signals.cancel();
    if (token_refused) return fail(kTokenRefused);
    if (closed && !stopping) {
        return fail(closed->code ? fmt::format("the gateway session ended ({}): {}", closed->code, closed->reason)
                                 : fmt::format("the gateway session could not start: {}", closed->reason));
    }
    host_log->info("Stopped; every configuration written");
    return 0;
}

}  // namespace runner
