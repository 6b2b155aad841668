// The emulated Discord on loopback sockets, and the runner started against it as a process of its
// own.
#pragma once
#include "emulator/discord.hpp"
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/rest_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "tests/support/files.hpp"
#include "tests/support/runner_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wire_test {

using testing_support::kRunner;
using testing_support::RunnerProcess;

// The emulated Discord served on loopback sockets by this process, on a real-time loop, with a bot
// and its standard guild; the runner started against it with a data folder of its own.
class RunnerFixture : public ::testing::Test {
protected:
    RunnerFixture() {
        bot = discord.create_bot("DovaRaze");
        g = discord.standard_guild(bot);
        rest_front.start();
        testing_support::write_file(folder.path() / "ca.pem", certificate.certificate_pem);
    }

    // The runner against the fronts with `token` (and `env` besides); runs the loop until it exits
    // or `until` holds.
    std::unique_ptr<RunnerProcess> run_live(const std::string& token, std::function<bool(RunnerProcess&)> until = nullptr,
                                            std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        std::vector<std::string> args = {"--api-base", rest_front.api_base(), "--ca-file",
                                         (folder.path() / "ca.pem").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        env.push_back("DISCORD_TOKEN=" + token);
        env.push_back("VK_DOVARAZE_DIR=" + (folder.path() / "data").string());
        auto process = std::make_unique<RunnerProcess>(args, env, folder.path(), modes);
        EXPECT_TRUE(process->started());
        loop.run_until([&] { return process->exited() || (until && until(*process)); }, std::chrono::seconds(120));
        return process;
    }

    static bool ready(RunnerProcess& p) { return p.out().find("Ready as DovaRaze") != std::string::npos; }
    // The stand-in extension's unload has begun, and holds the stop.
    static bool held(RunnerProcess& p) { return p.out().find("Unload held") != std::string::npos; }
    std::filesystem::path config_file() const {
        return folder.path() / "data" / "config" / (std::to_string(g.guild) + "_config.json");
    }

    host::EventLoop loop{host::EventLoop::Mode::real};
    emulator::Discord discord{loop.clock(), loop.executor()};
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    emulator::wire::RestFront rest_front{discord, loop.executor(), certificate};
    emulator::wire::GatewayFront gateway_front{discord, certificate};
    testing_support::TempDir folder;
    host::Snowflake bot = 0;
    emulator::StandardGuild g;
    // How the runners run_live starts from now on.
    testing_support::Modes modes = testing_support::Modes::as_started;
};

}  // namespace wire_test
