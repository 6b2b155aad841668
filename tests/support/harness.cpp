#include "tests/support/harness.hpp"

#include "dovaraze/core/dovaraze.hpp"
#include "emulator/cdn.hpp"
#include "host/spawn.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace testing_support {

std::vector<std::string> CaptureSink::texts(std::optional<spdlog::level::level_enum> level) {
    std::vector<std::string> out;
    for (const auto& record : records())
        if (!level || record.level == *level) out.push_back(record.text);
    return out;
}

bool CaptureSink::contains(const std::string& needle) {
    for (const auto& record : records())
        if (record.text.find(needle) != std::string::npos) return true;
    return false;
}

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("dovaraze-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture()
    : extension_(std::make_shared<CaptureSink>()), host_(std::make_shared<CaptureSink>()) {
    extension_logger_ = std::make_shared<spdlog::logger>("vk_dovaraze", extension_);
    extension_logger_->set_level(spdlog::level::trace);
    host_logger_ = std::make_shared<spdlog::logger>(host::kHostLogger, host_);
    host_logger_->set_level(spdlog::level::trace);
}

Harness::Harness(HarnessOptions options) : options_(options) {
    bot_user = discord.create_bot("DovaRaze");
    emulator::GuildSetup setup;
    setup.bot = bot_user;
    setup.bot_role_position = options.bot_role_position;
    g = discord.standard_guild(setup);
}

Harness::~Harness() {
    if (bot) bot->close();
    loop.run_until_idle();
}

void Harness::start() {
    connection_ = discord.connect(bot_user);
    host::BotOptions options;
    options.extension_dirs = {DOVARAZE_LIB_DIR};
    options.cdn_base = discord.cdn().base_url();
    options.environment["VK_DOVARAZE_DIR"] = data.path().string();
    options.loggers["vk_dovaraze"] = logs.extension_logger();
    options.loggers[host::kHostLogger] = logs.host_logger();
    bot = std::make_unique<host::Bot>(loop, *connection_.rest, *connection_.gateway, options);
    if (options_.start_tasks_on_ready) {
        bot->add_ready_hook([this]() -> host::Async<void> {
            if (auto cog = bot->get_cog("DovaRaze"))
                co_await static_cast<dovaraze::DovaRaze&>(*cog).start_dovaraze_tasks();
        });
    }
    if (options_.login_first) {
        auto login = [](host::Bot& bot) -> host::Async<void> { co_await bot.login(); };
        loop.run_task(login(*bot));
    }
    if (options_.load_extension) load_extension();
    bot->connect();
    loop.run_until_idle();
}

void Harness::load_extension() {
    auto load = [](host::Bot& bot) -> host::Async<void> { co_await bot.load_extension("dovaraze"); };
    loop.run_task(load(*bot));
}

void Harness::unload_extension() { bot->unload_extension("dovaraze"); }

dovaraze::DovaRaze& Harness::cog() {
    auto cog = bot->get_cog("DovaRaze");
    if (!cog) throw std::runtime_error("the extension is not loaded");
    return static_cast<dovaraze::DovaRaze&>(*cog);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace testing_support
