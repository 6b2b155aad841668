// What the backups folder keeps of a guild's backups: the newest as backup_<id>.json, and each
// older version a repair within its reach may still read, under its moment, until a newer one that
// no attack or repair holds is older than that reach.
#include "tests/dovaraze/backup/backup_support.hpp"
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "dovaraze/backup/backup_versions.hpp"

#include <set>

using namespace recovery_testing;

namespace {

// The names of the guild's backup files in the folder, its attacks and repairs left out.
std::set<std::string> backup_files(Harness& h) {
    std::set<std::string> out;
    const std::string prefix = fmt::format("backup_{}.json", h.g.guild);
    for (const auto& entry : std::filesystem::directory_iterator(h.backup_dir())) {
        const std::string name = entry.path().filename().string();
        if (name == prefix || (name.starts_with(prefix + ".20") && name.ends_with("Z"))) out.insert(name);
    }
    return out;
}

std::string older_name(Harness& h, double read_at) {
    return dovaraze::BackupVersions::older_version_path(backup_testing::backup_path(h), read_at).filename().string();
}

}  // namespace

// Backups an hour apart: each older one stays beside the newest while a repair reaching two hours
// back may read it, and goes once a newer one is older than that. The moment of each is the one
// its snapshot was read at, in its name and as the newest file's time.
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
    const std::string newest = fmt::format("backup_{}.json", h.g.guild);
    // Now is four hours on: the repairs reach back to two hours on, which the one taken then
    // describes; the two before it are no longer needed.
    EXPECT_EQ(backup_files(h), (std::set<std::string>{newest, older_name(h, moments[2]), older_name(h, moments[3])}));
    const auto versions = h.cog().backup().versions().versions(h.g.guild);
    ASSERT_EQ(versions.size(), 3u);
    for (std::size_t i = 0; i < versions.size(); ++i)
        EXPECT_TRUE(dovaraze::same_moment(versions[i].read_at, moments[i + 2])) << i;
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
    h.actor(h.g.admin).delete_channel(doomed[0]);
    h.loop.run_for(1s);
    take_backup(h);
    h.actor(h.g.admin).delete_channel(doomed[1]);
    h.actor(h.g.admin).delete_channel(doomed[2]);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    wait_for_recovery(h);
    h.loop.run_for(60s);
    const json file = json::parse(read_file(h.backup_dir() / fmt::format("backup_{}.json.repairs", h.g.guild)));
    ASSERT_EQ(file["spans"].size(), 1u) << file;
    const json& span = file["spans"][0];
    EXPECT_EQ(span["what"], "attack");
    EXPECT_EQ(span["who"], h.g.admin);
    EXPECT_FALSE(span["to"].is_null()) << "the repair is over";
    const dovaraze::BackupVersions::Choice choice = h.cog().backup().versions().describing(h.g.guild);
    ASSERT_TRUE(choice.version && choice.passed_over);
    EXPECT_TRUE(dovaraze::same_moment(choice.version->read_at, before));
    EXPECT_EQ(choice.because->who, h.g.admin);
}
