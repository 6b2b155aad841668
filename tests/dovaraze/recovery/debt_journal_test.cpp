// What a guild is owed is written as it changes without writing the whole debt each time: a burst
// of changes is a few appends to the journal beside the file, and the whole file now and then; a
// crash mid-append, mid-removal or a write that fails loses nothing that was written, and brings
// nothing back that was gone.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace recovery_testing;
using restore_testing::backup_path;

namespace debt_journal {

namespace fs = std::filesystem;

std::filesystem::path owed_file(Harness& h) { return backup_path(h).string() + ".owed"; }
fs::path journal_file(Harness& h) { return owed_file(h).string() + ".journal"; }
fs::path copy_file(Harness& h) { return owed_file(h).string() + ".prev"; }

// The losses by deletion, as the whole file holds them and, when `with_journal`, with each loss
// its journal wrote since on top.
std::map<Snowflake, json> losses_in_files(Harness& h, bool with_journal) {
    std::map<Snowflake, json> out;
    const json whole = json::parse(read_file(owed_file(h)));
    for (const json& loss : whole["losses"]) out[loss["deleted_id"].get<Snowflake>()] = loss;
    if (!with_journal || !fs::exists(journal_file(h))) return out;
    std::istringstream lines(read_file(journal_file(h)));
    for (std::string line; std::getline(lines, line);) {
        const json entry = json::parse(line, nullptr, false);
        if (entry.contains("loss")) out[entry["loss"]["deleted_id"].get<Snowflake>()] = entry["loss"];
        if (entry.contains("loss_gone")) out.erase(entry["loss_gone"].get<Snowflake>());
    }
    return out;
}

std::size_t owed_count(const std::map<Snowflake, json>& losses) {
    std::size_t owed = 0;
    for (const auto& [id, loss] : losses) owed += loss["state"] == "owed";
    return owed;
}

std::string read_line(Harness& h, std::size_t guilds) {
    return fmt::format("DovaRaze: What {} guilds are owed is read from their files", guilds);
}

}  // namespace debt_journal

using namespace debt_journal;

// An Administrator deletes 30 or 60 channels; every loss is pinned, owed and made again, each a
// change of the debt. The whole file is written a few times (its "generation" counts them), not
// once per change, and the journal beside it never outgrows it: what is written grows with the
// losses, not with their square. File and journal together hold every loss as made, and after a
// stop the file alone does.
TEST(DebtJournal, ABurstOfChangesWritesTheWholeFileAFewTimes) {
    // However many losses: the changes are appended, the whole written when the journal outgrows it.
    constexpr std::uint64_t kMostWholeWrites = 4;
    for (const int channels : {30, 60}) {
        SCOPED_TRACE(channels);
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = named_channels(h, "x", channels, names);
        h.start();
        protect(h);
        take_backup(h);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        wait_for_recovery(h);
        h.loop.run_for(10s);
        expect_each_once(h, names);
        const std::string whole = read_file(owed_file(h));
        const std::uint64_t generation = json::parse(whole)["generation"].get<std::uint64_t>();
        EXPECT_LE(generation, kMostWholeWrites);
        // The changes since the last whole write are lines of the journal, which stays smaller.
        ASSERT_TRUE(fs::exists(journal_file(h)));
        EXPECT_LE(fs::file_size(journal_file(h)), whole.size() + 8 * 1024);
        const std::map<Snowflake, json> losses = losses_in_files(h, true);
        EXPECT_EQ(losses.size(), doomed.size());
        for (const auto& [id, loss] : losses) EXPECT_EQ(loss["state"], "made") << loss;
        // A stop writes the file whole: the journal goes, and the file alone holds the same.
        h.unload_extension();
        EXPECT_FALSE(fs::exists(journal_file(h)));
        EXPECT_EQ(losses_in_files(h, false), losses);
        if (HasFailure()) return;
    }
}

// The bot is killed while a 40-channel repair is under way, with what it made since the whole file
// was last written in the journal, and half a line at the journal's end, as a kill mid-append
// leaves it.
// Started again, the bot drops that line alone: it resumes with exactly what was still owed, and
// makes each channel once.
TEST(DebtJournal, ATornJournalTailLosesNothingWrittenBeforeIt) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 40, names);
    // Discord's limits spread the creations over time: the stop comes between two of them.
    h.discord.rate_limits() = emulator::RateLimits::discord_defaults();
    h.start();
    protect(h);
    take_backup(h);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return present(h, names) >= 12; }, 900s));
    kill_extension(h);
    ASSERT_TRUE(fs::exists(journal_file(h)));
    const std::size_t owed = owed_count(losses_in_files(h, true));
    // The journal holds what the whole file does not: without it, more would be owed.
    ASSERT_LT(owed, owed_count(losses_in_files(h, false)));
    ASSERT_GT(owed, 0u);
    {
        std::ofstream torn(journal_file(h), std::ios::app);
        torn << R"({"loss":{"kind":"text_channel","backed_up_id":)";
    }
    h.load_extension();
    h.loop.run_for(600s);
    expect_each_once(h, names);
    EXPECT_TRUE(h.logs.extension().has_line(
        fmt::format("DovaRaze: Resuming the recovery of guild {} after {}: {} items were still owed when the bot stopped",
                    h.g.guild, h.g.admin, owed)));
    EXPECT_EQ(h.logs.extension().starting("The last line of ").size(), 1u);
    EXPECT_TRUE(h.logs.extension().starting(fmt::format("Error reading what guild {} is owed", h.g.guild)).empty());
}

// The owner deletes two channels (pinned, never owed); an hour on, their losses age out and the
// debt empties. The removal of the file fails (a folder is in its way): its copy is gone already,
// and the journal says the debt is empty. A crash then leaves the whole file and the journal: the
// next start reads nothing owed from them.
TEST(DebtJournal, AnEmptiedDebtLosesItsCopyFirstAndSaysSoBeforeItsFilesGo) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 2, names);
    for (Snowflake channel : doomed) h.actor(h.g.owner).delete_channel(channel);
    h.loop.run_for(10s);
    ASSERT_EQ(losses_in_files(h, true).size(), 2u);
    ASSERT_TRUE(fs::exists(copy_file(h)));
    const std::string whole = read_file(owed_file(h));
    fs::remove(owed_file(h));
    fs::create_directories(owed_file(h) / "in-the-way");

    h.loop.run_for(std::chrono::minutes{61});
    // A channel no backup holds: its deletion pins nothing, and prunes what aged out.
    const Snowflake fresh = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("fresh"));
    h.loop.run_for(5s);
    h.actor(h.g.owner).delete_channel(fresh);
    ASSERT_TRUE(h.loop.run_until(
        [&] { return !h.logs.extension().starting(fmt::format("Error writing what guild {} is owed", h.g.guild)).empty(); },
        60s));
    EXPECT_FALSE(fs::exists(copy_file(h)));
    ASSERT_TRUE(fs::exists(journal_file(h)));

    h.unload_extension();
    fs::remove_all(owed_file(h));
    write_file(owed_file(h), whole);
    h.logs.extension().clear();
    h.load_extension();
    h.loop.run_for(5s);
    // Nothing read back, neither from the file and its journal nor from a copy.
    EXPECT_TRUE(h.logs.extension().starting("DovaRaze: What ").empty());
    EXPECT_FALSE(h.logs.extension().has_line(read_line(h, 1)));
    EXPECT_TRUE(h.logs.extension().starting("Loaded the previous copy").empty());
}

// The first write of a guild's debt fails (a folder is in the way of its file); once the folder
// is gone, the write is made again without any further change, and the file holds both losses.
TEST(DebtJournal, AFailedWriteIsRetriedUntilItLands) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 2, names);
    fs::create_directories(owed_file(h));
    for (Snowflake channel : doomed) h.actor(h.g.owner).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until(
        [&] { return !h.logs.extension().starting(fmt::format("Error writing what guild {} is owed", h.g.guild)).empty(); },
        60s));
    fs::remove(owed_file(h));
    h.loop.run_for(90s);
    ASSERT_TRUE(fs::is_regular_file(owed_file(h)));
    EXPECT_EQ(losses_in_files(h, true).size(), 2u);
    EXPECT_TRUE(h.logs.extension().has_line(fmt::format("What guild {} is owed is written after all", h.g.guild)));
}
