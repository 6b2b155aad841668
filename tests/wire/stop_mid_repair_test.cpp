// The runner stopped the moment Discord carries out a request of a nuke's punishment or repair (the
// ban, the last channel creation, the summary's post, the owner's alert): killed (SIGKILL) before it
// can read the answer, or asked to stop (SIGTERM) with the answer held until the stop is under way.
// Started again on the same data folder against the same Discord, which outlived it: the attacker
// is banned once, each channel is back once, and the attack is reported once, by one summary in the
// log channel and one alert to the owner.
// Then the runner killed as Discord carries out each creation of a repair in turn, the log channel
// and a role among what it makes: each item once, taken up by the repair as its own.
#include "tests/support/discord_read.hpp"
#include "tests/support/report_titles.hpp"
#include "tests/wire/runner_process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using host::json;
using host::Snowflake;
using testing_support::kOwnerAlertTitle;
using testing_support::kPunishmentTitle;
using testing_support::kSummaryTitle;

namespace {

enum class Stop { killed, terminated };

class StopMidRepair : public wire_test::RunnerFixture {
protected:
    std::size_t summaries() { return titled(g.text, kSummaryTitle); }
    std::size_t punishment_alerts() { return titled(g.text, kPunishmentTitle); }
    std::size_t alerts() {
        return titled(dm != 0 ? dm : testing_support::id_of(discord.actor(g.owner).open_dm(bot)), kOwnerAlertTitle);
    }
    std::size_t titled(Snowflake channel, const std::string& title) {
        return static_cast<std::size_t>(std::ranges::count(testing_support::embed_titles(discord, channel), title));
    }
    std::multiset<std::string> channel_names() {
        std::multiset<std::string> out;
        for (const auto& channel : discord.channels(g.guild)) out.insert(channel.value("name", ""));
        return out;
    }
    using At = std::function<bool(const emulator::wire::ReceivedRequest& request, int status)>;

    // The backed-up channels x-0…x-2, the runner started on a folder protecting the guild and its
    // backup taken; then the administrator deletes the three, and the runner is stopped the moment
    // Discord carried out a request `at` names, before it can read the answer (killed), or with the
    // answer held until the stop is under way (terminated). Returns once it has exited.
    void attack_stopping_at(At at, Stop stop) {
        for (const auto& name : names) doomed.push_back(discord.create_channel(g.guild, emulator::ChannelSpec(name)));
        testing_support::write_file(
            config_file(), fmt::format(R"({{"enabled": true, "punishment": "ban", "log_channel_id": {}}})", g.text));
        dm = testing_support::id_of(discord.actor(g.owner).open_dm(bot));

        first = run_live(discord.token(bot), ready);
        ASSERT_FALSE(first->exited()) << first->err();
        discord.actor(g.owner).send_message(g.text, "!dovaraze backup create");
        const auto backup = folder.path() / "data" / "backups" / fmt::format("backup_{}.json", g.guild);
        ASSERT_TRUE(loop.run_until([&] { return std::filesystem::exists(backup); }, 30s)) << first->out();
        loop.run_for(1s);

        rest_front.before_answering([&, at](const emulator::wire::ReceivedRequest& request, int status) -> double {
            if (first->exited() || status / 100 != 2 || !at(request, status)) return 0;
            if (stop == Stop::killed) {
                first->kill();
                return 0;
            }
            first->terminate();
            return 2;
        });
        for (Snowflake channel : doomed) discord.actor(g.admin).delete_channel(channel);
        ASSERT_TRUE(loop.run_until([&] { return first->exited(); }, 120s)) << first->out();
        rest_front.before_answering(nullptr);
        ASSERT_TRUE(testing_support::is_banned(discord, g.guild, g.admin));
    }

    // Started again on the same folder against the Discord that outlived the first: the attacker is
    // banned by one request, each channel is back once, and the attack is reported once, by one
    // "Anti-Nuke System Triggered" and one summary in the log channel and one alert to the owner.
    void expect_once_after_the_start() {
        loop.run_for(2s);
        auto second = run_live(discord.token(bot), ready);
        ASSERT_FALSE(second->exited()) << second->err();
        loop.run_until([&] { return summaries() > 0 && alerts() > 0; }, 120s);
        loop.run_for(10s);
        EXPECT_EQ(summaries(), 1u) << second->out();
        EXPECT_EQ(alerts(), 1u);
        EXPECT_EQ(punishment_alerts(), 1u);
        const auto now = channel_names();
        for (const auto& name : names) EXPECT_EQ(now.count(name), 1u) << name;
        EXPECT_TRUE(testing_support::is_banned(discord, g.guild, g.admin));
        EXPECT_EQ(discord.bans(g.guild).size(), 1u);
        EXPECT_EQ(discord.journal().count("PUT", fmt::format("/guilds/{}/bans/{}", g.guild, g.admin)), 1u);
        second->terminate();
        loop.run_until([&] { return second->exited(); }, 60s);
    }

    void stop_at_the_last_creation(Stop stop) {
        // The repair's third creation is carried out; then the bot stops before its answer is read.
        const std::string creations = fmt::format("/api/v10/guilds/{}/channels", g.guild);
        int made = 0;
        attack_stopping_at(
            [&](const emulator::wire::ReceivedRequest& request, int) {
                return request.method == "POST" && request.target == creations && ++made >= 3;
            },
            stop);
        if (HasFatalFailure()) return;
        ASSERT_EQ(made, 3);
        // A killed run reports nothing; a stop may read the held answer and report the attack itself.
        if (stop == Stop::killed) ASSERT_EQ(summaries(), 0u) << "reported before the stop";
        expect_once_after_the_start();
    }

    const std::vector<std::string> names = {"x-0", "x-1", "x-2"};
    std::vector<Snowflake> doomed;
    Snowflake dm = 0;
    std::unique_ptr<wire_test::RunnerProcess> first;
};

TEST_F(StopMidRepair, KilledAsTheLastCreationIsCarriedOut) { stop_at_the_last_creation(Stop::killed); }

TEST_F(StopMidRepair, TerminatedAsTheLastCreationIsCarriedOut) { stop_at_the_last_creation(Stop::terminated); }

// Killed as Discord bans the administrator, before the runner reads the answer: the count that
// reached the limit was committed with the punishment it called for, and the start finds the ban
// carried out, records it (no second ban) and repairs and reports as it would have live.
TEST_F(StopMidRepair, KilledAsThePunishmentIsCarriedOut) {
    const std::string ban = fmt::format("/api/v10/guilds/{}/bans/{}", g.guild, g.admin);
    attack_stopping_at(
        [&](const emulator::wire::ReceivedRequest& request, int) {
            return request.method == "PUT" && request.target == ban;
        },
        Stop::killed);
    if (HasFatalFailure()) return;
    ASSERT_EQ(summaries(), 0u) << "reported before the stop";
    expect_once_after_the_start();
}

// Killed as Discord posts the summary, or the owner's alert, before the runner reads the answer:
// the start finds what was posted and sends only what was not.
TEST_F(StopMidRepair, KilledAsTheSummaryIsPosted) {
    const std::string posts = fmt::format("/api/v10/channels/{}/messages", g.text);
    attack_stopping_at(
        [&](const emulator::wire::ReceivedRequest& request, int) {
            return request.method == "POST" && request.target == posts && summaries() > 0;
        },
        Stop::killed);
    if (HasFatalFailure()) return;
    ASSERT_EQ(summaries(), 1u);
    ASSERT_EQ(alerts(), 0u) << "the alert went before the stop";
    expect_once_after_the_start();
}

TEST_F(StopMidRepair, KilledAsTheAlertIsPosted) {
    attack_stopping_at(
        [&](const emulator::wire::ReceivedRequest& request, int) {
            return request.method == "POST" && request.target == fmt::format("/api/v10/channels/{}/messages", dm) &&
                   alerts() > 0;
        },
        Stop::killed);
    if (HasFatalFailure()) return;
    ASSERT_EQ(summaries(), 1u);
    ASSERT_EQ(alerts(), 1u);
    expect_once_after_the_start();
}

// The administrator deletes the role Mods, then #dovaraze-log (the log channel), #x-0 (whose
// permission names Mods) and #x-1, and is banned; the repair makes the three channels, then the
// role. The runner is killed as Discord carries out the repair's n-th creation, before it reads the
// answer, and started again on the same folder: every item is there once, the summary is in the log
// channel made again, and Mods's permission in #x-0 is back.
class KilledAtACreation : public StopMidRepair, public ::testing::WithParamInterface<int> {};

TEST_P(KilledAtACreation, EachItemIsMadeOnce) {
    const int creation = GetParam();
    const Snowflake mods = discord.create_role(g.guild, emulator::RoleSpec("Mods", emulator::perm::manage_messages));
    const Snowflake log = discord.create_channel(g.guild, emulator::ChannelSpec("dovaraze-log"));
    emulator::ChannelSpec x0_spec("x-0");
    x0_spec.overwrites = {emulator::Overwrite{mods, 0, emulator::perm::view_channel, 0}};
    const Snowflake x0 = discord.create_channel(g.guild, x0_spec);
    const Snowflake x1 = discord.create_channel(g.guild, emulator::ChannelSpec("x-1"));
    testing_support::write_file(
        config_file(), fmt::format(R"({{"enabled": true, "punishment": "ban", "log_channel_id": {}}})", log));

    auto first = run_live(discord.token(bot), ready);
    ASSERT_FALSE(first->exited()) << first->err();
    discord.actor(g.owner).send_message(g.text, "!dovaraze backup create");
    const auto backup = folder.path() / "data" / "backups" / fmt::format("backup_{}.json", g.guild);
    ASSERT_TRUE(loop.run_until([&] { return std::filesystem::exists(backup); }, 30s)) << first->out();
    loop.run_for(1s);

    const std::string channels = fmt::format("/api/v10/guilds/{}/channels", g.guild);
    const std::string roles = fmt::format("/api/v10/guilds/{}/roles", g.guild);
    int made = 0;
    rest_front.before_answering([&](const emulator::wire::ReceivedRequest& request, int status) -> double {
        if (request.method != "POST" || (request.target != channels && request.target != roles) ||
            status / 100 != 2 || ++made != creation)
            return 0;
        first->kill();
        return 0;
    });
    auto attacker = discord.actor(g.admin);
    attacker.delete_role(g.guild, mods);
    for (Snowflake channel : {log, x0, x1}) attacker.delete_channel(channel);
    ASSERT_TRUE(loop.run_until([&] { return first->exited(); }, 120s)) << first->out();
    rest_front.before_answering(nullptr);
    ASSERT_EQ(made, creation);
    ASSERT_TRUE(testing_support::is_banned(discord, g.guild, g.admin));

    loop.run_for(2s);
    auto second = run_live(discord.token(bot), ready);
    ASSERT_FALSE(second->exited()) << second->err();
    auto log_now = [&]() -> Snowflake {
        for (const auto& channel : discord.channels(g.guild))
            if (channel.value("name", "") == "dovaraze-log") return testing_support::id_of(channel);
        return 0;
    };
    loop.run_until([&] { return log_now() != 0 && titled(log_now(), kSummaryTitle) > 0 && alerts() > 0; }, 120s);
    loop.run_for(10s);
    const auto now = channel_names();
    for (const char* name : {"dovaraze-log", "x-0", "x-1"}) EXPECT_EQ(now.count(name), 1u) << name;
    std::size_t named_mods = 0;
    Snowflake mods_now = 0;
    for (const auto& role : discord.roles(g.guild))
        if (role.value("name", "") == "Mods") {
            ++named_mods;
            mods_now = testing_support::id_of(role);
        }
    EXPECT_EQ(named_mods, 1u);
    bool given_back = false;
    for (const auto& channel : discord.channels(g.guild))
        if (channel.value("name", "") == "x-0")
            for (const auto& overwrite : channel.value("permission_overwrites", json::array()))
                given_back = given_back || testing_support::id_of(overwrite) == mods_now;
    EXPECT_TRUE(given_back) << "Mods's permission in #x-0 is not back";
    ASSERT_NE(log_now(), 0u);
    EXPECT_EQ(titled(log_now(), kSummaryTitle), 1u) << second->out();
    EXPECT_EQ(alerts(), 1u);
    EXPECT_EQ(discord.bans(g.guild).size(), 1u);
    second->terminate();
    loop.run_until([&] { return second->exited(); }, 60s);
}

INSTANTIATE_TEST_SUITE_P(StopMidRepair, KilledAtACreation, ::testing::Values(1, 2, 3, 4),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return fmt::format("Creation{}", info.param);
                         });

}  // namespace
