// What the history keeps of a guild's backups: the newest, written as backup_<id>.json too, and
// each older version a repair within its reach may still read, until a newer one that no attack or
// repair holds is older than that reach. Each version holds the moment its snapshot was read.
#include "tests/dovaraze/backup/backup_support.hpp"
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "dovaraze/history/backup_versions.hpp"

#include <set>

using namespace recovery_testing;

namespace {

// The moments of the guild's versions in the database, oldest first.
std::vector<double> stored_moments(Harness& h) {
    std::vector<double> out;
    for (const json& row : history_rows(h.data.path(), fmt::format("SELECT read_at FROM backups WHERE guild_id = {} "
                                                                   "ORDER BY read_at",
                                                                   h.g.guild)))
        out.push_back(row["read_at"].get<double>());
    return out;
}

}  // namespace

// Backups an hour apart: each older one stays beside the newest while a repair reaching two hours
// back may read it, and goes once a newer one is older than that. The moment of each is the one
// its snapshot was read at, held in its row.
TEST(BackupVersions, OlderVersionsStayWhileARepairMayReadThem) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    h.start();
    protect(h);
    std::vector<double> moments;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) h.loop.run_for(std::chrono::hours{1});
        take_backup(h);
        moments.push_back(h.cog().backup().versions().versions(h.g.guild).back().read_at);
    }
    h.settle();
    // Now is four hours on: the repairs reach back to two hours on, which the one taken then
    // describes; the two before it are no longer needed.
    EXPECT_EQ(stored_moments(h), (std::vector<double>{moments[2], moments[3], moments[4]}));
    const auto versions = h.cog().backup().versions().versions(h.g.guild);
    ASSERT_EQ(versions.size(), 3u);
    for (std::size_t i = 0; i < versions.size(); ++i) EXPECT_EQ(versions[i].read_at, moments[i + 2]) << i;
    // Beside it, the newest as its own file, in the backup's format.
    EXPECT_EQ(json::parse(read_file(backup_testing::backup_path(h)))["guild_id"], h.g.guild);
}

// An attacker's deletion is repaired while a backup is read; the attack and its repair are kept
// beside the backups as a span from their first action to the repair's end, and the backup read
// inside it is passed over when the guild's backup is chosen.
TEST(BackupVersions, AnAttackAndItsRepairAreKeptAsASpan) {
    HarnessOptions options;
    options.start_tasks_on_ready = false;
    Harness h(options);
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    const double before = h.cog().backup().versions().versions(h.g.guild).back().read_at;
    h.loop.run_for(std::chrono::minutes{5});
    nuke_with_a_backup_in_the_middle(h, doomed);
    ASSERT_FALSE(HasFailure());
    wait_for_recovery(h);
    h.loop.run_for(60s);
    const json spans = history_rows(h.data.path(), "SELECT what, who, from_at, to_at FROM spans");
    ASSERT_EQ(spans.size(), 1u) << spans;
    const json& span = spans[0];
    EXPECT_EQ(span["what"], "attack");
    EXPECT_EQ(span["who"], h.g.admin);
    EXPECT_FALSE(span["to_at"].is_null()) << "the repair is over";
    const dovaraze::BackupVersions::Choice choice = h.cog().backup().versions().describing(h.g.guild);
    ASSERT_TRUE(choice.version && choice.passed_over);
    EXPECT_EQ(choice.version->read_at, before);
    EXPECT_EQ(choice.because->who, h.g.admin);
}
