// The host's audit-log reads against the emulated Discord: pages of up to 100 followed either way,
// one actor's entries only when asked, and both bounds kept though Discord pages by `before` alone.
#include "tests/host/bot_fixture.hpp"

#include <algorithm>

using namespace commands_test;

namespace {

class AuditLogReads : public BotFixture {};

}  // namespace

TEST_F(AuditLogReads, PagesAreFollowedAndBothBoundsKept) {
    std::vector<Snowflake> mine;  // the admin's entries, oldest first
    for (int i = 0; i < 330; ++i) {
        const Snowflake actor = i % 3 == 0 ? g.owner : g.admin;
        const Snowflake entry = discord.write_audit_entry(g.guild, 24, actor, actor, json::array(), std::nullopt, 600 - i);
        if (actor == g.admin) mine.push_back(entry);
    }
    auto guild = bot->get_guild(g.guild);
    ASSERT_TRUE(guild);
    auto read = [&](host::AuditLogQuery query) {
        std::vector<Snowflake> out;
        for (const auto& entry : loop.run_task(guild->audit_logs(query))) out.push_back(entry->id);
        return out;
    };
    auto slice = [&](std::size_t from, std::size_t to, bool newest_first) {
        std::vector<Snowflake> out(mine.begin() + from, mine.begin() + to);
        if (newest_first) std::reverse(out.begin(), out.end());
        return out;
    };

    host::AuditLogQuery all;
    all.limit = std::nullopt;
    all.user = g.admin;
    EXPECT_EQ(read(all), slice(0, mine.size(), true));

    host::AuditLogQuery upwards = all;
    upwards.after = mine[9];
    upwards.limit = 150;
    EXPECT_EQ(read(upwards), slice(10, 160, false));

    host::AuditLogQuery between = all;
    between.before = mine[200];
    between.after = mine[9];
    EXPECT_EQ(read(between), slice(10, 200, true));
}
