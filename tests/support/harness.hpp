// A bot with the extension loaded, against the emulator, on virtual time: the fixture the
// extension's tests drive as users would (act as members, run the loop, read back the world,
// the files and the captured log records).
#pragma once
#include "emulator/discord.hpp"
#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"

#include "tests/support/discord_read.hpp"
#include "tests/support/files.hpp"
#include "tests/support/history_read.hpp"
#include "tests/support/logs.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dovaraze {
class DovaRaze;
struct DovaRazeConfig;
}
namespace emulator::wire {
class RestFront;
struct TestCertificate;
}
namespace host::transport {
class HttpsRest;
}

namespace testing_support {

using host::Snowflake;

// Capturing loggers: "vk_dovaraze" and the host's own, both handed to the bot.
class LogCapture {
public:
    CaptureSink& extension() { return extension_.sink(); }
    CaptureSink& host() { return host_.sink(); }
    const std::shared_ptr<spdlog::logger>& extension_logger() const { return extension_.logger(); }
    const std::shared_ptr<spdlog::logger>& host_logger() const { return host_.logger(); }

private:
    CapturedLog extension_{"vk_dovaraze"};
    CapturedLog host_{"host"};
};

// How a test bot is set up to load the extension from the build: its library folder, the
// emulator's CDN, `data_dir` as VK_DOVARAZE_DIR, the two loggers and the intents it needs.
host::BotOptions extension_bot_options(emulator::Discord& discord, const std::filesystem::path& data_dir,
                                       std::shared_ptr<spdlog::logger> extension_log,
                                       std::shared_ptr<spdlog::logger> host_log);

struct HarnessOptions {
    // Where the bot's managed role sits; none: at the top.
    std::optional<int> bot_role_position;
    // The host's ready handler awaits start_dovaraze_tasks, as a host must.
    bool start_tasks_on_ready = true;
    // Log in over REST before loading, so the bot's own user is known at construction.
    bool login_first = true;
    // Load the extension during start().
    bool load_extension = true;
    // The command prefixes the bot answers to.
    std::vector<std::string> prefixes{"!"};
    // REST over HTTPS to the emulator's REST front on loopback sockets, paced by the host's own
    // rate-limit buckets as against Discord (the gateway stays in process).
    bool rest_over_wire = false;
    // With rest_over_wire: the longest a request waits for the rate limits before the transport
    // keeps it back (HttpsRestOptions::max_rate_limit_wait); none: the transport's own.
    std::optional<host::Duration> max_rate_limit_wait;
    // The loop on the real clock: for what costs real time (a disk, a lock, a thread held), which
    // virtual time cannot see.
    bool real_time = false;
};

class Harness {
public:
    explicit Harness(HarnessOptions options = {});
    ~Harness();

    // Connects the bot (it becomes ready) and loads the extension.
    void start();
    // Loads "dovaraze" from its shared library; rethrows the loader's error.
    void load_extension();
    // Removes the protection object as the host does on unload, its cog_unload run to the end.
    void unload_extension();

    host::EventLoop loop;
    TempDir data;  // the bot's VK_DOVARAZE_DIR
    LogCapture logs;
    emulator::Discord discord{loop.clock(), loop.executor()};
    Snowflake bot_user = 0;
    emulator::StandardGuild g;
    // With rest_over_wire: the front the bot's REST goes to, and the transport it goes through.
    std::unique_ptr<emulator::wire::TestCertificate> certificate;
    std::unique_ptr<emulator::wire::RestFront> front;
    std::unique_ptr<host::transport::HttpsRest> wire_rest;
    std::unique_ptr<host::Bot> bot;

    dovaraze::DovaRaze& cog();
    host::GuildPtr guild() { return bot->get_guild(g.guild); }
    emulator::Actor actor(Snowflake user) { return discord.actor(user); }
    void settle() { loop.run_until_idle(); }
    // Drops what the emulator's journal and the captured logs hold, their memory included, so
    // that what is measured next is what the bot keeps.
    void forget_records();
    template <class T>
    T run(host::Async<T> task) {
        return loop.run_task(std::move(task));
    }
    std::filesystem::path config_dir() const { return data.path() / "config"; }
    std::filesystem::path backup_dir() const { return data.path() / "backups"; }

private:
    HarnessOptions options_;
    emulator::Connection connection_;
};

// Protection on for the harness's guild, with the given punishment, reporting to its text channel.
dovaraze::DovaRazeConfig& protect(Harness& h, const std::string& punishment = "ban");
// A backup written into the bot's history as its own store writes one: the guild's document, its
// snapshot read at `read_at` (the bot's clock; none: a second before now).
struct HistoryBackup {
    Snowflake guild_id = 0;
    std::string text;
    std::optional<double> read_at;
};
// Writes the backups while the extension is unloaded; it reads them at its next load, as after a
// restart. Each is the guild's newest, and its file is written from it as the load checks it.
void write_history_backups(Harness& h, const std::vector<HistoryBackup>& backups);

// Runs the loop as EventLoop::run_until does, but looks at `done` after each turn of ready work, and
// never stays waiting for a job on another thread (the history's, a file write) to come back: for a
// condition that must come true while such a job is held (a disk slow to take a write). Virtual
// time moves only while no job is out, for at most `limit` of it; `real_limit` bounds the real time
// spent meanwhile.
bool run_until_beside_jobs(Harness& h, const std::function<bool()>& done, host::Duration limit,
                           std::chrono::milliseconds real_limit);

// Whether the extension logged exactly this line.
bool logged(Harness& h, const std::string& line);
// The guild's backup file, written now (refreshing the message cache with it), as its document.
// Throws when the backup fails.
host::json take_backup(Harness& h);

}  // namespace testing_support
