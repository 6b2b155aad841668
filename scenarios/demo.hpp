// The demo's world: a bot with the extension in a guild of the emulated Discord, on virtual time,
// reached in process or over loopback sockets (the emulator's REST and gateway fronts with TLS,
// the bot on the HTTPS and WSS transports it would use against Discord). The runner plays it;
// the end-to-end tests play it both ways and compare.
#pragma once
#include "emulator/discord.hpp"
#include "host/bot.hpp"
#include "host/loop.hpp"
#include "scenarios/scenario.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace spdlog {
class logger;
}

namespace scenarios {

enum class DemoTransport { in_process, wire };

struct DemoOptions {
    DemoTransport transport = DemoTransport::in_process;
    std::filesystem::path data_folder;         // the extension's VK_DOVARAZE_DIR
    std::filesystem::path extension_dir;       // where libdovaraze.so is
    std::function<void(const std::string&)> say;  // narration
    std::function<void(const Scenario&)> heading;  // before each scenario
    std::shared_ptr<spdlog::logger> host_log;      // the loop's and the bot's records
    std::shared_ptr<spdlog::logger> extension_log;  // "vk_dovaraze"
};

class Demo {
public:
    explicit Demo(DemoOptions options);
    ~Demo();
    Demo(const Demo&) = delete;
    Demo& operator=(const Demo&) = delete;

    // Logs in, loads the extension and connects until the bot is ready; the reason when that fails.
    std::optional<std::string> start();
    // Plays the scenarios of these names (every one when empty), in the demo's order; returns how
    // many were played.
    int play(const std::vector<std::string>& names = {});
    // Unloads the extension (every configuration written) and closes the session.
    void stop();

    host::EventLoop& loop() { return loop_; }
    emulator::Discord& discord() { return discord_; }
    host::Bot& bot() { return *bot_; }
    const Stage& stage() const { return *stage_; }

    struct Wire;

private:
    DemoOptions options_;
    host::EventLoop loop_;
    emulator::Discord discord_;
    std::unique_ptr<Wire> wire_;  // the fronts and the bot's wire transports, over loopback
    emulator::Connection in_process_;
    std::unique_ptr<host::Bot> bot_;
    std::unique_ptr<Stage> stage_;
};

}  // namespace scenarios
