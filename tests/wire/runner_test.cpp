// The runner as a process, against the emulator's fronts on loopback sockets (the test serves
// them on a real-time loop while the runner runs): the demo over the wire, in a folder of its own
// that never touches a live bot's; a refused token (at the start or later) and a session Discord
// ends with one clear line and a non-zero exit, whatever signal follows; a stop by SIGTERM that
// closes the session with 1000 and writes the configurations, and a second signal that ends a stop
// that hangs; the message cache in the Redis it is given; the token never printed.
#include "dovaraze/enforcement/cache_codec.hpp"
#include "tests/support/redis_server.hpp"
#include "tests/wire/runner_process.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using host::Snowflake;
using wire_test::RunnerFixture;
using wire_test::RunnerProcess;

namespace {

// The stand-in extension whose unload hangs, in a folder of its own (tests/wire/CMakeLists.txt).
const std::string kHeldUnloadDir = (runner::build_tree() / "test-extensions" / "held").string();

class RunnerTest : public RunnerFixture {};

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

// A stop that hangs (the unload waits on a file write that does not end) is ended by a second
// signal within seconds, the session still closed with 1000, with a failed exit that says why.
TEST_F(RunnerTest, ASecondSignalEndsAStopThatHangs) {
    auto runner = run_live(discord.token(bot), ready, {"--extension-dir", kHeldUnloadDir});
    ASSERT_FALSE(runner->exited()) << runner->err();
    runner->terminate();
    loop.run_until([&] { return runner->exited() || held(*runner); }, 30s);
    loop.run_for(500ms);
    ASSERT_FALSE(runner->exited()) << runner->out();
    const auto signalled = std::chrono::steady_clock::now();
    runner->terminate();
    loop.run_until([&] { return runner->exited(); }, 10s);
    ASSERT_TRUE(runner->exited());
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    EXPECT_EQ(runner->exit_code(), 1);
    EXPECT_EQ(runner->err(),
              "error: stopped before every configuration was written (the extension had not finished unloading)\n");
    loop.run_for(200ms);
    EXPECT_EQ(gateway_front.stats().client_close_codes, std::vector<int>{1000});
}

// A session Discord ended for good stays the exit's cause whatever signal comes during the stop
// that follows, and the signal ends that stop within seconds too.
TEST_F(RunnerTest, AFatalCloseKeepsItsCauseWhateverSignalFollows) {
    discord.withhold_intents(bot, host::intents::message_content);
    auto runner = run_live(discord.token(bot), held, {"--extension-dir", kHeldUnloadDir}, {"HELD_UNLOAD_SECONDS=4"});
    ASSERT_FALSE(runner->exited()) << runner->err();
    const auto signalled = std::chrono::steady_clock::now();
    runner->terminate();
    loop.run_until([&] { return runner->exited(); }, 10s);
    ASSERT_TRUE(runner->exited());
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
    EXPECT_EQ(runner->exit_code(), 1);
    const std::string err = runner->err();
    EXPECT_EQ(err.rfind("error: the gateway session ended (4014): disallowed intent(s)", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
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

// A token reset in the middle of the run: the request Discord refuses ends the run as a refused
// login does, after the configurations are written and the session is closed with 1000.
TEST_F(RunnerTest, ATokenRefusedMidRunEndsTheRunAsAtTheStart) {
    const std::string old_token = discord.token(bot);
    auto runner = run_live(old_token, ready);
    ASSERT_FALSE(runner->exited()) << runner->err();
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    // The next request the bot sends is refused: its answer to a command, which has by then made
    // the guild's configuration.
    rest_front.reset_token_at(rest_front.requests() + 1);
    discord.actor(g.owner).send_message(g.text, "!dovaraze status");
    loop.run_until([&] { return runner->exited(); }, 60s);
    ASSERT_TRUE(runner->exited());
    EXPECT_EQ(runner->exit_code(), 1);
    EXPECT_EQ(runner->err(), "error: Discord refused the bot token (401 Unauthorized): check DISCORD_TOKEN or the token file\n");
    loop.run_for(200ms);
    EXPECT_EQ(gateway_front.stats().client_close_codes, std::vector<int>{1000});
    EXPECT_TRUE(std::filesystem::exists(config_file()));
    for (const std::string& text : {runner->out(), runner->err()}) EXPECT_EQ(text.find(old_token), std::string::npos);
}

// With REDIS_URL the runner connects the extension's store: a message posted in a protected
// channel is kept in that Redis, and when Redis goes away the bot carries on with the cache in
// memory.
TEST_F(RunnerTest, TheMessageCacheIsKeptInTheRedisItIsGiven) {
    auto server = testing_support::RedisServer::launch();
    if (!server) GTEST_SKIP() << "redis-server is not installed";
    testing_support::write_file(config_file(), R"({"enabled": true})");
    auto runner = run_live(discord.token(bot), ready, {}, {"REDIS_URL=" + server->url()});
    ASSERT_FALSE(runner->exited()) << runner->err();
    EXPECT_NE(runner->out().find("Redis: in use for the message cache"), std::string::npos) << runner->out();

    auto redis = tarnlink::RedisClient::from_url(loop.clock(), server->url());
    const std::string key = "dovaraze:messages:" + std::to_string(g.text);
    discord.actor(g.member).send_message(g.text, "kept across restarts");
    std::optional<std::string> stored;
    for (int tries = 0; tries < 300 && !stored; ++tries) {
        loop.run_for(100ms);
        stored = loop.run_task(redis->get(key));
    }
    ASSERT_TRUE(stored.has_value()) << runner->out();
    const host::json messages = dovaraze::decode_value(dovaraze::gzip_decompress(*stored));
    ASSERT_EQ(messages.size(), 1u) << messages.dump();
    EXPECT_EQ(messages[0]["content"], "kept across restarts");
    EXPECT_EQ(runner->out().find(server->url()), std::string::npos);
    EXPECT_EQ(runner->out().find(testing_support::RedisServer::password()), std::string::npos);

    server->kill();
    discord.actor(g.member).send_message(g.text, "kept in memory");
    auto fell_back = [](RunnerProcess& p) {
        return p.out().find("Redis is unreachable; DovaRaze caches in memory until it is back") != std::string::npos;
    };
    loop.run_until([&] { return runner->exited() || fell_back(*runner); }, 30s);
    ASSERT_TRUE(fell_back(*runner)) << runner->out();
    // Still protecting: a command is answered.
    const std::size_t before = discord.messages(g.text).size();
    discord.actor(g.owner).send_message(g.text, "!dovaraze status");
    loop.run_until([&] { return runner->exited() || discord.messages(g.text).size() > before + 1; }, 30s);
    EXPECT_GT(discord.messages(g.text).size(), before + 1);
    runner->terminate();
    loop.run_until([&] { return runner->exited(); }, 60s);
    ASSERT_TRUE(runner->exited());
    EXPECT_EQ(runner->exit_code(), 0) << runner->err();
}

TEST_F(RunnerTest, WithoutRedisUrlTheCacheStaysInMemoryAndSaysSo) {
    auto runner = run_live(discord.token(bot), ready);
    ASSERT_FALSE(runner->exited()) << runner->err();
    EXPECT_NE(runner->out().find("Redis: not in use (REDIS_URL is not set)"), std::string::npos) << runner->out();
    runner->terminate();
    loop.run_until([&] { return runner->exited(); }, 60s);
    EXPECT_EQ(runner->exit_code(), 0) << runner->err();
}

namespace {

// Every file under `folder`, by its path there, with its bytes.
std::map<std::string, std::string> contents(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            out[std::filesystem::relative(entry.path(), folder).string()] = testing_support::read_file(entry.path());
    return out;
}

// The runner with these arguments and environment in `folder`, to its end.
std::unique_ptr<RunnerProcess> run_to_end(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                          const std::filesystem::path& folder) {
    auto runner = std::make_unique<RunnerProcess>(args, env, folder);
    EXPECT_TRUE(runner->started());
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (!runner->exited() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(runner->exited());
    return runner;
}

}  // namespace

// A live bot's folder named by VK_DOVARAZE_DIR is left byte for byte as it was by the demo, in
// process and over the wire; the demo plays in its own folder, cleared and played again at each
// run.
TEST(Runner, TheDemoPlaysInItsOwnFolderAndNeverTouchesTheLiveBots) {
    testing_support::TempDir folder;
    const auto live = folder.path() / "live";
    testing_support::write_file(live / "config" / "42_config.json", "{\n    \"enabled\": true,\n    \"whitelist\": [7]\n}");
    testing_support::write_file(live / "quarantine.json", "{}");
    const auto before = contents(live);
    const auto demo = folder.path() / "demo_data";
    const std::vector<std::string> env = {"VK_DOVARAZE_DIR=" + live.string()};
    const std::vector<std::vector<std::string>> runs = {{"start-up"}, {"--wire", "start-up"}};
    for (const auto& args : runs) {
        SCOPED_TRACE(args.front());
        if (std::filesystem::exists(demo)) testing_support::write_file(demo / "stray.txt", "from an earlier run");
        auto runner = run_to_end(args, env, folder.path());
        EXPECT_EQ(runner->exit_code(), 0) << runner->err();
        EXPECT_NE(runner->out().find("1 scenario(s) played; data under demo_data"), std::string::npos) << runner->out();
        EXPECT_EQ(contents(live), before);
        EXPECT_TRUE(std::filesystem::is_regular_file(demo / ".dovaraze-demo"));
        EXPECT_FALSE(std::filesystem::exists(demo / "stray.txt"));
        EXPECT_FALSE(testing_support::listing(demo / "config").empty());
    }
}

// A folder the demo did not make is refused with one line and left as it was, be it the default
// one or one named with --data; a new folder named with --data is made and played in.
TEST(Runner, TheDemoRefusesAFolderItDidNotMake) {
    testing_support::TempDir folder;
    for (const std::string name : {"demo_data", "mine"}) {
        SCOPED_TRACE(name);
        testing_support::write_file(folder.path() / name / "keep.txt", "somebody's");
        const auto before = contents(folder.path() / name);
        std::vector<std::string> args = {"start-up"};
        if (name != "demo_data") args = {"--data", name, "start-up"};
        auto runner = run_to_end(args, {}, folder.path());
        EXPECT_EQ(runner->exit_code(), 1);
        EXPECT_EQ(runner->err(), "error: " + name +
                                     " was not made by the demo (it holds no .dovaraze-demo marker): it is left as it "
                                     "is; name another folder with --data\n");
        EXPECT_EQ(contents(folder.path() / name), before);
    }
    auto runner = run_to_end({"--data", "elsewhere/demo", "start-up"}, {}, folder.path());
    EXPECT_EQ(runner->exit_code(), 0) << runner->err();
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() / "elsewhere" / "demo" / ".dovaraze-demo"));
}

// What scripts/demo.sh runs: the demo, even with a token in the environment.
TEST(Runner, DemoPlaysTheDemoWhateverTheEnvironmentHolds) {
    testing_support::TempDir folder;
    auto runner = run_to_end({"--demo", "start-up"}, {"DISCORD_TOKEN=Zq9-not-for-the-demo"}, folder.path());
    EXPECT_EQ(runner->exit_code(), 0) << runner->err();
    EXPECT_NE(runner->out().find("1 scenario(s) played"), std::string::npos) << runner->out();
    EXPECT_EQ(runner->out().find("Zq9-not-for-the-demo"), std::string::npos);
}

// --help and -h print the usage to standard output and exit 0, with or without a token and
// whatever else is named, making nothing; an unknown option, however it is spelled, is refused
// with the usage on standard error and exit 2, and is never taken for a scenario's name.
TEST(Runner, HelpPrintsTheUsageAndAnUnknownOptionIsRefused) {
    testing_support::TempDir folder;
    const std::vector<std::vector<std::string>> helps = {{"--help"}, {"-h"}, {"--wire", "-h", "start-up"}};
    for (const auto& args : helps) {
        for (const std::vector<std::string>& env : {std::vector<std::string>{}, {"DISCORD_TOKEN=Zq9-not-for-help"}}) {
            SCOPED_TRACE(::testing::PrintToString(args) + (env.empty() ? "" : " with a token"));
            auto runner = run_to_end(args, env, folder.path());
            EXPECT_EQ(runner->exit_code(), 0) << runner->err();
            EXPECT_EQ(runner->out().rfind("usage: dovaraze_runner", 0), 0u) << runner->out();
            EXPECT_NE(runner->out().find("--help"), std::string::npos) << runner->out();
            EXPECT_EQ(runner->err(), "");
            EXPECT_FALSE(std::filesystem::exists(folder.path() / "demo_data"));
        }
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, {"-x"}, {"start-up", "-"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        auto runner = run_to_end(args, {}, folder.path());
        EXPECT_EQ(runner->exit_code(), 2);
        EXPECT_EQ(runner->out(), "");
        EXPECT_EQ(runner->err().rfind("error: unknown option " + args.back() + "\nusage: dovaraze_runner", 0), 0u)
            << runner->err();
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "demo_data"));
    }
}
