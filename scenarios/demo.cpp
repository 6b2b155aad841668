/*
 * Builds a small world in which a bot runs the extension against an emulated Discord on a
 * virtual-time loop, then drives it through scripted scenarios. The constructor sets up the guild
 * and picks the transport, start() logs in, loads the extension and waits for readiness, play()
 * hands the shared stage to the chosen scenarios, and stop() unloads and closes. The calls belong
 * in that order. The bot, the emulator and the stage share one loop, which these methods run by
 * hand.
 */
#include "scenarios/demo.hpp"

#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/intents.hpp"
#include "emulator/cdn.hpp"
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/rest_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/models.hpp"
#include "host/transport/https_rest.hpp"
#include "host/transport/wss_gateway.hpp"

#include <fmt/format.h>

using namespace std::chrono_literals;

namespace scenarios {

// The emulator served on loopback sockets, and the bot's transports to it.
struct Demo::Wire {
    Wire(emulator::Discord& discord, host::EventLoop& loop, host::Snowflake bot,
         const std::shared_ptr<spdlog::logger>& log)
        : certificate(emulator::wire::make_test_certificate()),
          rest_front(discord, loop.executor(), certificate),
          gateway_front(discord, certificate) {
        rest_front.start();
        host::transport::HttpsRestOptions r;
        r.token = discord.token(bot);
        r.api_base = rest_front.api_base();
        r.trusted_certificate_pem = certificate.certificate_pem;
        rest = std::make_unique<host::transport::HttpsRest>(loop.clock(), std::move(r), log);
        host::transport::WssGatewayOptions g;
        g.token = discord.token(bot);
        g.trusted_certificate_pem = certificate.certificate_pem;
        g.log = log;
        gateway = std::make_unique<host::transport::WssGateway>(loop.clock(), *rest, std::move(g));
    }

    // Declared first because both fronts take it at construction, and members are built in
    // declaration order.
    emulator::wire::TestCertificate certificate;
    emulator::wire::RestFront rest_front;
    emulator::wire::GatewayFront gateway_front;
    // The gateway transport is built on *rest, so rest is declared before it and destroyed after
    // it.
    std::unique_ptr<host::transport::HttpsRest> rest;
    std::unique_ptr<host::transport::WssGateway> gateway;
};

Demo::Demo(DemoOptions options)
    : options_(std::move(options)),
      loop_(host::EventLoop::Mode::virtual_time, {}, options_.host_log),
      discord_(loop_.clock(), loop_.executor()) {
    auto bot_user = discord_.create_bot("DovaRaze");
    emulator::GuildSetup setup;
    setup.name = "Demo Guild";
    setup.bot = bot_user;
    auto guild = discord_.standard_guild(setup);
    auto attacker = discord_.create_user("mallory");
    discord_.add_member(guild.guild, attacker, {guild.admin_role});
    auto log_channel = discord_.create_channel(guild.guild, emulator::ChannelSpec("dovaraze-log"));

    // Borrowed pointers: wire_ or in_process_ owns the transports, and both are declared before
    // bot_, so the bot is destroyed before what it refers to.
    host::RestTransport* rest = nullptr;
    host::GatewayTransport* gateway = nullptr;
    if (options_.transport == DemoTransport::wire) {
        wire_ = std::make_unique<Wire>(discord_, loop_, bot_user, options_.host_log);
        rest = wire_->rest.get();
        gateway = wire_->gateway.get();
    } else {
        in_process_ = discord_.connect(bot_user);
        rest = in_process_.rest.get();
        gateway = in_process_.gateway.get();
    }

    host::BotOptions bot_options;
    bot_options.extension_dirs = {options_.extension_dir};
    bot_options.cdn_base = discord_.cdn().base_url();
    bot_options.environment["VK_DOVARAZE_DIR"] = options_.data_folder.string();
    if (options_.host_log) bot_options.loggers[host::kHostLogger] = options_.host_log;
    if (options_.extension_log) bot_options.loggers["vk_dovaraze"] = options_.extension_log;
    bot_options.intents = dovaraze::kRequiredIntents;
    bot_ = std::make_unique<host::Bot>(loop_, *rest, *gateway, bot_options);
    // The cog is looked up when the bot becomes ready, not here, since start() loads the extension
    // only later. Without the cog the hook does nothing.
    bot_->add_ready_hook([bot = bot_.get()]() -> host::Async<void> {
        if (auto cog = bot->get_cog("DovaRaze"))
            co_await static_cast<dovaraze::DovaRaze&>(*cog).start_dovaraze_tasks();
    });
    // Stage keeps references to the loop, the emulator and the bot, so it is built last; as the
    // last member it is also destroyed first.
    stage_ = std::make_unique<Stage>(Stage{loop_, discord_, *bot_, guild, attacker, log_channel, options_.say});
}

Demo::~Demo() {
    // Closing may leave work queued on the loop; running it until idle lets that work end while
    // the members it uses still exist.
    if (bot_) bot_->close();
    loop_.run_until_idle();
}

std::optional<std::string> Demo::start() {
    auto& say = options_.say;
    if (wire_)
        say(fmt::format("the emulated Discord serves {} and {}; the bot connects over TLS trusting its certificate",
                        wire_->rest_front.api_base(), wire_->gateway_front.url()));
    say(fmt::format("identifying with {}: the extension follows {}", host::intents::names(dovaraze::kRequiredIntents),
                    dovaraze::kRequiredIntentsWhy));
    // Login and load share this handler, so a failure of either comes back as text instead of an
    // exception.
    try {
        auto boot = [](host::Bot& bot) -> host::Async<void> {
            co_await bot.login();
            co_await bot.load_extension("dovaraze");
        };
        loop_.run_task(boot(*bot_));
    } catch (const std::exception& e) {
        return std::string("the extension failed to load: ") + e.what();
    }
    bot_->connect();
    // Ends at readiness or at a gateway close, whichever comes first. The 60 seconds bound a
    // session that reaches neither; that case falls through to the is_ready() check below.
    loop_.run_until([&] { return bot_->is_ready() || bot_->gateway_close().has_value(); }, 60s);
    if (const auto& closed = bot_->gateway_close())
        return fmt::format("Discord refused the gateway session ({}: {})", closed->code, closed->reason);
    if (!bot_->is_ready()) return std::string("the bot did not get ready");
    const auto& guild = stage_->guild;
    say(fmt::format("bot {} is ready in guild {} with {} channels", bot_->user()->name, guild.guild,
                    bot_->get_guild(guild.guild)->channels().size()));
    return std::nullopt;
}

// Walks all_scenarios() and not `names`, so the demo's order holds: {"channel-nuke", "start-up"}
// plays start-up first and returns 2. A name given twice plays once, and an unknown name adds
// nothing to the count. The stage is shared, so a scenario sees what earlier ones changed.
int Demo::play(const std::vector<std::string>& names) {
    int played = 0;
    for (const auto& scenario : all_scenarios()) {
        bool wanted = names.empty();
        for (const auto& name : names) wanted = wanted || scenario.name == name;
        if (!wanted) continue;
        if (options_.heading) options_.heading(scenario);
        scenario.run(*stage_);
        ++played;
    }
    return played;
}

void Demo::stop() {
    // The cog check lets stop() follow a start() whose load failed. The unload runs to its end
    // before the session is closed.
    if (bot_->get_cog("DovaRaze")) loop_.run_task(bot_->unload_extension("dovaraze"));
    bot_->close();
    if (wire_) loop_.run_until([&] { return !wire_->gateway->running(); }, 10s);
    loop_.run_until_idle();
}

}  // namespace scenarios
