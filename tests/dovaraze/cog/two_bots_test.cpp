// Two bots in one process, each with the extension loaded, its own data folder and its own log:
// nothing of one protection object leaks into the other.
#include "apps/build_tree.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/intents.hpp"
#include "emulator/discord.hpp"
#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace std::chrono_literals;

using namespace testing_support;

namespace {

// One bot with its own account, guild, connection, data folder and log. Only the loop and the
// emulated service are shared, so anything of one side seen on the other must have come through
// the extension itself.
struct BotSide {
    BotSide(host::EventLoop& loop, emulator::Discord& discord, const std::string& name) {
        bot_user = discord.create_bot(name);
        emulator::GuildSetup setup;
        setup.name = name + "'s guild";
        setup.bot = bot_user;
        g = discord.standard_guild(setup);
        connection = discord.connect(bot_user);
        host::BotOptions options;
        options.extension_dirs = {runner::library_dir()};
        options.environment["VK_DOVARAZE_DIR"] = data.path().string();
        options.loggers["vk_dovaraze"] = log.logger();
        options.intents = dovaraze::kRequiredIntents;
        bot = std::make_unique<host::Bot>(loop, *connection.rest, *connection.gateway, options);
        // Login comes before the extension load, and the gateway is connected only after both have
        // finished, so the extension is in place before the first event arrives.
        auto boot = [](host::Bot& bot) -> host::Async<void> {
            co_await bot.login();
            co_await bot.load_extension("dovaraze");
        };
        loop.run_task(boot(*bot));
        bot->connect();
    }
    // The cast is unchecked and the pointer is dereferenced at once, so call this only while the
    // extension is loaded.
    dovaraze::DovaRaze& cog() { return static_cast<dovaraze::DovaRaze&>(*bot->get_cog("DovaRaze")); }

    Snowflake bot_user = 0;
    emulator::StandardGuild g;
    emulator::Connection connection;
    TempDir data;
    CapturedLog log;
    // Declared last so that it is destroyed first, while the connection, folder and log it was
    // built with still exist.
    std::unique_ptr<host::Bot> bot;
};

}  // namespace

TEST(TwoBots, EachProtectionObjectKeepsItsOwnFolderAndLog) {
    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    emulator::Discord discord{loop.clock(), loop.executor()};
    BotSide a(loop, discord, "Alpha");
    BotSide b(loop, discord, "Beta");
    loop.run_until_idle();

    // A reference into the first bot's live settings: the edits take effect in place, and the save
    // below writes the file looked for later.
    auto& config = a.cog().configs().get_guild_config(a.g.guild);
    config.enabled = true;
    config.punishment = "ban";
    loop.run_task(a.cog().configs().save_config(a.g.guild));
    auto attacker = discord.actor(a.g.admin);
    // Three deletions, two seconds apart on the loop's clock, are enough to cross the threshold
    // and bring the ban.
    for (Snowflake channel : {a.g.text, a.g.voice, a.g.announcement}) {
        attacker.delete_channel(channel);
        loop.run_for(2s);
    }

    EXPECT_TRUE(is_banned(discord, a.g.guild, a.g.admin));
    EXPECT_TRUE(std::filesystem::exists(a.data.path() / "config" / fmt::format("{}_config.json", a.g.guild)));
    // The file name carries the first bot's guild id, so finding it here would mean a save went to
    // the wrong folder.
    EXPECT_FALSE(std::filesystem::exists(b.data.path() / "config" / fmt::format("{}_config.json", a.g.guild)));
    EXPECT_TRUE(a.log->contains("exceeded channel_delete threshold"));
    EXPECT_FALSE(b.log->contains("exceeded channel_delete threshold"));
    EXPECT_TRUE(b.cog().enforcement().recent_actions().empty());

    // Each extension is unloaded while its bot is still open; the loop then runs until idle to
    // finish what closing left queued before the locals are destroyed.
    for (BotSide* side : {&a, &b}) {
        loop.run_task(side->bot->unload_extension("dovaraze"));
        side->bot->close();
    }
    loop.run_until_idle();
}
