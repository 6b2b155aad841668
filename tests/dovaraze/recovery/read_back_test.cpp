// After any gap the audit log is read back to the last thing the bot saw, however long the gap and
// however many entries were made to bury the attack: a nuke while the bot was down is punished and
// repaired, one older than the repair's reach is punished and the owner told what cannot come back,
// a start with no history to go by still reads back, and a moment ahead of the clock never stops it.
#include "tests/dovaraze/recovery/recovery_support.hpp"

using namespace recovery_testing;

namespace {

std::size_t bans_logged(Harness& h, Snowflake user) {
    return h.logs.extension().starting(fmt::format("DovaRaze: Banned user {}", user)).size();
}

// Every text the owner's direct messages hold, embeds included.
std::string what_the_owner_was_told(Harness& h) {
    std::string out;
    for (const json& embed : direct_embeds(h, h.g.owner)) out += embed.dump() + "\n";
    return out;
}

// The administrator deletes `doomed` while the extension is unloaded (saved as a deploy leaves it),
// half a minute after the stop and half a minute before the start; `then` runs before the start.
template <class Then>
void nuke_while_down(Harness& h, const std::vector<Snowflake>& doomed, Then then) {
    ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
    h.unload_extension();
    h.loop.run_for(30s);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    then();
    h.loop.run_for(30s);
    h.load_extension();
}

}  // namespace

// While the bot is down an administrator deletes three channels, then changes their own nickname
// 1,100 times, so that the deletions lie more than a thousand entries deep. The start reads back
// each kind of action on its own, to its end: the administrator is banned once and the three come
// back.
TEST(ReadBack, ANukeBuriedUnderElevenHundredEntriesIsFound) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    nuke_while_down(h, doomed, [&] {
        for (int i = 0; i < 1100; ++i) h.actor(h.g.admin).set_nick(h.g.guild, h.g.admin, fmt::format("pad-{}", i));
    });
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 120s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    expect_each_once(h, names);
    EXPECT_EQ(bans_logged(h, h.g.admin), 1u);
}

// The bot is down for three days; sixty-five minutes before it starts again an administrator deletes
// three channels. The start reads back to the last thing the bot saw, three days back, and counts
// each deletion at its own moment: the administrator is banned, and the owner is told that the three
// lie beyond the repair's reach and are not made again.
TEST(ReadBack, ANukeOlderThanTheRepairsReachIsPunishedAndTheOwnerTold) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
    h.unload_extension();
    h.loop.run_for(std::chrono::hours{72} - std::chrono::minutes{65});
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    h.loop.run_for(std::chrono::minutes{65});
    h.load_extension();
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 120s));
    h.loop.run_for(120s);
    EXPECT_EQ(bans_logged(h, h.g.admin), 1u);
    EXPECT_EQ(present(h, names), 0u) << "made again past the repair's reach";
    const std::string told = what_the_owner_was_told(h);
    for (const std::string& name : names)
        EXPECT_NE(told.find(fmt::format("Failed to restore deleted text channel: {} (its repair window ended", name)),
                  std::string::npos)
            << told;
}

// The history is damaged while the bot is down (set aside at the start: no run of the bot is known);
// meanwhile an administrator deletes three channels. The start still reads back: the administrator
// is banned once and the three come back from the newest backup file.
TEST(ReadBack, AfterTheHistoryIsSetAsideAnAttackWhileDownIsPunished) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    nuke_while_down(h, doomed, [&] {
        const std::filesystem::path file = history_file(h.data.path());
        std::filesystem::remove(file.string() + "-wal");
        std::filesystem::remove(file.string() + "-shm");
        std::filesystem::resize_file(file, 100);
    });
    ASSERT_EQ(h.logs.extension().starting("The history database dovaraze.sqlite3 is damaged").size(), 1u);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 120s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    expect_each_once(h, names);
    EXPECT_EQ(bans_logged(h, h.g.admin), 1u);
}

// An administrator deletes three channels and is banned, and the owner lets them back in; later,
// while the bot is down, the history is damaged and a second administrator deletes three more. The
// start, with no history to go by, reads back a day: the second administrator is banned, and the
// first, whom the bot banned after what they did, is not banned again.
TEST(ReadBack, AfterTheHistoryIsSetAsideWhatTheBotPunishedIsNotPunishedAgain) {
    Harness h;
    std::vector<std::string> first, second;
    const std::vector<Snowflake> earlier = backed_up_channels(h, "x", 3, first);
    const std::vector<Snowflake> doomed = named_channels(h, "y", 3, second);
    const Snowflake moderator = second_admin(h, "moderator");
    h.settle();
    take_backup(h);
    for (Snowflake channel : earlier) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    h.actor(h.g.owner).unban(h.g.guild, h.g.admin);
    h.discord.add_member(h.g.guild, h.g.admin, {h.g.admin_role});
    h.loop.run_for(std::chrono::minutes{10});
    ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
    h.unload_extension();
    h.loop.run_for(30s);
    for (Snowflake channel : doomed) h.actor(moderator).delete_channel(channel);
    std::filesystem::resize_file(history_file(h.data.path()), 100);
    std::filesystem::remove(history_file(h.data.path()).string() + "-wal");
    h.loop.run_for(30s);
    h.load_extension();
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, moderator); }, 120s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
    EXPECT_EQ(bans_logged(h, h.g.admin), 1u);
    EXPECT_EQ(bans_logged(h, moderator), 1u);
    expect_each_once(h, second);
}

// With repairs off, an administrator deletes x-0, the backup is taken, and they delete x-1 and x-2
// and are banned. While the bot is down its history is damaged and set aside: nothing of the attack
// survives in it, and the newest backup file is taken as found. The start's read-back finds the
// attack in the audit log again, so that backup is known for one taken during it: the owner's
// restore says so, makes what it holds, and its answer names x-0, which it does not hold, rather
// than saying the server was restored.
TEST(ReadBack, AfterTheHistoryIsSetAsideABackupTakenDuringAnAttackIsNotTakenForClean) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
    h.start();
    protect(h).auto_recover = false;
    nuke_with_a_backup_in_the_middle(h, doomed);
    ASSERT_FALSE(HasFailure());
    h.loop.run_for(60s);
    ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
    h.unload_extension();
    const std::filesystem::path file = history_file(h.data.path());
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    std::filesystem::resize_file(file, 100);
    h.loop.run_for(30s);
    h.load_extension();
    ASSERT_EQ(h.logs.extension().starting("The history database dovaraze.sqlite3 is damaged").size(), 1u);
    h.loop.run_for(120s);

    const json answer = restore_testing::restore_by_command(h);
    const json prompt = embed_titled(h, h.g.text, "<:warningcircle:1394409293532364900> Confirm Server Restoration");
    ASSERT_FALSE(prompt.is_null());
    EXPECT_NE(fields(prompt)["Backup Used"].find(fmt::format("during the attack by <@{}>", h.g.admin)),
              std::string::npos)
        << prompt;
    EXPECT_NE(answer.value("title", ""), "<:check:1328304584464273449> Server Restored Successfully") << answer;
    const std::string text = answer.value("description", "");
    EXPECT_NE(text.find("• Created 2 channels"), std::string::npos) << answer;
    EXPECT_NE(text.find(fmt::format("text channel x-0: deleted by <@{}>", h.g.admin)), std::string::npos) << answer;
    EXPECT_EQ(present(h, {"x-1", "x-2"}), 2u);
    EXPECT_EQ(present(h, {"x-0"}), 0u);
    EXPECT_EQ(bans_logged(h, h.g.admin), 1u);
}

// Moments ahead of the clock. The machine's clock jumps thirty minutes ahead (Discord's stays right)
// and no answer comes for twelve seconds; then an administrator deletes three channels, the audit
// log five seconds behind, and the bot is killed two seconds in. Or the last run kept every moment
// (its start, its beats, the guild's last seen) thirty minutes ahead, and the administrator deletes
// the three while the bot is down. The start reads back all the same: the administrator is banned
// once and the three come back.
TEST(ReadBack, AMomentAheadOfTheClockStopsNoReadBack) {
    enum class Ahead { machine_clock_jumped, moments_kept_ahead };
    for (const Ahead ahead : {Ahead::machine_clock_jumped, Ahead::moments_kept_ahead}) {
        SCOPED_TRACE(ahead == Ahead::machine_clock_jumped ? "the machine's clock jumped" : "the moments kept ahead");
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        h.loop.run_for(60s);
        if (ahead == Ahead::machine_clock_jumped) {
            ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
            h.loop.clock().set_wall_time(h.loop.clock().machine_time() + 1800);
            h.discord.set_clock_ahead(-1800);
            h.loop.run_for(12s);
            h.discord.set_audit_delay(5);
            for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
            h.loop.run_for(2s);
            ASSERT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin)) << "too late for the case";
            kill_extension(h);
            h.loop.run_for(30s);
            h.discord.set_audit_delay(0);
            h.load_extension();
        } else {
            nuke_while_down(h, doomed, [&] {
                history_exec(h.data.path(), "UPDATE runs SET alive_at = alive_at + 1800, started_at = started_at + "
                                            "1800, stopped_at = stopped_at + 1800");
                // A history from before the guilds' moments were kept has none.
                if (!history_rows(h.data.path(), "SELECT name FROM sqlite_master WHERE name = 'guild_seen'").empty())
                    history_exec(h.data.path(), "UPDATE guild_seen SET seen_at = seen_at + 1800");
            });
        }
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 120s));
        wait_for_recovery(h);
        h.loop.run_for(60s);
        expect_each_once(h, names);
        EXPECT_EQ(bans_logged(h, h.g.admin), 1u);
        if (HasFailure()) return;
    }
}

// While the bot is down an administrator deletes three channels; at the start Discord refuses the
// bot's reads of the audit log (its View Audit Log permission taken away), or fails every one of
// them. The owner is told that what was done while the bot was stopped was not checked, and, when
// refused, what the bot lacks; nobody is punished on a guess.
TEST(ReadBack, AReadBackThatCannotReachItsStartIsToldToTheOwner) {
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "failing");
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        nuke_while_down(h, doomed, [&] {
            if (refused) {
                const std::uint64_t rights = ((std::uint64_t{1} << 50) - 1) & ~perm::administrator & ~perm::view_audit_log;
                h.actor(h.g.owner).edit_role(h.g.guild, h.g.bot_role, json{{"permissions", std::to_string(rights)}});
            } else {
                emulator::Fault failing;
                failing.method = "GET";
                failing.path = "/guilds/{guild_id}/audit-logs";
                failing.status = 500;
                failing.account = h.bot_user;
                h.discord.add_fault(failing);
            }
        });
        h.loop.run_for(std::chrono::minutes{5});
        const std::string told = what_the_owner_was_told(h);
        EXPECT_NE(told.find("What Was Done Unwatched Was Not Checked"), std::string::npos) << told;
        EXPECT_NE(told.find("while the bot was stopped"), std::string::npos) << told;
        EXPECT_EQ(told.find("View Audit Log") != std::string::npos, refused) << told;
        EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
        if (HasFailure()) return;
    }
}

// An administrator deletes four channels while the guild is not protected (and the owner takes the
// external apps permission from every role, so that nothing of the guild changes once protection is
// on: the last thing the bot saw of it stays where the deletions were). Twenty hours later the owner
// turns protection on with the command, and a quarter of an hour later the bot is killed and
// started again. The start reads back no further than when protection was turned on, as the
// monitors counted nothing before it: nobody is counted or punished.
TEST(ReadBack, WhatWasDoneBeforeProtectionWasTurnedOnIsNotPunishedAtTheStart) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 4, names);
    h.start();
    ASSERT_FALSE(h.cog().configs().get_guild_config(h.g.guild).enabled);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    for (const json& role : h.discord.roles(h.g.guild)) {
        const std::uint64_t rights = std::stoull(role.at("permissions").get<std::string>());
        if (rights & perm::use_external_apps)
            h.actor(h.g.owner).edit_role(h.g.guild, id_of(role),
                                         json{{"permissions", std::to_string(rights & ~perm::use_external_apps)}});
    }
    h.loop.run_for(std::chrono::hours{20});
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze enable");
    h.loop.run_for(std::chrono::minutes{15});
    ASSERT_TRUE(h.cog().configs().get_guild_config(h.g.guild).enabled);
    kill_extension(h);
    h.loop.run_for(30s);
    h.load_extension();
    h.loop.run_for(std::chrono::minutes{5});
    // Punished by no means (the protection punishes by kicking unless told otherwise), nor counted.
    EXPECT_FALSE(h.discord.member(h.g.guild, h.g.admin).is_null());
    EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
    EXPECT_TRUE(h.logs.extension().starting(fmt::format("DovaRaze: User {} in guild {} exceeded", h.g.admin, h.g.guild)).empty());
    EXPECT_EQ(h.logs.extension().starting(fmt::format("DovaRaze: What was done in guild {} while the bot was stopped "
                                                      "is read back from when its protection was turned on",
                                                      h.g.guild))
                  .size(),
              1u);
}

// The last thing the bot saw of the guild lies three days back (it was stopped that long), or the
// history holds that moment damaged to the first second of the epoch; two days before the start an
// administrator deleted three channels. The read-back reaches back a day at most, as far as the bot
// remembers what it counted: the deletions are not read, and nobody is banned.
TEST(ReadBack, AReadBackReachesBackADayAtMost) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "three days back");
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        h.unload_extension();
        h.loop.run_for(std::chrono::hours{24});
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        h.loop.run_for(std::chrono::hours{48});
        if (damaged) history_exec(h.data.path(), "UPDATE guild_seen SET seen_at = 1");
        h.load_extension();
        h.loop.run_for(std::chrono::minutes{5});
        EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
        EXPECT_EQ(bans_logged(h, h.g.admin), 0u);
        EXPECT_EQ(h.logs.extension().starting(fmt::format("DovaRaze: The bot last saw guild {} at", h.g.guild)).size(), 1u);
        if (HasFailure()) return;
    }
}
