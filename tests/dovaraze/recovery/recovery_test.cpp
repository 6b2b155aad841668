// The recovery's frame: one recovery per guild, its guard released however it ends.
#include "dovaraze/core/dovaraze.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace testing_support;

namespace {

host::MemberPtr member(Harness& h, Snowflake id) { return h.guild()->get_member(id); }

}  // namespace

TEST(Recovery, ADamagedBackupEndsTheRecoveryAndReleasesItsGuard) {
    Harness h;
    h.start();
    protect(h);
    auto& recovery = h.cog().recovery();
    std::filesystem::create_directories(h.backup_dir());
    std::ofstream(h.backup_dir() / fmt::format("backup_{}.json", h.g.guild)) << "{ not json";
    h.run(recovery.recover_changes(h.guild(), member(h, h.g.member)));
    auto errors = h.logs.extension().texts(spdlog::level::err);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const std::string& l) { return l.rfind("Error loading backup for recovery: ", 0) == 0; }));
    EXPECT_FALSE(recovery.in_progress(h.g.guild));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Released recovery lock for guild {}", h.g.guild)));
}

// A backup nested deeper than any backup is refused as damaged before anything walks it; one
// at the limit is read.
TEST(Recovery, ABackupNestedTooDeeplyIsRefusedAsDamaged) {
    struct Case {
        std::size_t depth;
        bool refused;
    };
    for (const Case c : {Case{64, false}, Case{65, true}, Case{100000, true}}) {
        SCOPED_TRACE(c.depth);
        Harness h;
        h.start();
        protect(h);
        std::filesystem::create_directories(h.backup_dir());
        std::ofstream(h.backup_dir() / fmt::format("backup_{}.json", h.g.guild))
            << std::string(c.depth, '[') << std::string(c.depth, ']');
        h.run(h.cog().recovery().recover_changes(h.guild(), member(h, h.g.member)));
        EXPECT_EQ(logged(h, "Error loading backup for recovery: value nested deeper than 64 levels"), c.refused);
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Released recovery lock for guild {}", h.g.guild)));
    }
}
