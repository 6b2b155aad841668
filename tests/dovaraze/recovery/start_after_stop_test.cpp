// The start after a stop, with what the guild's history holds then: the owner's own deletions
// (unclaimed, nobody punished), a restoration cut short, an attacker punished and owed a repair. The
// start reads the audit log back around the stop and leaves the punished attacker alone; it never
// aborts, and what the attacker deleted comes back once.
#include "tests/dovaraze/recovery/recovery_support.hpp"

using namespace recovery_testing;
using restore_testing::names_of;

namespace {

enum class Stop { unloaded, killed };

// The owner tidies up: t-0…t-23 deleted, nobody punished; then restores them from the backup, each
// request slow. While the restoration runs, an administrator deletes the first three channels it
// made again and is banned.
struct TidiedAndAttacked {
    Harness h;
    std::vector<std::string> tidied;
    std::vector<std::string> attacked;

    TidiedAndAttacked() {
        const std::vector<Snowflake> gone = named_channels(h, "t", 24, tidied);
        h.start();
        protect(h);
        EXPECT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        take_backup(h);
        start_slow_restoration(h, gone, 0.5);
        EXPECT_TRUE(h.loop.run_until([&] { return present(h, {"t-0", "t-1", "t-2"}) == 3; }, 120s))
            << "the restoration made nothing";
        h.discord.set_latency(0);
        attacked = {"t-0", "t-1", "t-2"};
        for (const Snowflake channel : ids_named(h, attacked)) h.actor(h.g.admin).delete_channel(channel);
        EXPECT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    }
};

// No channel of these names stands twice.
void expect_none_twice(Harness& h, const std::vector<std::string>& names) {
    const std::multiset<std::string> now = names_of(h.discord.channels(h.g.guild));
    for (const std::string& name : names) EXPECT_LE(now.count(name), 1u) << name;
}

}  // namespace

// Stopped (unloaded as a deploy does, or killed with the folder as the moment left it) right after
// the ban, and started again on the same folder: the look-back around the stop runs with the
// banned administrator left alone, the start survives it, the three come back once, and no channel
// stands twice.
TEST(StartAfterStop, TheOwnersTidyingAndAPunishedAttackerStartCleanly) {
    for (const Stop stop : {Stop::unloaded, Stop::killed}) {
        SCOPED_TRACE(stop == Stop::killed ? "killed" : "unloaded");
        TidiedAndAttacked at;
        ASSERT_FALSE(HasFailure());
        Harness& h = at.h;
        if (stop == Stop::killed)
            kill_extension(h);
        else
            h.unload_extension();
        h.loop.run_for(30s);
        h.load_extension();
        h.loop.run_for(180s);
        // The case this is about: the look-back ran, with someone to leave alone.
        EXPECT_TRUE(h.logs.extension().contains(
            fmt::format("DovaRaze: Reading back what was done in guild {} around the stop", h.g.guild)));
        expect_each_once(h, at.attacked);
        expect_none_twice(h, at.tidied);
        EXPECT_EQ(h.logs.extension().starting(fmt::format("DovaRaze: Banned user {}", h.g.admin)).size(), 1u);
        if (HasFailure()) return;
    }
}

// The same with the record of what was made again damaged or forged while the bot is away: every
// item named as made for #general, each as made for itself, or the record emptied. The start still
// reads back around the stop without harm, nothing stands twice, and the attacker's three are back.
TEST(StartAfterStop, ADamagedOrForgedRecordOfWhatWasMadeStartsCleanly) {
    struct Case {
        const char* name;
        const char* sql;  // {}: the id of #general
    };
    const Case cases[] = {
        {"all made for #general", "UPDATE made SET made_id = {}"},
        {"each made for itself", "UPDATE made SET made_id = backed_up_id"},
        {"emptied", "DELETE FROM made"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TidiedAndAttacked at;
        ASSERT_FALSE(HasFailure());
        Harness& h = at.h;
        h.unload_extension();
        ASSERT_FALSE(history_rows(h.data.path(), "SELECT * FROM made").empty()) << "nothing was made to damage";
        history_exec(h.data.path(), fmt::format(fmt::runtime(c.sql), h.g.text));
        h.load_extension();
        h.loop.run_for(180s);
        expect_none_twice(h, at.tidied);
        EXPECT_EQ(present(h, at.attacked), at.attacked.size());
        if (HasFailure()) return;
    }
}

// Unloaded and loaded again while the attacker's repair is still owed (its channel creations held
// back by a 429 when the bot stops): the three come back once after the load.
TEST(StartAfterStop, AnExtensionReloadedWhileOwedRepairsOnce) {
    Harness h;
    std::vector<std::string> tidied;
    const std::vector<Snowflake> gone = named_channels(h, "t", 24, tidied);
    h.start();
    protect(h);
    take_backup(h);
    start_slow_restoration(h, gone, 0.5);
    ASSERT_TRUE(h.loop.run_until([&] { return present(h, {"t-0", "t-1", "t-2"}) == 3; }, 120s));
    h.discord.set_latency(0);
    const std::vector<std::string> attacked = {"t-0", "t-1", "t-2"};
    answer_429(h, "POST", "/guilds/{guild_id}/channels", 50, h.bot_user);
    for (const Snowflake channel : ids_named(h, attacked)) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    h.loop.run_for(5s);
    h.unload_extension();
    h.load_extension();
    h.loop.run_for(180s);
    expect_each_once(h, attacked);
    expect_none_twice(h, tidied);
}
