// The runner as a process, against the emulator's fronts on loopback sockets (the test serves
// them on a real-time loop while the runner runs): the demo over the wire; a refused token and a
// session Discord ends with one clear line and a non-zero exit; a stop by SIGTERM that closes the
// session with 1000 and writes the configurations; the token never printed.
#include "emulator/discord.hpp"
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/rest_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "tests/support/files.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
using host::Snowflake;

namespace {

// The runner started with these arguments and extra environment, its output to files.
class RunnerProcess {
public:
    RunnerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  const std::filesystem::path& folder)
        : out_(folder / "stdout.txt"), err_(folder / "stderr.txt") {
        std::vector<std::string> argv_text = {RUNNER};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("DISCORD_TOKEN=", 0) == 0 || entry.rfind("VK_DOVARAZE_DIR=", 0) == 0) continue;
            env_text.push_back(entry);
        }
        env_text.insert(env_text.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        if (posix_spawn(&pid_, RUNNER, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~RunnerProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    // Whether it has exited (its status then kept).
    bool exited() {
        if (status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }
    int exit_code() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }
    void terminate() { ::kill(pid_, SIGTERM); }
    std::string out() const { return testing_support::read_file(out_); }
    std::string err() const { return testing_support::read_file(err_); }

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class RunnerTest : public ::testing::Test {
protected:
    RunnerTest() {
        bot = discord.create_bot("DovaRaze");
        g = discord.standard_guild(bot);
        rest_front.start();
        testing_support::write_file(folder.path() / "ca.pem", certificate.certificate_pem);
    }

    // The runner against the fronts with `token`; runs the loop until it exits or `until` holds.
    std::unique_ptr<RunnerProcess> run_live(const std::string& token, std::function<bool(RunnerProcess&)> until = nullptr,
                                            std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--api-base", rest_front.api_base(), "--ca-file",
                                         (folder.path() / "ca.pem").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto process = std::make_unique<RunnerProcess>(
            args, std::vector<std::string>{"DISCORD_TOKEN=" + token, "VK_DOVARAZE_DIR=" + (folder.path() / "data").string()},
            folder.path());
        EXPECT_TRUE(process->started());
        loop.run_until([&] { return process->exited() || (until && until(*process)); }, 120s);
        return process;
    }

    host::EventLoop loop{host::EventLoop::Mode::real};
    emulator::Discord discord{loop.clock(), loop.executor()};
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    emulator::wire::RestFront rest_front{discord, loop.executor(), certificate};
    emulator::wire::GatewayFront gateway_front{discord, certificate};
    testing_support::TempDir folder;
    Snowflake bot = 0;
    emulator::StandardGuild g;
};

}  // namespace

TEST_F(RunnerTest, ARefusedTokenIsOneClearLineAndAFailedExit) {
    auto runner = run_live("not-the-token");
    ASSERT_TRUE(runner->exited());
    EXPECT_EQ(runner->exit_code(), 1);
    EXPECT_EQ(runner->err(), "error: Discord refused the bot token (401 Unauthorized): check DISCORD_TOKEN or the token file\n");
    EXPECT_EQ(runner->out().find("not-the-token"), std::string::npos);
    EXPECT_EQ(gateway_front.stats().connections, 0);
}

TEST_F(RunnerTest, DisallowedIntentsEndTheRunWithTheirCause) {
    discord.withhold_intents(bot, host::intents::message_content);
    auto runner = run_live(discord.token(bot));
    ASSERT_TRUE(runner->exited());
    EXPECT_EQ(runner->exit_code(), 1);
    const std::string err = runner->err();
    EXPECT_NE(err.find("error: the gateway session ended (4014): disallowed intent(s)"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(gateway_front.stats().connections, 1);
    for (const std::string& text : {runner->out(), err}) EXPECT_EQ(text.find(discord.token(bot)), std::string::npos);
}

// A token reset while the bot runs: the next identify is refused with 4004, and the run ends
// with that cause instead of identifying again and again.
TEST_F(RunnerTest, ATokenResetWhileRunningEndsTheRunWith4004) {
    auto ready = [&](RunnerProcess& p) { return p.out().find("Ready as DovaRaze") != std::string::npos; };
    const std::string old_token = discord.token(bot);
    auto runner = run_live(old_token, ready);
    ASSERT_FALSE(runner->exited()) << runner->err();
    discord.reset_token(bot);
    gateway_front.send_invalid_session(false);
    loop.run_until([&] { return runner->exited(); }, 60s);
    ASSERT_TRUE(runner->exited());
    EXPECT_EQ(runner->exit_code(), 1);
    EXPECT_EQ(runner->err(),
              "error: the gateway session ended (4004): authentication failed: the bot token is not valid (reset or "
              "mistyped)\n");
    EXPECT_LE(gateway_front.stats().connections, 2);  // one refused identify, no retry loop
    for (const std::string& text : {runner->out(), runner->err()}) EXPECT_EQ(text.find(old_token), std::string::npos);
}

TEST_F(RunnerTest, SigtermClosesWith1000AndWritesTheConfigurations) {
    auto ready = [&](RunnerProcess& p) { return p.out().find("Ready as DovaRaze") != std::string::npos; };
    auto runner = run_live(discord.token(bot), ready);
    ASSERT_FALSE(runner->exited()) << runner->err();
    // A channel made in the guild: the monitors read the guild's configuration, which the
    // extension then keeps, unsaved, until its next save.
    discord.actor(g.owner).create_channel(g.guild, "new-room");
    loop.run_for(500ms);
    const auto config = folder.path() / "data" / "config" / (std::to_string(g.guild) + "_config.json");
    EXPECT_FALSE(std::filesystem::exists(config));
    runner->terminate();
    loop.run_until([&] { return runner->exited(); }, 60s);
    ASSERT_TRUE(runner->exited());
    EXPECT_EQ(runner->exit_code(), 0) << runner->err();
    loop.run_for(200ms);
    EXPECT_EQ(gateway_front.stats().client_close_codes, std::vector<int>{1000});
    EXPECT_TRUE(std::filesystem::exists(config));
    EXPECT_EQ(runner->out().find(discord.token(bot)), std::string::npos);
    EXPECT_EQ(runner->err(), "");
}

TEST_F(RunnerTest, ShardOptionsAreChecked) {
    auto runner = run_live(discord.token(bot), nullptr, {"--shards", "2-3", "--shard-count", "2"});
    ASSERT_TRUE(runner->exited());
    EXPECT_EQ(runner->exit_code(), 1);
    EXPECT_EQ(runner->err(), "error: shards 2-3: a bot split into 2 shards has shards 0-1\n");
}

TEST(Runner, TheDemoPlaysOverLoopbackSockets) {
    testing_support::TempDir folder;
    RunnerProcess runner({"--wire", "start-up"}, {"VK_DOVARAZE_DIR=" + (folder.path() / "data").string()}, folder.path());
    ASSERT_TRUE(runner.started());
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!runner.exited() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(runner.exited());
    EXPECT_EQ(runner.exit_code(), 0) << runner.err();
    const std::string out = runner.out();
    EXPECT_NE(out.find("* the emulated Discord serves https://127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("1 scenario(s) played"), std::string::npos) << out;
}
