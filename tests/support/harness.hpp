// A bot with the extension loaded, against the emulator, on virtual time: the fixture the
// extension's tests drive as users would (act as members, run the loop, read back the world,
// the files and the captured log records).
#pragma once
#include "emulator/discord.hpp"
#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dovaraze {
class DovaRaze;
}

namespace testing_support {

using host::Snowflake;

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
};

// Keeps every record of the loggers it is attached to.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> texts(std::optional<spdlog::level::level_enum> level = std::nullopt);
    bool contains(const std::string& needle);
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

// A fresh folder under the system's temp folder, removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Capturing loggers: "vk_dovaraze" and the host's own, both handed to the bot.
class LogCapture {
public:
    LogCapture();
    CaptureSink& extension() { return *extension_; }
    CaptureSink& host() { return *host_; }
    const std::shared_ptr<spdlog::logger>& extension_logger() const { return extension_logger_; }
    const std::shared_ptr<spdlog::logger>& host_logger() const { return host_logger_; }

private:
    std::shared_ptr<CaptureSink> extension_;
    std::shared_ptr<spdlog::logger> extension_logger_;
    std::shared_ptr<CaptureSink> host_;
    std::shared_ptr<spdlog::logger> host_logger_;
};

struct HarnessOptions {
    // Where the bot's managed role sits; none: at the top.
    std::optional<int> bot_role_position;
    // The host's ready handler awaits start_dovaraze_tasks, as a host must.
    bool start_tasks_on_ready = true;
    // Log in over REST before loading, so the bot's own user is known at construction.
    bool login_first = true;
    // Load the extension during start().
    bool load_extension = true;
};

class Harness {
public:
    explicit Harness(HarnessOptions options = {});
    ~Harness();

    // Connects the bot (it becomes ready) and loads the extension.
    void start();
    // Loads "dovaraze" from its shared library; rethrows the loader's error.
    void load_extension();
    // Removes the protection object as the host does on unload.
    void unload_extension();

    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    TempDir data;  // the bot's VK_DOVARAZE_DIR
    LogCapture logs;
    emulator::Discord discord{loop.clock(), loop.executor()};
    Snowflake bot_user = 0;
    emulator::StandardGuild g;
    std::unique_ptr<host::Bot> bot;

    dovaraze::DovaRaze& cog();
    host::GuildPtr guild() { return bot->get_guild(g.guild); }
    emulator::Actor actor(Snowflake user) { return discord.actor(user); }
    void settle() { loop.run_until_idle(); }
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

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& path);

}  // namespace testing_support
