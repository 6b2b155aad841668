// Backups are taken on time whatever the guild is doing, and no backup written in the seconds
// around a nuke makes a repair forget what it owes or read the guild as the attack left it: one
// asked for while a deletion's actor is still being looked for is written at once, and no later
// repair reads it; one whose snapshot a nuke or a restoration overlaps is written, and the repairs
// and restores after it read the one from before; an attacker who strikes just before each
// hourly pass leaves the owner's new channels recoverable; and what nobody was punished for is
// never given back.
#include "tests/dovaraze/backup/backup_support.hpp"
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "host/spawn.hpp"

using namespace recovery_testing;
using restore_testing::backup_path;
using restore_testing::id_text;
using restore_testing::names_of;

namespace {

// A backup as the hourly pass takes one (the file two hours old), or as the owner asks for one.
void ask_for_backup(Harness& h, bool by_command) {
    if (by_command) {
        h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup create");
        return;
    }
    backups_due(h);
    host::spawn(h.loop.executor(), h.cog().backup().backup_servers(), "hourly backups");
}

}  // namespace

// An administrator deletes x-0…x-2; half a second later a backup is asked for (the hourly pass, or
// the owner's command), while the audit log is two or five seconds behind and nobody knows yet who
// deleted them. The backup is written at once, without the three: it describes the attack, and no
// repair reads it. The three come back; a second administrator then deletes what was made: each
// comes back once more (traced to the backup from before the first nuke), and the owner's last
// alert says the server is restored, truly.
TEST(RepairsAndBackups, ABackupAskedForJustAfterANukeIsWrittenAtOnceAndNoRepairReadsIt) {
    for (const bool by_command : {false, true})
        for (const double behind : {2.0, 5.0}) {
            SCOPED_TRACE(fmt::format("{}, the audit log {} s behind", by_command ? "the command" : "the hourly pass",
                                     behind));
            HarnessOptions options;
            options.start_tasks_on_ready = false;
            Harness h(options);
            std::vector<std::string> names;
            const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
            const Snowflake second = second_admin(h);
            h.start();
            protect(h).backup_interval = 1;
            take_backup(h);
            h.discord.set_audit_delay(behind);
            for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
            h.loop.run_for(500ms);
            const std::size_t written_before = h.logs.extension().starting("Backup for ").size();
            ask_for_backup(h, by_command);
            // Written before the attacker is even known: nothing waits for the repair.
            ASSERT_TRUE(h.loop.run_until(
                [&] { return h.logs.extension().starting("Backup for ").size() > written_before; }, 60s));
            EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
            for (const std::string& name : names)
                EXPECT_EQ(backed_up_text_channels(h).count(name), 0u) << name << " in a backup taken after its deletion";
            ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
            h.loop.run_for(120s);
            expect_each_once(h, names);
            EXPECT_NE(last_status(h).find("**Server Restored**"), std::string::npos) << last_status(h);

            h.discord.set_audit_delay(0);
            for (Snowflake channel : ids_named(h, names)) h.actor(second).delete_channel(channel);
            ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, second); }, 60s));
            h.loop.run_for(120s);
            expect_each_once(h, names);
            EXPECT_NE(last_status(h).find("**Server Restored**"), std::string::npos) << last_status(h);
            if (HasFailure()) return;
        }
}

// A backup's snapshot is read (the pass or the command: its messages then take a quarter of a
// minute), and a second later an administrator deletes x-0…x-2 and is banned; the channels are
// made again before the backup is written. The file holds the guild as its snapshot read it, just
// before the attack, under the ids the attack deleted: a second administrator deleting what was
// made, the owner's restore, or a restart and a second nuke each find what stands for them, and
// each channel is there once at the end.
TEST(RepairsAndBackups, ABackupReadJustBeforeANukeAndWrittenAfterItsRepairServesTheNextRepair) {
    enum class Then { second_nuke, restore, restart_and_second_nuke };
    for (const Then then : {Then::second_nuke, Then::restore, Then::restart_and_second_nuke}) {
        SCOPED_TRACE(static_cast<int>(then));
        HarnessOptions options;
        options.start_tasks_on_ready = false;
        Harness h(options);
        std::vector<std::string> names, filler;
        const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
        named_channels(h, "quiet", 30, filler);
        const Snowflake second = second_admin(h);
        h.start();
        protect(h).backup_interval = 1;
        take_backup(h);
        ask_for_backup(h, then == Then::restore);
        ASSERT_TRUE(h.loop.run_until([&] { return h.logs.extension().contains("Starting message backup"); }, 30s));
        h.loop.run_for(1s);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        h.loop.run_for(180s);
        expect_each_once(h, names);
        // Written on time, with the ids its snapshot read: those the attack deleted.
        const json backup = backup_testing::read_backup(h);
        std::set<Snowflake> backed_up_ids;
        for (const json& record : backup["text_channels"]) backed_up_ids.insert(record["id"].get<Snowflake>());
        for (Snowflake id : doomed) EXPECT_TRUE(backed_up_ids.count(id)) << id;

        if (then == Then::restore) {
            const json answer = restore_testing::restore_by_command(h);
            EXPECT_NE(answer.value("description", "").find("• Created 0 channels"), std::string::npos) << answer;
        } else {
            if (then == Then::restart_and_second_nuke) {
                h.unload_extension();
                h.load_extension();
                protect(h);
            }
            for (Snowflake channel : ids_named(h, names)) h.actor(second).delete_channel(channel);
            ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, second); }, 60s));
            h.loop.run_for(120s);
        }
        expect_each_once(h, names);
        if (HasFailure()) return;
    }
}

// Thirty channels that only the role Crew may see are gone with Crew, and the owner restores them
// from the backup, each request a second slow. A backup asked for a moment before (its messages
// take a few seconds) is written while the restoration works. Then, with most of the channels
// still to make, a moderator tidies up one channel: whatever is charged and captured meanwhile, the
// restoration still knows the Crew it made, and every channel it makes shuts out everyone but
// Crew, as the backup has it.
TEST(RepairsAndBackups, ABackupBegunBeforeARestorationLeavesTheRestorationWhatItMade) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    auto& d = h.discord;
    const Snowflake crew = d.create_role(h.g.guild, emulator::RoleSpec("Crew"));
    std::vector<Snowflake> closed;
    for (int i = 0; i < 30; ++i) {
        emulator::ChannelSpec spec(fmt::format("crew-{}", i));
        spec.overwrites = {emulator::Overwrite{h.g.guild, 0, 0, emulator::perm::view_channel},
                           emulator::Overwrite{crew, 0, emulator::perm::view_channel, 0}};
        closed.push_back(d.create_channel(h.g.guild, spec));
    }
    std::vector<std::string> filler;
    const std::vector<Snowflake> quiet = named_channels(h, "quiet", 6, filler);
    const Snowflake moderator = d.create_user("moderator");
    const Snowflake moderators = d.create_role(h.g.guild, emulator::RoleSpec("Moderators", emulator::perm::manage_channels));
    d.add_member(h.g.guild, moderator, {moderators});
    h.start();
    protect(h).backup_interval = 1;
    take_backup(h);
    auto owner = h.actor(h.g.owner);
    for (Snowflake channel : closed) owner.delete_channel(channel);
    owner.delete_role(h.g.guild, crew);
    h.loop.run_for(std::chrono::minutes{20});

    d.set_latency(1.0);
    ask_for_backup(h, false);
    ASSERT_TRUE(h.loop.run_until([&] { return h.logs.extension().contains("Starting message backup"); }, 30s));
    confirm_restore(h);
    // Once the backup is over, written or not.
    ASSERT_TRUE(h.loop.run_until(
        [&] { return h.logs.extension().starting("Message backup completed").size() >= 2; }, 120s));
    h.loop.run_for(1s);
    ASSERT_TRUE(channel_named(h, "crew-15").is_null()) << "the restoration is too far on for the case";
    h.actor(moderator).delete_channel(quiet[0]);
    ASSERT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 900s)) << "no answer";
    h.loop.run_for(60s);

    const json made_crew = role_named(h, "Crew");
    ASSERT_FALSE(made_crew.is_null());
    const Snowflake crew_now = id_text(made_crew["id"]);
    for (int i = 0; i < 30; ++i) {
        const json channel = channel_named(h, fmt::format("crew-{}", i));
        ASSERT_FALSE(channel.is_null()) << i;
        std::map<Snowflake, std::pair<std::string, std::string>> overwrites;
        for (const json& o : channel["permission_overwrites"])
            overwrites[id_text(o["id"])] = {o["allow"].get<std::string>(), o["deny"].get<std::string>()};
        const std::string view = std::to_string(emulator::perm::view_channel);
        EXPECT_EQ(overwrites, (std::map<Snowflake, std::pair<std::string, std::string>>{
                                  {h.g.guild, {"0", view}}, {crew_now, {view, "0"}}}))
            << "crew-" << i;
    }
    EXPECT_FALSE(is_banned(d, h.g.guild, moderator));
}

// The attacker strikes five seconds before each of three hourly passes, from a new account each
// time, while the owner adds a channel every hour. Each pass writes its backup during the repair,
// with the owner's new channel in it: when a fourth account deletes the new channels, they come
// back, though no backup from before the attacks holds them.
TEST(RepairsAndBackups, NukesJustBeforeEachHourlyPassLeaveABackupAfterEachRepair) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> targets, added;
    const std::vector<Snowflake> doomed = named_channels(h, "t", 9, targets);
    std::vector<Snowflake> attackers;
    for (int i = 0; i < 4; ++i) attackers.push_back(second_admin(h, fmt::format("attacker-{}", i)));
    h.start();
    protect(h).backup_interval = 1;
    take_backup(h);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        h.loop.run_for(std::chrono::minutes{50});
        added.push_back(fmt::format("new-{}", round));
        h.actor(h.g.owner).create_channel(h.g.guild, added.back());
        h.loop.run_for(std::chrono::minutes{10} - 5s);
        // Discord as it is under load: the ban and the repair take seconds.
        h.discord.set_latency(0.5);
        for (int i = 0; i < 3; ++i) h.actor(attackers[round]).delete_channel(doomed[round * 3 + i]);
        h.loop.run_for(5s);
        ask_for_backup(h, false);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, attackers[round]); }, 60s));
        h.loop.run_for(120s);
        h.discord.set_latency(0);
        const std::multiset<std::string> backed_up = backed_up_text_channels(h);
        for (const std::string& name : added) EXPECT_EQ(backed_up.count(name), 1u) << name << " not in the backup";
    }
    expect_each_once(h, targets);
    for (Snowflake channel : ids_named(h, added)) h.actor(attackers[3]).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, attackers[3]); }, 60s));
    h.loop.run_for(120s);
    expect_each_once(h, added);
}

// A moderator removes old-chat from the category Vault: one deletion, under every limit. Later an
// administrator deletes Vault and the two channels left in it, and is banned. The recovery makes
// Vault and those two again, inside it; old-chat, which nobody punished deleted, stays gone.
TEST(RepairsAndBackups, WhatNobodyPunishedDeletedStaysGone) {
    Harness h;
    auto& d = h.discord;
    const Snowflake vault = d.create_channel(h.g.guild, emulator::ChannelSpec("Vault", emulator::guild_category));
    std::vector<std::string> kept;
    const std::vector<Snowflake> inside = named_channels(h, "room", 2, kept, vault);
    const Snowflake old_chat = d.create_channel(h.g.guild, emulator::ChannelSpec("old-chat", emulator::guild_text, vault));
    const Snowflake moderator = d.create_user("moderator");
    const Snowflake moderators = d.create_role(h.g.guild, emulator::RoleSpec("Moderators", emulator::perm::manage_channels));
    d.add_member(h.g.guild, moderator, {moderators});
    h.start();
    protect(h);
    take_backup(h);
    h.actor(moderator).delete_channel(old_chat);
    h.loop.run_for(std::chrono::minutes{5});
    auto a = h.actor(h.g.admin);
    a.delete_channel(vault);
    for (Snowflake channel : inside) a.delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(d, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    expect_each_once(h, kept);
    expect_each_once(h, {"Vault"});
    EXPECT_TRUE(channel_named(h, "old-chat").is_null());
    EXPECT_FALSE(is_banned(d, h.g.guild, moderator));
    const json category = channel_named(h, "Vault");
    for (const std::string& room : kept) EXPECT_EQ(channel_named(h, room)["parent_id"], category["id"]) << room;
}

// The owner asks for a backup while a restoration of a hundred and fifty channels, each request a
// second slow, goes on for minutes: the command answers with the backup it wrote, long before the
// restoration ends.
TEST(RepairsAndBackups, AnAskedForBackupIsWrittenDuringARestoration) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> big = backed_up_channels(h, "big", 150, names);
    start_slow_restoration(h, big, 1);
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup create");
    const double asked = h.loop.clock().monotonic();
    ASSERT_TRUE(h.loop.run_until([&] { return !embed_titled(h, h.g.text, "<:check:1328304584464273449> Server Backup Created").is_null(); },
                                 std::chrono::minutes{5}))
        << "the command did not answer";
    EXPECT_LT(h.loop.clock().monotonic() - asked, 120.0);
    EXPECT_TRUE(restore_answer(h).is_null()) << "the restoration ended too soon for the case";
}
