// Stands in for the extension in the runner's tests of a stop that hangs: its unload waits on a
// blocking job of its file thread, as a configuration write to a disk that hangs would, for
// HELD_UNLOAD_SECONDS (an hour when unset). It says when its unload starts on the
// "vk_dovaraze" logger.
#include "host/bot.hpp"
#include "host/cog.hpp"
#include "host/extension.hpp"
#include "host/worker_thread.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

class HeldUnload : public host::Cog {
public:
    explicit HeldUnload(host::Bot& bot)
        : host::Cog("HeldUnload"), log_(bot.logger("vk_dovaraze")), file_thread_(&bot.clock()) {}

    host::Async<void> cog_unload() override {
        const char* held = std::getenv("HELD_UNLOAD_SECONDS");
        const double seconds = held ? std::atof(held) : 3600;
        log_->info("Unload held for {:.0f} s", seconds);
        co_await file_thread_.run([seconds] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
        log_->info("Unload done");
    }

private:
    std::shared_ptr<spdlog::logger> log_;
    host::WorkerThread file_thread_;
};

host::Async<void> setup(host::Bot& bot) { co_await bot.add_cog(std::make_shared<HeldUnload>(bot)); }

}  // namespace

HOST_EXTENSION("dovaraze", &setup)
