// The host end to end: extensions loaded from their libraries, against the emulator.
#include "apps/build_tree.hpp"
#include "emulator/cdn.hpp"
#include "emulator/discord.hpp"
#include "host/bot.hpp"
#include "host/extension.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <random>
#include <map>
#include <sstream>

using namespace std::chrono_literals;

namespace {

using host::Snowflake;

// The probe extension's folder in the build tree (tests/host/CMakeLists.txt).
std::filesystem::path probe_dir() { return runner::build_tree() / "test-extensions"; }

// One emulated guild and a bot's connection to it, on a virtual clock. The constructor leaves
// `bot` empty; start() makes it, so whatever a test puts into `environment` must be there before
// that call.
struct World {
    explicit World(std::optional<int> bot_role_position = std::nullopt) {
        probe = std::make_shared<spdlog::logger>("probe", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
        // Only the message text is written, so the tests can search `log` for the probe's exact
        // words.
        probe->set_pattern("%v");
        bot_user = discord.create_bot("Probe");
        emulator::GuildSetup setup;
        setup.bot = bot_user;
        setup.bot_role_position = bot_role_position;
        g = discord.standard_guild(setup);
        connection = discord.connect(bot_user);
    }
    ~World() {
        // A test may end without start(), leaving no bot. After closing, the loop runs until idle
        // while the members that pending work may use still exist.
        if (bot) bot->close();
        loop.run_until_idle();
    }
    void start(std::vector<std::filesystem::path> dirs, const std::string& extension) {
        host::BotOptions options;
        options.extension_dirs = std::move(dirs);
        options.environment = environment;
        // The probe extension asks the bot for a logger by this same name, which is how its
        // reports end up in `log`.
        options.loggers["probe"] = probe;
        // The probe names the member behind an audit entry; the extension needs its own set.
        options.intents = host::intents::unprivileged | host::intents::guild_members | host::intents::message_content;
        bot = std::make_unique<host::Bot>(loop, *connection.rest, *connection.gateway, options);
        // The coroutine takes what it needs as parameters, which live in its frame. Captures would
        // live in the lambda object instead.
        auto boot = [](host::Bot& bot, std::string name) -> host::Async<void> {
            co_await bot.login();
            co_await bot.load_extension(name);
        };
        // A failed load throws from here, with `bot` already set, so a test can still inspect it.
        // Connecting comes after, so the extension's listeners are in place before the gateway's
        // events arrive.
        loop.run_task(boot(*bot, extension));
        bot->connect();
        loop.run_until_idle();
    }

    // Declared before `discord`, which is built from its clock and executor; members are
    // constructed in order of declaration.
    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    emulator::Discord discord{loop.clock(), loop.executor()};
    Snowflake bot_user = 0;
    emulator::StandardGuild g;
    emulator::Connection connection;
    std::unique_ptr<host::Bot> bot;
    std::map<std::string, std::string> environment;
    std::ostringstream log;
    std::shared_ptr<spdlog::logger> probe;
};

std::string id(Snowflake v) { return std::to_string(v); }

}  // namespace

TEST(HostEndToEnd, ExtensionAttributesADeletionAndItsBanSucceedsBelowTheBot) {
    World w;  // the bot's role sits on top
    w.start({probe_dir()}, "probe");
    auto attacker = w.discord.create_user("mallory");
    w.discord.add_member(w.g.guild, attacker, {w.g.admin_role});
    // Lets the bot take in the new member before the deletion, so that the audit entry's user can
    // resolve to a member, as "(member: true)" demands.
    w.loop.run_until_idle();

    w.discord.actor(attacker).delete_channel(w.g.voice);
    w.loop.run_until_idle();

    EXPECT_NE(w.log.str().find("deleted by " + id(attacker) + " (member: true)"), std::string::npos) << w.log.str();
    EXPECT_NE(w.log.str().find("banned " + id(attacker)), std::string::npos) << w.log.str();
    auto bans = w.discord.bans(w.g.guild);
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0]["user"]["id"], id(attacker));
    // The newest audit entry is the ban, made by the bot, with the reason it gave.
    auto entries = w.discord.audit_log(w.g.guild);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0]["action_type"], 22);
    EXPECT_EQ(entries[0]["user_id"], id(w.bot_user));
    EXPECT_EQ(entries[0]["target_id"], id(attacker));
    EXPECT_EQ(entries[0]["reason"], "probe: channel deleted");
    // The ban also took the member out of the guild.
    EXPECT_TRUE(w.discord.member(w.g.guild, attacker).is_null());
}

TEST(HostEndToEnd, BanOfAMemberAtOrAboveTheBotIsForbidden) {
    World w(1);  // the bot's role at the bottom, below the attacker's Administrator role
    w.start({probe_dir()}, "probe");
    w.discord.actor(w.g.admin).delete_channel(w.g.voice);
    w.loop.run_until_idle();
    EXPECT_NE(w.log.str().find("deleted by " + id(w.g.admin)), std::string::npos) << w.log.str();
    // The probe catches the refusal and logs its text, so this checks the status, the error code
    // and the message together.
    EXPECT_NE(w.log.str().find("forbidden: 403 Forbidden (error code: 50013): Missing Permissions"), std::string::npos)
        << w.log.str();
    EXPECT_TRUE(w.discord.bans(w.g.guild).empty());
    // The refused ban changed nothing: no ban is listed and the member is still there.
    EXPECT_FALSE(w.discord.member(w.g.guild, w.g.admin).is_null());
}

TEST(HostEndToEnd, ATooManyRequestsAnswerIsWaitedOutAndRetried) {
    World w;
    w.start({probe_dir()}, "probe");
    emulator::Fault fault;
    fault.method = "GET";
    fault.path = "/guilds/{guild_id}/audit-logs";
    fault.status = 429;
    fault.retry_after = 2.5;
    // The first request is refused and the second answered, so the journal must show two, 2.5
    // seconds apart.
    fault.times = 1;
    w.discord.add_fault(fault);
    w.discord.actor(w.g.admin).delete_channel(w.g.voice);
    // The retry falls due on the virtual clock, so the loop must run past 2.5 seconds; ten leaves
    // room.
    w.loop.run_for(10s);
    auto& journal = w.discord.journal();
    std::vector<double> times;
    for (const auto& entry : journal.entries())
        if (entry.method == "GET" && entry.path.find("/audit-logs") != std::string::npos) times.push_back(entry.time);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_DOUBLE_EQ(times[1] - times[0], 2.5);
    // The probe has no retry of its own, so its report shows that the host waited and then handed
    // it the later answer.
    EXPECT_NE(w.log.str().find("deleted by " + id(w.g.admin)), std::string::npos);
}

TEST(HostEndToEnd, TheExtensionCannotLoadWithoutTarnlink) {
    // Only the extension's own library in a folder, as a host with tarnlink missing has it.
    std::random_device rd;
    // The random suffix keeps runs at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("no-tarnlink-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(runner::library_dir() / "libdovaraze.so", dir / "libdovaraze.so");
    World w;
    try {
        w.start({dir}, "dovaraze");
        ADD_FAILURE() << "the extension loaded without tarnlink";
    } catch (const host::ExtensionFailed& e) {
        // The failure must name the library that could not be found, not merely say that loading
        // failed.
        EXPECT_NE(std::string(e.what()).find("libtarnlink.so"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(w.bot->cogs().empty());
    std::filesystem::remove_all(dir);
}

TEST(HostEndToEnd, TheExtensionLoadsBesideTarnlink) {
    auto dir = std::filesystem::temp_directory_path() / "dovaraze-load-test-data";
    World w;
    // Set before start(), which copies the environment into the bot's options.
    w.environment["VK_DOVARAZE_DIR"] = dir.string();
    w.start({runner::library_dir()}, "dovaraze");
    EXPECT_TRUE(w.bot->get_cog("DovaRaze"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config"));
    // With no logger of its own from the host, the extension's records go to one discarding sink.
    auto logger = w.bot->logger("vk_dovaraze");
    EXPECT_EQ(logger->sinks().size(), 1u);
    // Unloaded before its data folder is removed, so the extension is gone by the time its files
    // are.
    w.loop.run_task(w.bot->unload_extension("dovaraze"));
    std::filesystem::remove_all(dir);
}
