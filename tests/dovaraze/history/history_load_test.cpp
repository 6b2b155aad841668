// What a start reads from the history, whatever its rows hold: a row the bot never wrote (garbled,
// damaged, forged) is left out with a log line naming its table and key, the rest is read, and the
// bot protects; a backup's document that cannot be read gives way to another version, or to the
// form captured of each loss, and the repair goes on.
#include "tests/dovaraze/history/history_support.hpp"

#include <sys/resource.h>

#include <filesystem>

using namespace recovery_testing;
using history_testing::OwedAtTheStop;
using restore_testing::id_text;
using restore_testing::restore_by_command;

namespace {

// No channel of these names stands twice.
void expect_none_twice(Harness& h, const std::vector<std::string>& names) {
    const std::multiset<std::string> now = restore_testing::names_of(h.discord.channels(h.g.guild));
    for (const std::string& name : names) EXPECT_LE(now.count(name), 1u) << name;
}

// The log line that leaves a row out, up to its reason.
std::string left_out(const std::string& table, const std::string& key) {
    return fmt::format("DovaRaze: A row of {} in the history ({}) is left out: ", table, key);
}

// The process's peak resident memory so far, in KB.
long peak_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

// One row of what is owed garbled while the bot is away: its record, its channels or its places no
// JSON, an id below 0, a moment that is none or far ahead. The start goes on: the row is named in the
// log and left out, the rest of the debt is repaired, and the next nuke is caught and repaired.
TEST(HistoryLoad, AGarbledRowIsLeftOutAndTheRestIsRead) {
    struct Case {
        const char* name;
        const char* set;
    };
    const Case cases[] = {
        {"record no JSON", "record = '{\"id\": '"},
        {"children no JSON", "children = 'not json'"},
        {"places no JSON", "places = '[{'"},
        {"an item below 0", "item = -5"},
        {"a moment that is none", "lost_at = 9e999"},
        {"a moment far ahead", "lost_at = lost_at + 365 * 86400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwedAtTheStop at;
        ASSERT_FALSE(HasFailure());
        Harness& h = at.h;
        history_exec(h.data.path(),
                     fmt::format("UPDATE losses SET {} WHERE deleted_id = {}", c.set, at.owed_ids.front()));
        ASSERT_NO_THROW(h.load_extension());
        EXPECT_EQ(h.logs.extension().starting(left_out("losses", fmt::format("guild {}, deleted_id {}", h.g.guild,
                                                                            at.owed_ids.front())))
                      .size(),
                  1u);
        h.loop.run_for(120s);
        // What was read of the debt is repaired; the row left out may come back from the audit log.
        EXPECT_EQ(present(h, {"x-1", "x-2"}), 2u);
        expect_none_twice(h, at.owed);
        at.expect_a_nuke_repaired();
        if (HasFailure()) return;
    }
}

// A version whose read is far ahead of now (or no moment at all) is left out, never taken for the
// newest: the newest file stays as the bot wrote it.
TEST(HistoryLoad, AVersionReadAheadOfNowIsNotTheNewest) {
    for (const char* read_at : {"read_at + 10 * 365 * 86400", "9e999"}) {
        SCOPED_TRACE(read_at);
        Harness h;
        std::vector<std::string> names;
        backed_up_channels(h, "x", 3, names);
        const std::int64_t first = history_rows(h.data.path(), "SELECT max(id) AS id FROM backups")[0]["id"];
        h.discord.create_channel(h.g.guild, emulator::ChannelSpec("later"));
        h.loop.run_for(60s);
        take_backup(h);
        const std::string newest = read_file(restore_testing::backup_path(h));
        h.unload_extension();
        history_exec(h.data.path(), fmt::format("UPDATE backups SET read_at = {} WHERE id = {}", read_at, first));
        h.load_extension();
        EXPECT_EQ(h.logs.extension().starting(left_out("backups", fmt::format("id {}", first))).size(), 1u);
        EXPECT_EQ(read_file(restore_testing::backup_path(h)), newest);
        if (HasFailure()) return;
    }
}

// A version naming a size of 3e9 bytes for its document, the newest file gone: the start writes the
// file again from the newest version it reads. The forged one is left out before anything is
// allocated for it, and the file is written from the version before.
TEST(HistoryLoad, AVersionOfAForgedSizeIsRefusedWithoutAllocatingIt) {
    Harness h;
    std::vector<std::string> names;
    backed_up_channels(h, "x", 3, names);
    const std::string before = read_file(restore_testing::backup_path(h));
    h.discord.create_channel(h.g.guild, emulator::ChannelSpec("later"));
    h.loop.run_for(60s);
    take_backup(h);
    const std::int64_t newest = history_rows(h.data.path(), "SELECT max(id) AS id FROM backups")[0]["id"];
    h.unload_extension();
    history_exec(h.data.path(), fmt::format("UPDATE backups SET size = 3000000000 WHERE id = {}", newest));
    std::filesystem::remove(restore_testing::backup_path(h));
    const long peak = peak_kb();
    h.load_extension();
    EXPECT_LT(peak_kb() - peak, 1024L * 1024L) << "the start allocated what the forged size names";
    EXPECT_EQ(h.logs.extension().starting(left_out("backups", fmt::format("id {}", newest))).size(), 1u);
    EXPECT_EQ(read_file(restore_testing::backup_path(h)), before);
}

// The owner tidies x-0 and #staff away, restores them, and deletes what the restoration made; while
// the bot is away, the record of what was made is forged so that one id (#general's) stands for
// both. Neither row is trusted: the owner's next restore makes each once.
TEST(HistoryLoad, OneMadeIdForTwoItemsIsTrustedForNeither) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> gone = named_channels(h, "x", 1, names);
    names.push_back("staff");
    const Snowflake staff = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("staff"));
    h.start();
    protect(h);
    take_backup(h);
    for (Snowflake channel : {gone.front(), staff}) h.actor(h.g.owner).delete_channel(channel);
    h.settle();
    restore_by_command(h);
    expect_each_once(h, names);
    ASSERT_EQ(history_rows(h.data.path(), "SELECT * FROM made").size(), 2u);
    for (Snowflake made : ids_named(h, names)) h.actor(h.g.owner).delete_channel(made);
    h.settle();
    h.unload_extension();
    history_exec(h.data.path(), fmt::format("UPDATE made SET made_id = {}", h.g.text));
    h.load_extension();
    for (Snowflake backed_up : {gone.front(), staff})
        EXPECT_EQ(h.logs.extension()
                      .starting(left_out("made", fmt::format("guild {}, backed_up_id {}", h.g.guild, backed_up)))
                      .size(),
                  1u);
    const json answer = restore_by_command(h);
    EXPECT_NE(answer.value("description", "").find("• Created 2 channels"), std::string::npos) << answer;
    expect_each_once(h, names);
}

// What a backup held, damaged in the history before the repair reads it: the newest of two
// versions, damaged before the nuke (the older one serves); or the only one, damaged while its
// repair was owed across a stop (the form captured of each loss serves). Each channel is back once,
// and the report says what it could not read.
TEST(HistoryLoad, ADamagedDocumentGivesWayToAnotherVersionOrThePinnedForms) {
    const std::string damage = "UPDATE backups SET document = x'789c0000' WHERE id = (SELECT max(id) FROM backups)";
    {
        SCOPED_TRACE("the newest of two damaged before the nuke");
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        h.loop.run_for(60s);
        take_backup(h);
        history_exec(h.data.path(), damage);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        wait_for_recovery(h);
        expect_each_once(h, names);
    }
    {
        SCOPED_TRACE("the only one damaged while its repair is owed");
        OwedAtTheStop at;
        ASSERT_FALSE(HasFailure());
        Harness& h = at.h;
        history_exec(h.data.path(), damage);
        h.load_extension();
        h.loop.run_for(180s);
        expect_each_once(h, at.owed);
        const json summary = embed_titled(h, h.g.text, kSummaryTitle);
        ASSERT_FALSE(summary.is_null());
        EXPECT_NE(summary.dump().find("No backup could be read"), std::string::npos) << summary;
    }
}

// The checks hold the rows to the moment they are read: a backup the bot took an hour after its
// start is its own newest when the owner restores, not a copy found in the folder.
TEST(HistoryLoad, ABackupTakenLongAfterTheStartIsTheBotsOwn) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> gone = backed_up_channels(h, "x", 1, names);
    h.loop.run_for(std::chrono::hours{1});
    take_backup(h);
    h.actor(h.g.owner).delete_channel(gone.front());
    h.settle();
    const json answer = restore_by_command(h);
    EXPECT_NE(answer.value("description", "").find("• Created 1 channels"), std::string::npos) << answer;
    EXPECT_TRUE(h.logs.extension().starting("DovaRaze: backup_").empty());
    EXPECT_TRUE(h.logs.extension().starting("DovaRaze: A row of backups").empty());
    expect_each_once(h, names);
}

// A moderator deletes x-0, one deletion below the guild's limit, and the bot is stopped. While it
// is away a row of what the bot was about to punish is forged or garbled: its moment text, none,
// a year ahead or below 0, a member no count names (copied under their id), its actor no id, or
// the moderator's with the count behind it damaged. The start punishes nobody for it, and names the
// row it left out.
TEST(HistoryLoad, AnIntentNoCountBacksPunishesNobody) {
    struct Case {
        const char* name;
        const char* actor;  // {moderator}, {member}
        const char* at;     // SQL; {counted}: the moment the moderator's deletion was counted
        const char* damage;
    };
    const Case cases[] = {
        {"a moment that is text", "{moderator}", "'yesterday'", ""},
        {"a moment that is none", "{moderator}", "9e999", ""},
        {"a moment a year ahead", "{moderator}", "{counted} + 365 * 86400", ""},
        {"a moment below 0", "{moderator}", "-1", ""},
        {"copied under a member no count names", "{member}", "{counted} + 1", ""},
        {"an actor that is no id", "-5", "{counted} + 1", ""},
        {"the count behind it damaged", "{moderator}", "{counted} + 1", "UPDATE counted SET at = 'garbled'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        const Snowflake moderator = second_admin(h, "moderator");
        h.actor(moderator).delete_channel(doomed.front());
        h.loop.run_for(10s);
        h.unload_extension();
        const json counted = history_rows(
            h.data.path(), fmt::format("SELECT at FROM counted WHERE guild_id = {} AND actor = {}", h.g.guild, moderator));
        ASSERT_EQ(counted.size(), 1u) << "the deletion was not counted";
        const std::string actor = fmt::format(fmt::runtime(c.actor), fmt::arg("moderator", moderator),
                                              fmt::arg("member", h.g.member));
        const std::string at = fmt::format(fmt::runtime(c.at), fmt::arg("counted", counted[0]["at"].get<double>()));
        history_exec(h.data.path(),
                     fmt::format("INSERT INTO intended_punishments (guild_id, actor, intended_at, nuker, done_at) "
                                 "VALUES ({}, {}, {}, 1, NULL)",
                                 h.g.guild, actor, at));
        if (*c.damage) history_exec(h.data.path(), c.damage);
        h.load_extension();
        EXPECT_EQ(h.logs.extension()
                      .starting(left_out("intended_punishments", fmt::format("guild {}, actor {}", h.g.guild, actor)))
                      .size(),
                  1u);
        h.loop.run_for(120s);
        EXPECT_TRUE(h.discord.bans(h.g.guild).empty()) << h.discord.bans(h.g.guild);
        EXPECT_EQ(h.discord.journal().count("PUT", "/guilds/{guild_id}/bans/{user_id}"), 0u);
        if (HasFailure()) return;
    }
}
