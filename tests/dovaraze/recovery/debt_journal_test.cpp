// What a guild is owed is written to the history as it changes, off the loop: a burst of changes
// (a nuke's captures, what it leaves owed, what its repair makes) is a few transactions, not one per
// change, and every change is in the database once it settles; a debt that empties leaves no rows
// behind; a write that fails is tried again until it lands.
#include "tests/dovaraze/recovery/recovery_support.hpp"
#include "tests/support/disk_faults.hpp"

#include <cstdint>

using namespace recovery_testing;

namespace debt_writes {

// The history's write-ahead log as it stands: the commits it holds since it was last begun anew
// (the frames that end a transaction, while their salt is the log's own), and that salt.
struct LogCommits {
    std::uint64_t salt = 0;
    std::size_t commits = 0;
};

LogCommits log_commits(Harness& h) {
    const std::string log = read_file(history_file(h.data.path()).string() + "-wal");
    auto word = [&log](std::size_t at) {
        std::uint32_t out = 0;
        for (std::size_t i = 0; i < 4; ++i) out = out << 8 | static_cast<unsigned char>(log[at + i]);
        return out;
    };
    LogCommits out;
    if (log.size() < 32) return out;
    const std::size_t page = word(8);
    out.salt = std::uint64_t{word(16)} << 32 | word(20);
    for (std::size_t at = 32; at + 24 + page <= log.size(); at += 24 + page) {
        if ((std::uint64_t{word(at + 8)} << 32 | word(at + 12)) != out.salt) break;
        out.commits += word(at + 4) != 0;
    }
    return out;
}

// The guild's losses as the history holds them: deleted id -> state.
std::map<Snowflake, std::string> losses_held(Harness& h) {
    std::map<Snowflake, std::string> out;
    const std::string query = fmt::format("SELECT deleted_id, state FROM losses WHERE guild_id = {}", h.g.guild);
    for (const json& row : history_rows(h.data.path(), query))
        out[row["deleted_id"].get<Snowflake>()] = row["state"].get<std::string>();
    return out;
}

// How many rows of the guild's debt the history holds, table by table.
std::map<std::string, std::size_t> debt_rows(Harness& h) {
    std::map<std::string, std::size_t> out;
    for (const char* table : {"losses", "punishments", "attackers", "actions"})
        out[table] = history_rows(h.data.path(), fmt::format("SELECT * FROM {} WHERE guild_id = {}", table, h.g.guild))
                         .size();
    return out;
}

// `count` channels of a protected guild, backed up, with every write of it settled and the log
// cleared: what follows is all the log and the history see.
std::vector<Snowflake> quiet_channels(Harness& h, int count, std::vector<std::string>& names) {
    std::vector<Snowflake> out = backed_up_channels(h, "x", count, names);
    h.settle();
    h.logs.extension().clear();
    return out;
}

// Each of these deletions' losses as made.
std::map<Snowflake, std::string> each_made(const std::vector<Snowflake>& doomed) {
    std::map<Snowflake, std::string> out;
    for (Snowflake channel : doomed) out[channel] = "made";
    return out;
}

}  // namespace debt_writes

using namespace debt_writes;

// An administrator deletes 30 or 60 channels; every loss is captured, owed and made again, each a
// change of the debt, and the administrator's punishment and ledger change beside them. They are
// committed a burst at a time: far fewer transactions than the losses, whatever their number.
// Once the repair settles the history holds every loss as made and the punishment, and a stop
// leaves it so.
TEST(DebtWrites, ABurstOfChangesIsAFewTransactions) {
    // The transactions of the whole burst, the bot's beat every five seconds included; one per
    // change would be over a hundred.
    constexpr std::size_t kMostCommits = 12;
    for (const int channels : {30, 60}) {
        SCOPED_TRACE(channels);
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = named_channels(h, "x", channels, names);
        h.start();
        protect(h);
        take_backup(h);
        h.settle();
        const LogCommits before = log_commits(h);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        wait_for_recovery(h);
        expect_each_once(h, names);
        const LogCommits after = log_commits(h);
        ASSERT_EQ(after.salt, before.salt) << "the log was begun anew meanwhile: its commits are not all there";
        EXPECT_LE(after.commits - before.commits, kMostCommits);
        EXPECT_EQ(losses_held(h), each_made(doomed));
        const json punished = history_rows(h.data.path(), "SELECT actor FROM punishments");
        ASSERT_EQ(punished.size(), 1u) << punished;
        EXPECT_EQ(punished[0]["actor"].get<Snowflake>(), h.g.admin);
        h.unload_extension();
        EXPECT_EQ(losses_held(h), each_made(doomed));
        if (HasFailure()) return;
    }
}

// A debt that empties as what it holds ages out leaves nothing in the history: the owner's own
// deletions (unclaimed, owed to nobody), or an attacker's, repaired, with their punishment and ledger.
// An hour on, a change prunes what aged out, and the next start reads nothing owed.
TEST(DebtWrites, AnEmptiedDebtLeavesNoRowsBehind) {
    for (const bool attacked : {false, true}) {
        SCOPED_TRACE(attacked ? "an attacker's, repaired" : "the owner's");
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        for (Snowflake channel : doomed) h.actor(attacked ? h.g.admin : h.g.owner).delete_channel(channel);
        if (attacked) wait_for_recovery(h);
        h.loop.run_for(10s);
        ASSERT_EQ(losses_held(h).size(), 3u);
        ASSERT_EQ(debt_rows(h)["punishments"], attacked ? 1u : 0u);

        h.loop.run_for(std::chrono::minutes{61});
        // A channel no backup holds: its deletion captures nothing, and prunes what aged out.
        const Snowflake fresh = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("fresh"));
        h.loop.run_for(5s);
        h.actor(h.g.owner).delete_channel(fresh);
        h.loop.run_for(5s);
        const std::map<std::string, std::size_t> none = {
            {"actions", 0}, {"attackers", 0}, {"losses", 0}, {"punishments", 0}};
        EXPECT_EQ(debt_rows(h), none);

        h.unload_extension();
        EXPECT_EQ(debt_rows(h), none);
        h.logs.extension().clear();
        h.load_extension();
        h.loop.run_for(5s);
        EXPECT_TRUE(h.logs.extension().starting("DovaRaze: What ").empty());
        EXPECT_TRUE(h.logs.extension().starting("DovaRaze: Resuming the recovery").empty());
        if (HasFailure()) return;
    }
}

// The disk refuses the history's writes (the file-size limit here; a full disk alike) while an
// administrator deletes three channels and is banned: the repair goes on, and each write that fails
// is logged. Once the disk takes writes again, what failed is written with no further change to the
// debt: the losses as made and the punishment, and the log says it landed.
TEST(DebtWrites, AFailedWriteIsRetriedUntilItLands) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = quiet_channels(h, 3, names);
    testing_support::FileSizeLimit full;
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    const bool banned = h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s);
    h.loop.run_for(30s);
    full.lift();

    ASSERT_TRUE(banned);
    expect_each_once(h, names);
    ASSERT_FALSE(h.logs.extension().starting("Error writing the history to dovaraze.sqlite3: ").empty());
    h.loop.run_for(60s);
    EXPECT_TRUE(h.logs.extension().has_line("The history is written after all"));
    EXPECT_EQ(losses_held(h), each_made(doomed));
    EXPECT_EQ(debt_rows(h)["punishments"], 1u);
}

// The disk refuses the history's writes for over an hour: the owner deletes a channel (unclaimed, owed
// to nobody), and fifty minutes on an administrator deletes three more and is banned and repaired;
// then a change prunes the owner's loss, aged out. Every row noted meanwhile waits in memory, the
// owner's loss set and then gone. Once the disk takes writes again, the guild's debt is written as
// it stands last: the administrator's losses as made and their punishment, the owner's loss not at
// all.
TEST(DebtWrites, RowsSetAndGoneWhileWritesFailAreWrittenAsTheyStandLast) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = quiet_channels(h, 4, names);
    testing_support::FileSizeLimit full;
    h.actor(h.g.owner).delete_channel(doomed[0]);
    h.loop.run_for(std::chrono::minutes{50});
    const std::vector<Snowflake> attacked(doomed.begin() + 1, doomed.end());
    for (Snowflake channel : attacked) h.actor(h.g.admin).delete_channel(channel);
    const bool banned = h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s);
    wait_for_recovery(h);
    const std::map<Snowflake, std::string> held_meanwhile = losses_held(h);
    h.loop.run_for(std::chrono::minutes{11});
    // A channel no backup holds: its deletion captures nothing, and prunes what aged out.
    const Snowflake fresh = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("fresh"));
    h.loop.run_for(5s);
    h.actor(h.g.owner).delete_channel(fresh);
    h.loop.run_for(5s);
    full.lift();

    ASSERT_TRUE(banned);
    EXPECT_TRUE(held_meanwhile.empty()) << "a write landed while the disk refused them";
    ASSERT_FALSE(h.logs.extension().starting("Error writing the history to dovaraze.sqlite3: ").empty());
    h.loop.run_for(60s);
    EXPECT_TRUE(h.logs.extension().has_line("The history is written after all"));
    EXPECT_EQ(losses_held(h), each_made(attacked));
    EXPECT_EQ(debt_rows(h)["punishments"], 1u);
    h.unload_extension();
    EXPECT_EQ(losses_held(h), each_made(attacked));
}
