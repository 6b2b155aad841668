// What an attack took stays owed until it is back: a backup written while the repair waits takes
// nothing from it (no repair reads it), an attacker who acts again during a long block gets every deletion undone, a
// channel whose category a second account deletes while it is made goes back inside the category
// made again, and what a run read already, counted late, starts no second run.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "emulator/wire/rest_front.hpp"
#include "host/spawn.hpp"

#include <filesystem>
#include <fstream>
#include <set>

using namespace recovery_testing;
using restore_testing::backup_path;
using restore_testing::id_text;
using restore_testing::names_of;


// The owner restores twelve channels, each request half a second slow; meanwhile an administrator
// deletes three others and is banned, and the recovery waits for the guild's turn. The hourly
// pass comes round then (the backup an hour old), or the owner asks for a backup: it is written at
// once, holding the guild half-restored and half-attacked. The three come back once each. Then a
// second administrator deletes all fifteen: no repair reads the backup written meanwhile, and each
// comes back once more.
TEST(OwedRepairs, ABackupTakenWhileTheRecoveryWaitsTakesNothingFromIt) {
    for (const bool by_command : {false, true}) {
        SCOPED_TRACE(by_command ? "the backup command" : "the hourly pass");
        HarnessOptions options;
        options.start_tasks_on_ready = false;
        Harness h(options);
        std::vector<std::string> restored, attacked;
        const std::vector<Snowflake> gone = named_channels(h, "r", 12, restored);
        const std::vector<Snowflake> doomed = named_channels(h, "x", 3, attacked);
        const Snowflake second = second_admin(h);
        h.start();
        protect(h).backup_interval = 1;
        take_backup(h);
        start_slow_restoration(h, gone, 0.5);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        const std::size_t written_before = h.logs.extension().starting("Backup for ").size();
        if (by_command) {
            h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup create");
        } else {
            backups_due(h);
            host::spawn(h.loop.executor(), h.cog().backup().backup_servers(), "hourly backups");
        }
        ASSERT_TRUE(h.loop.run_until(
            [&] { return h.logs.extension().starting("Backup for ").size() > written_before; }, 120s))
            << "the backup waited";
        EXPECT_TRUE(restore_answer(h).is_null()) << "the restoration ended before the backup was written";
        ASSERT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 600s)) << "no answer";
        h.loop.run_for(120s);
        expect_each_once(h, restored);
        expect_each_once(h, attacked);

        h.discord.set_latency(0);
        std::vector<std::string> all = restored;
        all.insert(all.end(), attacked.begin(), attacked.end());
        for (const std::string& name : all) {
            const json channel = channel_named(h, name);
            if (!channel.is_null()) h.actor(second).delete_channel(id_text(channel["id"]));
        }
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, second); }, 60s));
        h.loop.run_for(300s);
        expect_each_once(h, all);
    }
}

// The attacker bans a member, makes a channel and deletes three; the ban of the attacker meets a
// global block of an hour and is given up. They go on deleting channels three at a time, once at
// +50 minutes (or every ten minutes), and the later punishment's ban lands when the block ends.
// Everything they did is undone, what they did first too, whichever of the two punishments leads
// to the repair: every channel back once, the member unbanned, their channel gone. Repeated: the
// two punishments race.
TEST(OwedRepairs, AnAttackerWhoActsAgainDuringALongBlockGetsEveryDeletionUndone) {
    struct Case {
        const char* name;
        std::vector<int> later;  // minutes after the first three
    };
    const Case cases[] = {
        {"three more at +50 min", {50}},
        {"three more every ten minutes", {10, 20, 30, 40, 50}},
    };
    for (const Case& c : cases)
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
            HarnessOptions options;
            options.rest_over_wire = true;
            Harness h(options);
            std::vector<std::string> names;
            const std::vector<Snowflake> doomed =
                named_channels(h, "d", 3 * static_cast<int>(c.later.size() + 1), names);
            h.start();
            protect(h).auto_recover = true;
            take_backup(h);
            emulator::wire::EdgeAnswer held;
            held.method = "PUT";
            held.path = "/guilds/{guild_id}/bans/{user_id}";
            held.retry_after = 3600;
            held.global = true;
            held.scope = "global";
            held.times = 1;
            h.front->answer_at_edge(held);

            auto a = h.actor(h.g.admin);
            std::size_t next = 0;
            auto delete_three = [&] {
                for (int i = 0; i < 3; ++i, ++next) {
                    a.delete_channel(doomed[next]);
                    h.loop.run_for(500ms);
                }
            };
            a.ban(h.g.guild, h.g.member);
            a.create_channel(h.g.guild, "spam-zone");
            delete_three();
            int at = 0;
            for (int minutes : c.later) {
                h.loop.run_for(host::Duration(std::chrono::minutes(minutes - at) - 1500ms));
                at = minutes;
                delete_three();
            }
            h.loop.run_for(host::Duration(std::chrono::minutes(70 - at)));
            ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
            expect_each_once(h, names);
            EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.member));
            EXPECT_TRUE(channel_named(h, "spam-zone").is_null());
            if (HasFailure()) return;
        }
}

// An administrator deletes three channels of the category Vault and is banned; the recovery makes
// them again inside Vault, each request slow. The moment the first is back a second administrator
// deletes Vault and two other channels and is banned in turn, while the next channel's creation is
// on its way with Vault as its parent. Every channel comes back once, and the three inside the
// category made again.
TEST(OwedRepairs, AChannelWhoseCategoryGoesWhileItIsMadeGoesBackInsideItOnceItIsBack) {
    for (const double latency : {0.1, 0.5}) {
        SCOPED_TRACE(fmt::format("requests {} s slow", latency));
        Harness h;
        const Snowflake vault =
            h.discord.create_channel(h.g.guild, emulator::ChannelSpec("Vault", emulator::guild_category));
        std::vector<std::string> rooms, others;
        const std::vector<Snowflake> inside = named_channels(h, "room", 3, rooms, vault);
        const std::vector<Snowflake> elsewhere = named_channels(h, "other", 2, others);
        const Snowflake second = second_admin(h);
        h.start();
        protect(h);
        take_backup(h);
        h.discord.set_latency(latency);
        for (Snowflake channel : inside) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return !channel_named(h, "room-0").is_null(); }, 60s));
        auto b = h.actor(second);
        b.delete_channel(vault);
        for (Snowflake channel : elsewhere) b.delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, second); }, 60s));
        h.loop.run_for(180s);

        expect_each_once(h, rooms);
        expect_each_once(h, others);
        expect_each_once(h, {"Vault"});
        const json category = channel_named(h, "Vault");
        ASSERT_FALSE(category.is_null());
        for (const std::string& room : rooms) EXPECT_EQ(channel_named(h, room)["parent_id"], category["id"]) << room;
    }
}

// The attacker makes two channels and then deletes three, and the backup cannot be read. The
// creations show in the audit log five seconds late, so they are counted only once the attacker is
// punished and the run has ended on the backup: that run covered them, and no second one starts.
// One run, one error, every round.
TEST(OwedRepairs, WhatARunTookUpCountedLateStartsNoSecondRun) {
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = named_channels(h, "d", 3, names);
        h.start();
        protect(h);
        write_history_backups(h, {{h.g.guild, "{\"guild_id\": "}});
        auto a = h.actor(h.g.admin);
        h.discord.set_audit_delay(5);
        a.create_channel(h.g.guild, "spam-0");
        a.create_channel(h.g.guild, "spam-1");
        h.discord.set_audit_delay(0);
        for (Snowflake channel : doomed) a.delete_channel(channel);
        h.loop.run_for(120s);
        ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
        EXPECT_EQ(h.logs.extension().count_lines(release_line(h)), 1u);
        EXPECT_EQ(h.logs.extension().count_starting(spdlog::level::err, "Error loading backup for recovery: "), 1u);
        // Both creations were counted after the punishment: the case this is about.
        const std::string late =
            fmt::format("DovaRaze: {} was counted for channel_create in guild {} after their punishment", h.g.admin,
                        h.g.guild);
        EXPECT_EQ(h.logs.extension().starting(late).size(), 2u);
        if (HasFailure()) return;
    }
}

// An administrator deletes two channels; a backup is taken then, before anyone could tell an
// attack from a tidy-up; then the third, and they are banned.
// The recovery works from what the channels were when they went: all three come back, though the
// backup it reads lacks the first two.
TEST(OwedRepairs, WhatWasLostIsPinnedWhenItIsLost) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    auto a = h.actor(h.g.admin);
    a.delete_channel(doomed[0]);
    a.delete_channel(doomed[1]);
    h.loop.run_for(5s);
    take_backup(h);
    ASSERT_EQ(backed_up_text_channels(h).count("x-0"), 0u);
    a.delete_channel(doomed[2]);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    expect_each_once(h, names);
}

// The recovery puts three channels back into the category Vault, each request slow; the owner
// deletes Vault the moment the first is back, while the next is on its way into it. That channel
// is owed, and the reports say so: "Recovery Continuing" naming it, never "Server Restored". Once
// the recovery looks again it is made (Vault is gone for good, so at the top level), and the
// reports say the server is restored.
TEST(OwedRepairs, TheReportsSayRestoredOnlyOnceNothingIsOwed) {
    constexpr const char* kStatus = "<a:94843fireball:1415550664897069226> Current Status";
    constexpr const char* kNotYetUndone = "<:warningcircle:1394409293532364900> Not Yet Undone";
    Harness h;
    const Snowflake vault = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("Vault", emulator::guild_category));
    std::vector<std::string> rooms;
    const std::vector<Snowflake> inside = named_channels(h, "room", 3, rooms, vault);
    h.start();
    protect(h);
    take_backup(h);
    h.discord.set_latency(0.5);
    for (Snowflake channel : inside) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return !channel_named(h, "room-0").is_null(); }, 60s));
    h.actor(h.g.owner).delete_channel(vault);
    ASSERT_TRUE(h.loop.run_until([&] { return direct_embeds(h, h.g.owner).size() >= 1; }, 60s));

    auto first = fields(direct_embeds(h, h.g.owner)[0]);
    EXPECT_NE(first[kStatus].find("Recovery Continuing"), std::string::npos) << first[kStatus];
    EXPECT_EQ(first[kStatus].find("Server Restored"), std::string::npos) << first[kStatus];
    EXPECT_NE(first[kNotYetUndone].find("text channel room-1"), std::string::npos) << first[kNotYetUndone];
    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null());
    EXPECT_NE(fields(summary)[kNotYetUndone].find("text channel room-1"), std::string::npos);

    ASSERT_TRUE(h.loop.run_until([&] { return direct_embeds(h, h.g.owner).size() >= 2; }, 120s));
    h.loop.run_for(30s);
    expect_each_once(h, rooms);
    auto last = fields(direct_embeds(h, h.g.owner).back());
    EXPECT_NE(last[kStatus].find("**Server Restored**"), std::string::npos) << last[kStatus];
    EXPECT_FALSE(last.count(kNotYetUndone));
}

// Two administrators nuke one after the other: the first deletes x-0…x-2, the second y-0…y-2, and
// both are banned. The first run makes the x channels again; the second run's first creation meets
// a 429 of forty seconds. Every alert the owner gets while the y channels are missing says so and
// names them, the first run's follow-up after its look again included (it reads what is owed as it
// writes, not what its first pass saw); the last, once the second run made them, says the server
// is restored.
TEST(OwedRepairs, EveryAlertNamesWhatIsMissingAsItIsWritten) {
    constexpr const char* kStatus = "<a:94843fireball:1415550664897069226> Current Status";
    constexpr const char* kNotYetUndone = "<:warningcircle:1394409293532364900> Not Yet Undone";
    Harness h;
    std::vector<std::string> xs, ys;
    const std::vector<Snowflake> first_doomed = named_channels(h, "x", 3, xs);
    const std::vector<Snowflake> second_doomed = named_channels(h, "y", 3, ys);
    const Snowflake second = second_admin(h);
    h.start();
    protect(h);
    take_backup(h);
    h.discord.set_latency(0.2);
    for (Snowflake channel : first_doomed) h.actor(h.g.admin).delete_channel(channel);
    for (Snowflake channel : second_doomed) h.actor(second).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return present(h, xs) == xs.size(); }, 60s));
    ASSERT_EQ(present(h, ys), 0u);
    answer_429(h, "POST", "/guilds/{guild_id}/channels", 40, h.bot_user);
    ASSERT_TRUE(h.loop.run_until([&] { return present(h, ys) == ys.size(); }, 120s));
    h.loop.run_for(60s);
    expect_each_once(h, xs);
    expect_each_once(h, ys);

    const std::vector<json> alerts = direct_embeds(h, h.g.owner);
    ASSERT_GE(alerts.size(), 3u);
    for (std::size_t i = 0; i + 1 < alerts.size(); ++i) {
        SCOPED_TRACE(fmt::format("alert {}", i));
        auto said = fields(alerts[i]);
        EXPECT_NE(said[kStatus].find("Recovery Continuing"), std::string::npos) << said[kStatus];
        for (const std::string& y : ys) EXPECT_NE(said[kNotYetUndone].find(y), std::string::npos) << said[kNotYetUndone];
    }
    // The first run's follow-up, written while the y channels waited: exactly what was missing.
    auto follow_up = fields(alerts[alerts.size() - 2]);
    EXPECT_EQ(follow_up[kNotYetUndone], "• text channel y-0\n• text channel y-1\n• text channel y-2");
    auto last = fields(alerts.back());
    EXPECT_NE(last[kStatus].find("**Server Restored**"), std::string::npos) << last[kStatus];
    EXPECT_FALSE(last.count(kNotYetUndone));
}

// An administrator deletes x-0…x-2 and is banned, and the recovery cannot read the audit log: it
// gives up what it could not make, naming it, and nothing is left owed to a repair that does not
// run. The owner restores the three and asks for a backup: it is taken. A second administrator
// later deletes y-0…y-2 and is banned: they come back, and the owner's last alert says the server
// is restored, naming nothing that stands.
TEST(OwedRepairs, WhatARunThatCouldNotReadLeftIsGivenUpNotOwedForEver) {
    Harness h;
    std::vector<std::string> first, second;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 3, first);
    const std::vector<Snowflake> later = named_channels(h, "y", 3, second);
    const Snowflake other = second_admin(h);
    h.start();
    protect(h).auto_recover = false;
    take_backup(h);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    h.loop.run_for(30s);
    emulator::Fault refused;
    refused.method = "GET";
    refused.path = "/guilds/{guild_id}/audit-logs";
    refused.status = 403;
    refused.code = 50013;
    h.discord.add_fault(refused);
    auto attacker = h.run(h.bot->fetch_user(h.g.admin));
    h.run(h.cog().recovery().recover_changes(h.guild(), attacker));
    h.loop.run_for(30s);
    h.discord.clear_faults();
    EXPECT_EQ(present(h, first), 0u);

    const json answer = restore_testing::restore_by_command(h);
    ASSERT_FALSE(answer.is_null());
    expect_each_once(h, first);
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup create");
    ASSERT_TRUE(h.loop.run_until(
        [&] { return !embed_titled(h, h.g.text, "<:check:1328304584464273449> Server Backup Created").is_null(); }, 60s))
        << "the backup was not taken";

    h.cog().configs().get_guild_config(h.g.guild).auto_recover = true;
    for (Snowflake channel : later) h.actor(other).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, other); }, 60s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    expect_each_once(h, second);
    const std::vector<json> alerts = direct_embeds(h, h.g.owner);
    ASSERT_FALSE(alerts.empty());
    const std::string status = fields(alerts.back())["<a:94843fireball:1415550664897069226> Current Status"];
    EXPECT_NE(status.find("**Server Restored**"), std::string::npos) << alerts.back();
    EXPECT_EQ(alerts.back().dump().find("x-0"), std::string::npos) << alerts.back();
}
