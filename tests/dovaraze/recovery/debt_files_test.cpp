// What a guild is owed outlives the bot: a repair cut short by a stop goes on once the bot is back,
// from the history it was kept in, and the owner is told; nothing is made twice.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include <filesystem>

using namespace recovery_testing;

namespace {

// The states of the guild's losses as the history holds them, one per deletion.
std::vector<std::string> loss_states(Harness& h) {
    std::vector<std::string> out;
    for (const json& row : history_rows(h.data.path(), fmt::format("SELECT state FROM losses WHERE guild_id = {} "
                                                                   "ORDER BY deleted_id",
                                                                   h.g.guild)))
        out.push_back(row["state"].get<std::string>());
    return out;
}

// A protected guild with its backup, whose channels x-0…x-2 an administrator deletes; the
// recovery's first creation meets a 429 of fifty seconds, and the bot is stopped while it waits.
// The history then holds the three as owed.
struct StoppedRepair {
    Harness h;
    std::vector<std::string> names;

    StoppedRepair() {
        const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
        h.start();
        protect(h);
        take_backup(h);
        answer_429(h, "POST", "/guilds/{guild_id}/channels", 50, h.bot_user);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        EXPECT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        h.loop.run_for(10s);
        EXPECT_EQ(present(h, names), 0u);
        h.unload_extension();
        EXPECT_EQ(loss_states(h), std::vector<std::string>(names.size(), "owed"));
        // The run is over with the stop: nothing is made while the bot is away.
        h.loop.run_for(120s);
        EXPECT_EQ(present(h, names), 0u);
    }
};

}  // namespace

// The stop ends the run; started again on the same data folder, the bot makes each channel once
// and tells the owner the recovery went on after the restart.
TEST(DebtFiles, ARepairCutShortByAStopGoesOnAfterTheRestart) {
    StoppedRepair stopped;
    ASSERT_FALSE(::testing::Test::HasFailure());
    Harness& h = stopped.h;
    const std::vector<std::string>& names = stopped.names;
    h.load_extension();
    h.loop.run_for(120s);
    expect_each_once(h, names);
    EXPECT_TRUE(h.logs.extension().contains(fmt::format("DovaRaze: Resuming the recovery of guild {} after {}",
                                                        h.g.guild, h.g.admin)));
    const std::vector<json> alerts = direct_embeds(h, h.g.owner);
    ASSERT_FALSE(alerts.empty());
    EXPECT_NE(alerts.back().value("description", "").find("restarted"), std::string::npos) << alerts.back();
    EXPECT_NE(fields(alerts.back())["<a:94843fireball:1415550664897069226> Current Status"].find("**Server Restored**"),
              std::string::npos);
    // Nothing is owed any more; what was made is kept for the hour a repair reaches back.
    h.loop.run_for(5s);
    EXPECT_EQ(loss_states(h), std::vector<std::string>(names.size(), "made"));
}

// Stopped for longer than a repair reaches back: the channels are not made when the bot is back,
// and the owner is told each one's window ended while the bot was stopped.
TEST(DebtFiles, WhatWasLostLongerAgoThanARepairReachesBackIsReportedNotMade) {
    StoppedRepair stopped;
    ASSERT_FALSE(::testing::Test::HasFailure());
    Harness& h = stopped.h;
    const std::vector<std::string>& names = stopped.names;
    h.loop.run_for(std::chrono::minutes{61});
    h.load_extension();
    h.loop.run_for(120s);
    EXPECT_EQ(present(h, names), 0u);
    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null());
    const std::string actions = fields(summary)["Recovery Actions"];
    for (const std::string& name : names)
        EXPECT_NE(actions.find("Failed to restore deleted text channel: " + name +
                               " (its repair window ended while the bot was stopped)"),
                  std::string::npos)
            << actions;
    ASSERT_FALSE(direct_embeds(h, h.g.owner).empty());
}

// An administrator deletes x-0…x-2 while the audit log is five seconds behind, and the bot is
// stopped two seconds after the third deletion (unloaded as a deploy does, or killed: its files as
// they were then, nothing written by a stop): nobody knew yet who deleted them. Started again on
// the same folder, the bot reads the audit log back around the stop: the administrator is banned,
// each channel comes back once, and the owner is told.
TEST(DebtFiles, AStopBeforeTheBanLosesNoAttack) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "unloaded");
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
        h.start();
        protect(h);
        // On disk, as `dovaraze enable` leaves it.
        ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        take_backup(h);
        h.discord.set_audit_delay(5);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        h.loop.run_for(2s);
        ASSERT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin)) << "too late for the case";
        if (killed)
            kill_extension(h);
        else
            h.unload_extension();
        h.loop.run_for(30s);
        h.discord.set_audit_delay(0);
        h.load_extension();
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        wait_for_recovery(h);
        h.loop.run_for(60s);
        expect_each_once(h, names);
        EXPECT_TRUE(h.logs.extension().contains(fmt::format(
            "DovaRaze: Counted 3 actions in guild {} whose events were lost while the bot was stopped", h.g.guild)));
        EXPECT_NE(last_status(h).find("**Server Restored**"), std::string::npos) << last_status(h);
        // Punished once, before the stop or after it.
        EXPECT_EQ(h.logs.extension().starting(fmt::format("DovaRaze: Banned user {}", h.g.admin)).size(), 1u);
        if (HasFailure()) return;
    }
}

// The bot stops with a repair cut short (StoppedRepair), and starts with protection off: nothing is
// made, and the owner is told what waits. Once the owner turns protection on, the repair goes on.
TEST(DebtFiles, ADebtWaitsForProtectionToBeTurnedOn) {
    StoppedRepair stopped;
    ASSERT_FALSE(::testing::Test::HasFailure());
    Harness& h = stopped.h;
    const std::vector<std::string>& names = stopped.names;
    const auto config = h.config_dir() / fmt::format("{}_config.json", h.g.guild);
    json file = json::parse(read_file(config));
    file["enabled"] = false;
    write_file(config, file.dump());
    h.load_extension();
    h.loop.run_for(120s);
    EXPECT_EQ(present(h, names), 0u);
    const std::vector<json> told = direct_embeds(h, h.g.owner);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back().value("title", ""), "<:warningcircle:1394409293532364900> DovaRaze: Repair Waiting For Protection");
    EXPECT_NE(told.back().value("description", "").find("3 deleted items were still owed"), std::string::npos)
        << told.back();

    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze enable");
    h.loop.run_for(120s);
    expect_each_once(h, names);
    EXPECT_TRUE(h.logs.extension().contains(fmt::format("DovaRaze: Resuming the recovery of guild {} after {}",
                                                        h.g.guild, h.g.admin)));
}

// The attacker banned a member and deleted x-0…x-2; the repair lifted the ban and was stopped
// behind a 429 before it made the channels. The owner bans the member again while the bot is away,
// on purpose. The repair that goes on after the start makes the channels, and leaves the owner's
// ban alone: that ban was not the attacker's, and the lifting was taken up before the stop.
TEST(DebtFiles, AResumedRunUndoesOnlyWhatNoRunTookUp) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
    const Snowflake victim = h.discord.create_user("victim");
    h.discord.add_member(h.g.guild, victim);
    h.start();
    protect(h);
    take_backup(h);
    answer_429(h, "POST", "/guilds/{guild_id}/channels", 50, h.bot_user);
    h.actor(h.g.admin).ban(h.g.guild, victim);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    ASSERT_TRUE(h.loop.run_until([&] { return !is_banned(h.discord, h.g.guild, victim); }, 60s));
    h.loop.run_for(5s);
    h.unload_extension();
    h.actor(h.g.owner).ban(h.g.guild, victim);
    h.loop.run_for(60s);
    h.load_extension();
    h.loop.run_for(120s);
    expect_each_once(h, names);
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, victim)) << "the owner's ban was lifted";
}
