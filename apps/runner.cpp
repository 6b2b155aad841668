// The demo: a host bot with the dovaraze extension, against the in-process Discord emulator, on
// virtual time. It plays each scenario and prints what happens.
//
//   dovaraze_runner [scenario ...]     (all scenarios when none is named)
#include "dovaraze/core/dovaraze.hpp"
#include "dovaraze/core/intents.hpp"
#include "emulator/cdn.hpp"
#include "emulator/discord.hpp"
#include "host/bot.hpp"
#include "host/models.hpp"
#include "host/loop.hpp"
#include "scenarios/scenario.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace {

// A logger of that name printing to the console.
std::shared_ptr<spdlog::logger> console_logger(const char* name, const spdlog::sink_ptr& sink) {
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_level(spdlog::level::info);
    return logger;
}

}  // namespace

int main(int argc, char** argv) {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    console->set_pattern("  [%n %^%l%$] %v");
    auto host_log = console_logger(host::kHostLogger, console);
    const char* configured = std::getenv("VK_DOVARAZE_DIR");
    const std::string data_folder = configured ? configured : "demo_data";
    std::filesystem::remove_all(data_folder);

    // The bot's own records go to its loop's logger, as do those of tasks no bot owns.
    host::EventLoop loop(host::EventLoop::Mode::virtual_time, {}, host_log);
    emulator::Discord discord(loop.clock(), loop.executor());
    auto bot_user = discord.create_bot("DovaRaze");
    emulator::GuildSetup setup;
    setup.name = "Demo Guild";
    setup.bot = bot_user;
    auto guild = discord.standard_guild(setup);
    auto attacker = discord.create_user("mallory");
    discord.add_member(guild.guild, attacker, {guild.admin_role});
    auto log_channel = discord.create_channel(guild.guild, emulator::ChannelSpec("dovaraze-log"));

    auto connection = discord.connect(bot_user);
    host::BotOptions options;
    options.extension_dirs = {DOVARAZE_LIB_DIR};
    options.cdn_base = discord.cdn().base_url();
    options.environment["VK_DOVARAZE_DIR"] = data_folder;
    options.loggers["vk_dovaraze"] = console_logger("vk_dovaraze", console);
    options.intents = dovaraze::kRequiredIntents;
    host::Bot bot(loop, *connection.rest, *connection.gateway, options);
    bot.add_ready_hook([&bot]() -> host::Async<void> {
        if (auto cog = bot.get_cog("DovaRaze"))
            co_await static_cast<dovaraze::DovaRaze&>(*cog).start_dovaraze_tasks();
    });

    auto say = [](const std::string& line) { std::cout << "* " << line << std::endl; };
    say(fmt::format("identifying with {}: the extension follows {}", host::intents::names(options.intents),
                    dovaraze::kRequiredIntentsWhy));
    try {
        auto boot = [](host::Bot& bot) -> host::Async<void> {
            co_await bot.login();
            co_await bot.load_extension("dovaraze");
        };
        loop.run_task(boot(bot));
    } catch (const std::exception& e) {
        std::cerr << "the extension failed to load: " << e.what() << std::endl;
        return 1;
    }
    bot.connect();
    loop.run_until_idle();
    if (const auto& closed = bot.gateway_close()) {
        std::cerr << "Discord refused the gateway session (" << closed->code << ": " << closed->reason << ")" << std::endl;
        return 1;
    }
    say(fmt::format("bot {} is ready in guild {} with {} channels", bot.user()->name, guild.guild,
                    bot.get_guild(guild.guild)->channels().size()));

    scenarios::Stage stage{loop, discord, bot, guild, attacker, log_channel, say};
    int played = 0;
    for (const auto& scenario : scenarios::all_scenarios()) {
        bool wanted = argc < 2;
        for (int i = 1; i < argc; ++i) wanted = wanted || scenario.name == argv[i];
        if (!wanted) continue;
        std::cout << "\n== " << scenario.name << ": " << scenario.summary << " ==" << std::endl;
        scenario.run(stage);
        ++played;
    }
    if (played == 0) {
        std::cerr << "no such scenario" << std::endl;
        return 2;
    }
    loop.run_task(bot.unload_extension("dovaraze"));
    bot.close();
    loop.run_until_idle();
    std::cout << "\n" << played << " scenario(s) played; data under " << data_folder << std::endl;
    return 0;
}
