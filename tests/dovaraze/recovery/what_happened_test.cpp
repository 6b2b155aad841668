// Every repair, restore and start decides from what happened: a stop loses no attack and counts
// nothing twice, each action counts at its own moment, an attack no repair follows stays the
// attack until the owner restores, the owner's restore reads the backup it confirmed (or the only
// one there is, saying so), what was deleted while a backup was being written takes its form from
// it, and a report says when the backup it read may hold the attacker's changes.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "host/spawn.hpp"

using namespace recovery_testing;
using restore_testing::id_text;
using restore_testing::restore_by_command;

namespace {

enum class Away { killed_mid_attack, unloaded_mid_attack, down_during_attack };

const char* away_name(Away away) {
    switch (away) {
        case Away::killed_mid_attack: return "killed 2 s after, the audit log 5 s behind";
        case Away::unloaded_mid_attack: return "unloaded 2 s after, the audit log 5 s behind";
        case Away::down_during_attack: return "done while the bot was down";
    }
    return "";
}

// Starts the attack `attack` in `h` so that the bot is not there to see the end of it, as `away`
// says; the bot is back 30 s later.
template <class Attack>
void attack_around_a_stop(Harness& h, Away away, Attack attack) {
    ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
    if (away == Away::down_during_attack) {
        h.unload_extension();
        attack();
    } else {
        h.discord.set_audit_delay(5);
        attack();
        h.loop.run_for(2s);
        ASSERT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin)) << "too late for the case";
        if (away == Away::killed_mid_attack)
            kill_extension(h);
        else
            h.unload_extension();
    }
    h.loop.run_for(30s);
    h.discord.set_audit_delay(0);
    h.load_extension();
}

std::size_t bans_of(Harness& h, Snowflake user) {
    return h.logs.extension().starting(fmt::format("DovaRaze: Banned user {}", user)).size();
}

// The bot's restore prompt: the first embed titled so in the text channel.
json restore_prompt(Harness& h) {
    for (const json& message : h.discord.messages(h.g.text))
        for (const json& embed : message.value("embeds", json::array()))
            if (embed.value("title", "").find("Confirm Server Restoration") != std::string::npos) return embed;
    return nullptr;
}

}  // namespace

// An administrator deletes three channels the backup holds around a stop of the bot (in the last
// seconds before it, while the audit log is behind, or while the bot is down). At the start the
// audit log is read back from the bot's last sign of life: the administrator is banned once, and
// each channel comes back once.
TEST(WhatHappened, DeletionsAroundAStopArePunishedAndRepairedAtTheStart) {
    for (const Away away : {Away::killed_mid_attack, Away::unloaded_mid_attack, Away::down_during_attack}) {
        SCOPED_TRACE(away_name(away));
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        attack_around_a_stop(h, away, [&] {
            for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        });
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        wait_for_recovery(h);
        h.loop.run_for(60s);
        expect_each_once(h, names);
        EXPECT_EQ(bans_of(h, h.g.admin), 1u);
        if (HasFailure()) return;
    }
}

// The same with three channels made after the last backup: nothing was captured for them (no backup
// holds them), and still the start reads their deletions back. The administrator is banned once,
// and the report names each as not in the backup, as it does when the bot saw the attack live.
TEST(WhatHappened, DeletionsOfWhatNoBackupHoldsArePunishedAtTheStartAndNamed) {
    for (const Away away : {Away::killed_mid_attack, Away::down_during_attack}) {
        SCOPED_TRACE(away_name(away));
        Harness h;
        h.start();
        protect(h);
        take_backup(h);
        std::vector<std::string> names;
        const std::vector<Snowflake> unsaved = named_channels(h, "unsaved", 3, names);
        h.settle();
        attack_around_a_stop(h, away, [&] {
            for (Snowflake channel : unsaved) h.actor(h.g.admin).delete_channel(channel);
        });
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        wait_for_recovery(h);
        h.loop.run_for(60s);
        EXPECT_EQ(bans_of(h, h.g.admin), 1u);
        const json summary = embed_titled(h, h.g.text, kSummaryTitle);
        ASSERT_FALSE(summary.is_null());
        const std::string actions = fields(summary)["Recovery Actions"];
        for (const std::string& name : names)
            EXPECT_NE(actions.find("Failed to restore deleted text channel: " + name + " (not in the backup)"),
                      std::string::npos)
                << actions;
        if (HasFailure()) return;
    }
}

// Four bans by an administrator, the guild's ban limit, around a stop: nothing of them was captured
// (a ban loses no channel), and still the start reads them back: the administrator is banned once,
// and the four members are let back in.
TEST(WhatHappened, BansAroundAStopArePunishedAndLiftedAtTheStart) {
    for (const Away away : {Away::killed_mid_attack, Away::down_during_attack}) {
        SCOPED_TRACE(away_name(away));
        Harness h;
        std::vector<Snowflake> victims;
        for (int i = 0; i < 4; ++i) {
            victims.push_back(h.discord.create_user(fmt::format("victim-{}", i)));
            h.discord.add_member(h.g.guild, victims.back());
        }
        h.start();
        protect(h).thresholds.insert_or_assign("ban", 4);
        take_backup(h);
        attack_around_a_stop(h, away, [&] {
            for (Snowflake victim : victims) h.actor(h.g.admin).ban(h.g.guild, victim);
        });
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        wait_for_recovery(h);
        for (Snowflake victim : victims) EXPECT_FALSE(is_banned(h.discord, h.g.guild, victim)) << victim;
        EXPECT_EQ(bans_of(h, h.g.admin), 1u);
        if (HasFailure()) return;
    }
}

// A moderator deletes two channels, and a third later. What was counted before a restart counts at
// its own moment after it, as it would have without the restart: the third sixty-five minutes
// after the first two is alone in its hour (not punished), the third thirty minutes after them
// makes three (banned), however long before it the bot restarted.
TEST(WhatHappened, WhatWasCountedBeforeAStopCountsAtItsOwnMoment) {
    struct Case {
        int restart_at;  // minutes after the first two; none: no restart
        int third_at;
        bool banned;
    };
    for (const Case c : {Case{0, 65, false}, Case{50, 65, false}, Case{0, 30, true}, Case{20, 30, true}}) {
        SCOPED_TRACE(fmt::format("restarted at +{} min, the third at +{} min", c.restart_at, c.third_at));
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        const Snowflake moderator = second_admin(h, "moderator");
        h.actor(moderator).delete_channel(doomed[0]);
        h.actor(moderator).delete_channel(doomed[1]);
        int at = 0;
        if (c.restart_at > 0) {
            h.loop.run_for(std::chrono::minutes{c.restart_at});
            at = c.restart_at;
            ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
            h.unload_extension();
            h.load_extension();
        }
        h.loop.run_for(std::chrono::minutes{c.third_at - at});
        h.actor(moderator).delete_channel(doomed[2]);
        h.loop.run_for(60s);
        EXPECT_EQ(is_banned(h.discord, h.g.guild, moderator), c.banned);
        if (HasFailure()) return;
    }
}

// The changes the revert listeners and the invite monitor count (a role's permissions, the server's
// name, an invite made) are each kept with their own audit entry's moment, as deletions are: an
// administrator makes one fewer than the guild's limit of one kind, the bot stops and starts again,
// and they make one more. Across a quick restart (down 30 s, 20 minutes in) the earlier ones still
// count and the last, 30 minutes after them, reaches the limit: banned. After a long stop (from 5 to
// 55 minutes in) they are not counted again at the start, and the last, 65 minutes after them, is
// alone in its hour: not banned.
TEST(WhatHappened, EveryKindOfCountedChangeKeepsItsOwnMomentAcrossAStop) {
    struct Kind {
        const char* name;
        int before;  // the guild's limit of the kind, less one
    };
    struct Stop {
        const char* name;
        int down_at, up_at, last_at;  // minutes after the first changes
        bool banned;
    };
    const Kind kinds[] = {{"a role's permissions changed", 2}, {"the server renamed", 1}, {"an invite made", 4}};
    const Stop stops[] = {{"a quick restart", 20, 20, 30, true}, {"a long stop", 5, 55, 65, false}};
    for (const Kind& kind : kinds)
        for (const Stop& stop : stops) {
            SCOPED_TRACE(fmt::format("{}, {}", kind.name, stop.name));
            Harness h;
            h.start();
            protect(h).auto_recover = false;
            ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
            std::uint64_t permissions =
                std::stoull(h.discord.role(h.g.guild, h.g.member_role)["permissions"].get<std::string>());
            int made = 0;
            auto change = [&] {
                ++made;
                if (kind.name == kinds[0].name) {
                    permissions ^= std::uint64_t{1} << 11;  // Send Messages
                    h.actor(h.g.admin).edit_role(h.g.guild, h.g.member_role,
                                                 json{{"permissions", std::to_string(permissions)}});
                } else if (kind.name == kinds[1].name) {
                    h.actor(h.g.admin).rename_guild(h.g.guild, fmt::format("renamed-{}", made));
                } else {
                    h.actor(h.g.admin).create_invite(h.g.text);
                }
                h.loop.run_for(15s);
            };
            for (int i = 0; i < kind.before; ++i) change();
            ASSERT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
            h.loop.run_for(std::chrono::minutes{stop.down_at});
            h.unload_extension();
            h.loop.run_for(std::chrono::minutes{stop.up_at - stop.down_at} + 30s);
            h.load_extension();
            h.loop.run_for(std::chrono::minutes{stop.last_at - stop.up_at} - 30s);
            change();
            h.loop.run_for(60s);
            EXPECT_EQ(is_banned(h.discord, h.g.guild, h.g.admin), stop.banned);
            if (HasFailure()) return;
        }
}

// With automatic recovery off an administrator nukes three channels and is banned; the owner lifts
// the ban (a pardon). The bot restarts within the hour: what was counted before the stop is not
// counted again, and the administrator is not banned a second time.
TEST(WhatHappened, APardonedAttackerIsNotPunishedAgainAfterARestart) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    h.cog().configs().get_guild_config(h.g.guild).auto_recover = false;
    ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    h.loop.run_for(60s);
    h.actor(h.g.owner).unban(h.g.guild, h.g.admin);
    h.discord.add_member(h.g.guild, h.g.admin, {h.g.admin_role});
    h.loop.run_for(60s);
    h.unload_extension();
    h.load_extension();
    h.loop.run_for(120s);
    EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
    EXPECT_EQ(bans_of(h, h.g.admin), 1u);
}

// With automatic recovery off an administrator deletes three channels and is banned; nothing
// repairs it. An hourly backup is taken afterwards, of the nuked guild. The owner restores 30 or 90
// minutes after the nuke: the attack is not over until then, so the restore reads the backup from
// before it and makes all three.
TEST(WhatHappened, AnAttackNoRepairFollowsStaysTheAttackUntilTheOwnerRestores) {
    for (const int minutes : {30, 90}) {
        SCOPED_TRACE(fmt::format("restored {} minutes after", minutes));
        HarnessOptions options;
        options.start_tasks_on_ready = false;
        Harness h(options);
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        h.cog().configs().get_guild_config(h.g.guild).auto_recover = false;
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        h.loop.run_for(std::chrono::minutes{10});
        take_backup(h);
        h.loop.run_for(std::chrono::minutes{minutes - 10});
        const json answer = restore_by_command(h);
        EXPECT_NE(answer.value("description", "").find("• Created 3 channels"), std::string::npos) << answer;
        expect_each_once(h, names);
        // The attack is over with the restore: a backup taken now describes the guild as it is.
        for (const dovaraze::RepairSpan& span : h.cog().backup().versions().spans(h.g.guild))
            EXPECT_TRUE(span.to.has_value()) << (span.what == dovaraze::RepairSpan::What::attack ? "attack" : "restoration");
        if (HasFailure()) return;
    }
}

// The only backup was taken in the middle of a nuke no repair follows (recovery off): the owner's
// restore uses it all the same, and its confirmation says it was taken during the attack and what it
// may lack.
TEST(WhatHappened, WithOnlyAMidAttackBackupTheRestoreUsesItAndSaysSo) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
    h.start();
    protect(h).auto_recover = false;
    nuke_with_a_backup_in_the_middle(h, doomed);
    ASSERT_FALSE(HasFailure());
    h.loop.run_for(60s);
    const json answer = restore_by_command(h);
    const json prompt = restore_prompt(h);
    ASSERT_FALSE(prompt.is_null());
    const std::string used = fields(prompt)["Backup Used"];
    EXPECT_NE(used.find("The only backup"), std::string::npos) << prompt;
    EXPECT_NE(used.find(fmt::format("during the attack by <@{}>", h.g.admin)), std::string::npos) << prompt;
    EXPECT_NE(answer.value("description", "").find("• Created 2 channels"), std::string::npos) << answer;
    EXPECT_EQ(present(h, {"x-1", "x-2"}), 2u);
}

// The owner made #late after the last backup; the hourly snapshot reads it; an administrator
// deletes it (and two more) before that snapshot is written. The repair takes #late's form from the
// snapshot once written: all three come back.
TEST(WhatHappened, ADeletionDuringASnapshotInFlightTakesItsFormFromIt) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 2, names);
    const Snowflake late = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("late"));
    h.settle();
    // Discord answering slowly keeps the snapshot from being written for a few seconds after its
    // structure was read (its webhooks and bans are read after it).
    const std::size_t written_before = h.logs.extension().starting("Backup for ").size();
    h.discord.set_latency(3);
    auto backup = [](dovaraze::Backup& backups, host::GuildPtr guild) -> host::Async<void> {
        co_await backups.create_backup(std::move(guild));
    };
    host::spawn(h.loop.executor(), backup(h.cog().backup(), h.guild()), "a backup");
    h.loop.run_for(1s);
    ASSERT_TRUE(h.logs.extension().contains(fmt::format("Creating backup for guild {}", h.guild()->name)));
    ASSERT_EQ(h.logs.extension().starting("Backup for ").size(), written_before)
        << "the snapshot was written too soon for the case";
    h.discord.set_latency(0);
    h.actor(h.g.admin).delete_channel(late);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    EXPECT_TRUE(h.loop.run_until(
        [&] { return h.logs.extension().starting("Backup for ").size() > written_before; }, 60s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    names.push_back("late");
    expect_each_once(h, names);
}

// A fresh install: the first backup is read two minutes after an administrator opened #staff to
// everyone; then they delete three channels and are banned. No backup precedes the attack: the
// repair works from the one taken since, and the summary and the owner's alert say what it may
// still hold of the attacker's changes, not that the server is restored.
TEST(WhatHappened, ARepairFromABackupTakenAfterTheAttackBeganSaysSo) {
    Harness h;
    emulator::ChannelSpec staff_spec("staff");
    staff_spec.overwrites = {emulator::Overwrite{h.g.guild, 0, 0, emulator::perm::view_channel}};
    const Snowflake staff = h.discord.create_channel(h.g.guild, staff_spec);
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
    h.start();
    protect(h);
    h.actor(h.g.admin).set_permissions(staff, h.g.guild, 0, emulator::perm::view_channel, 0);
    h.loop.run_for(std::chrono::minutes{2});
    take_backup(h);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    expect_each_once(h, names);
    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null());
    EXPECT_NE(summary.dump().find("No backup was taken before the attack began"), std::string::npos) << summary;
    EXPECT_EQ(last_status(h).find("**Server Restored**"), std::string::npos) << last_status(h);
}

// The backup from before the attack is damaged in the history, an older one is sound: the three
// come back from the older one, the error names the damaged one, and the report says it could not be
// read, not that the server is restored as it was.
TEST(WhatHappened, ARepairPastADamagedBackupSaysSo) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    h.loop.run_for(std::chrono::minutes{30});
    take_backup(h);
    const std::int64_t newer = h.cog().backup().versions().newest(h.g.guild)->id;
    history_exec(h.data.path(), fmt::format("UPDATE backups SET document = x'0001' WHERE id = {}", newer));
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    expect_each_once(h, names);
    EXPECT_FALSE(h.logs.extension().starting(fmt::format("DovaRaze: The backup of guild {} read at ", h.g.guild)).empty());
    const json summary = embed_titled(h, h.g.text, kSummaryTitle);
    ASSERT_FALSE(summary.is_null());
    EXPECT_NE(summary.dump().find("could not be read (it is damaged)"), std::string::npos) << summary;
    EXPECT_EQ(last_status(h).find("**Server Restored**"), std::string::npos) << last_status(h);
}

// The repair is cut by a stop before it reported: after it made the first of three channels, or all
// three. The run that goes on after the start makes what is left (perhaps nothing), and the attack
// is reported once (one summary, one alert to the owner), whichever of the runs made what.
TEST(WhatHappened, AnAttackWhoseRepairAStopCutIsReportedOnce) {
    for (const std::size_t made : {std::size_t{1}, std::size_t{3}})
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(fmt::format("{} made before the stop, {}", made, killed ? "killed" : "unloaded"));
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        // Every request of the bot a second slow: the repair is stopped between its creations.
        h.discord.set_latency(1);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        ASSERT_TRUE(h.loop.run_until([&] { return present(h, names) >= made; }, 60s));
        ASSERT_TRUE(embed_titled(h, h.g.text, kSummaryTitle).is_null()) << "reported before the stop";
        if (killed)
            kill_extension(h);
        else
            h.unload_extension();
        h.discord.set_latency(0);
        h.loop.run_for(30s);
        h.load_extension();
        h.loop.run_for(120s);
        expect_each_once(h, names);
        EXPECT_EQ(std::ranges::count(embed_titles(h.discord, h.g.text), kSummaryTitle), 1);
        const std::vector<json> alerts = direct_embeds(h, h.g.owner);
        EXPECT_EQ(std::ranges::count_if(alerts, [](const json& e) { return e.value("title", "") == kOwnerAlertTitle; }), 1);
        if (HasFailure()) return;
    }
}

// The owner confirms a restore while a recovery holds the guild's turn, and a backup is written
// while the restore waits for it (holding the guild without #minutes, which a moderator deleted).
// The restore reads the backup it confirmed: #minutes comes back.
TEST(WhatHappened, TheOwnersRestoreReadsTheBackupItConfirmed) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> names;
    const Snowflake minutes = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("minutes"));
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    const Snowflake moderator = second_admin(h, "moderator");
    h.actor(moderator).delete_channel(minutes);
    h.settle();
    h.discord.set_latency(0.5);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    ASSERT_TRUE(h.loop.run_until([&] { return h.cog().recovery().in_progress(h.g.guild); }, 60s));
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup restore");
    h.loop.run_for(3s);
    h.actor(h.g.owner).send_message(h.g.text, "confirm");
    ASSERT_TRUE(h.loop.run_until([&] { return h.logs.extension().contains("waits for the recovery under way"); }, 30s));
    take_backup(h);
    ASSERT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 600s)) << "no answer";
    h.loop.run_for(60s);
    expect_each_once(h, names);
    expect_each_once(h, {"minutes"});
}

// The machine's clock is stepped back (2 or 30 minutes) while Discord's stays right. An
// administrator then opens x-2 to everyone, a backup is read a minute later, and they delete three
// channels and are banned. The audit log's moments are on Discord's clock,
// and the bot's keep to Discord's, as the Date of its answers tells: the backup read after the
// opening is taken for one of the attack, the repair reads the one from before it, and x-2 is shut
// again.
TEST(WhatHappened, AClockSteppedBackLeavesNoMidAttackBackupClean) {
    for (const int minutes : {2, 30}) {
        SCOPED_TRACE(fmt::format("stepped back {} minutes", minutes));
        Harness h;
        emulator::ChannelSpec private_spec("x-2");
        private_spec.overwrites = {emulator::Overwrite{h.g.guild, 0, 0, emulator::perm::view_channel}};
        const Snowflake opened = h.discord.create_channel(h.g.guild, private_spec);
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "y", 3, names);
        h.loop.run_for(std::chrono::minutes{5});
        const double step = minutes * 60.0;
        h.loop.clock().set_wall_time(h.loop.clock().time() - step);
        h.discord.set_clock_ahead(step);
        h.actor(h.g.admin).set_permissions(opened, h.g.guild, 0, emulator::perm::view_channel, 0);
        h.loop.run_for(std::chrono::minutes{1});
        take_backup(h);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        wait_for_recovery(h);
        h.loop.run_for(60s);
        expect_each_once(h, names);
        const json channel = channel_named(h, "x-2");
        std::string deny;
        for (const json& o : channel["permission_overwrites"])
            if (id_text(o["id"]) == h.g.guild) deny = o["deny"].get<std::string>();
        EXPECT_EQ(deny, std::to_string(emulator::perm::view_channel)) << channel;
        if (HasFailure()) return;
    }
}

// One answer of Discord's is dated off (a server of its own with its clock wrong), the last the bot
// reads before a backup: two minutes behind, after an administrator opened x-2 to everyone, or three
// minutes ahead, after the owner made #late. The administrator then deletes three channels and is
// banned. One answer does not move the bot's clock: the backup taken after the opening is still one
// of the attack (x-2 is shut again), and the one taken before the attack is still clean (#late
// comes back).
TEST(WhatHappened, OneAnswerDatedOffMovesNoBackupAcrossTheAttack) {
    struct Case {
        const char* name;
        double off;  // seconds
    };
    for (const Case c : {Case{"two minutes behind", -120}, Case{"three minutes ahead", 180}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        emulator::ChannelSpec private_spec("x-2");
        private_spec.overwrites = {emulator::Overwrite{h.g.guild, 0, 0, emulator::perm::view_channel}};
        const Snowflake opened = h.discord.create_channel(h.g.guild, private_spec);
        std::vector<std::string> names;
        std::vector<Snowflake> doomed = backed_up_channels(h, "y", 3, names);
        h.loop.run_for(std::chrono::minutes{5});
        if (c.off < 0) {
            h.actor(h.g.admin).set_permissions(opened, h.g.guild, 0, emulator::perm::view_channel, 0);
        } else {
            doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("late")));
            names.push_back("late");
        }
        h.loop.run_for(std::chrono::minutes{1});
        h.discord.date_answers_off(c.off, 1);
        h.run(h.bot->fetch_user(h.g.owner));
        take_backup(h);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        wait_for_recovery(h);
        h.loop.run_for(60s);
        expect_each_once(h, names);
        const json channel = channel_named(h, "x-2");
        std::string deny;
        for (const json& o : channel["permission_overwrites"])
            if (id_text(o["id"]) == h.g.guild) deny = o["deny"].get<std::string>();
        EXPECT_EQ(deny, std::to_string(emulator::perm::view_channel)) << channel;
        if (HasFailure()) return;
    }
}
