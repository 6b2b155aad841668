// What the bot made is known from Discord's record alone: each creation of a repair carries a reason
// naming the backed-up item it stands for, and the start proves from the bot's own entries in the
// audit log what a stop cut, never from a name. A repair's creations go out as soon as they are
// decided, whatever the history's thread is doing.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "emulator/wire/rest_front.hpp"

#include "dovaraze/core/config.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>

using namespace recovery_testing;
using restore_testing::id_text;
using restore_testing::made_in_history;

namespace own_creations_testing {

enum class Halted { killed, unloaded };

const char* told(Halted stop) { return stop == Halted::killed ? "killed" : "unloaded"; }

void stop_the_bot(Harness& h, Halted stop) {
    if (stop == Halted::killed)
        kill_extension(h);
    else
        h.unload_extension();
}

// The bot's channel and role creations Discord carried out, oldest first.
std::vector<const emulator::JournalEntry*> bot_creations(Harness& h) {
    std::vector<const emulator::JournalEntry*> out;
    for (const char* route : {"/guilds/{guild_id}/channels", "/guilds/{guild_id}/roles"})
        for (const auto* entry : h.discord.journal().find("POST", route))
            if (entry->from_bot && entry->status / 100 == 2) out.push_back(entry);
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->time < b->time; });
    return out;
}

// Another connection's write transaction on the bot's history, as an operator's shell holds one:
// every write of the bot's waits for it, then fails, until it ends.
struct HeldHistory {
    explicit HeldHistory(Harness& h)
        : db(std::make_unique<SQLite::Database>(history_file(h.data.path()).string(), SQLite::OPEN_READWRITE)) {
        db->exec("BEGIN IMMEDIATE");
        db->exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('operator', 'was here')");
    }
    void release() {
        if (!db) return;
        db->exec("ROLLBACK");
        db.reset();
    }
    ~HeldHistory() { release(); }
    std::unique_ptr<SQLite::Database> db;
};

// The summary's "Recovery Actions" in the log channel `log`; empty when there is none.
std::string recovery_actions(Harness& h, Snowflake log) {
    std::string out;
    for (const json& embed : embeds(h.discord, log))
        if (embed.value("title", "") == kSummaryTitle) out = fields(embed)["Recovery Actions"];
    return out;
}

}  // namespace own_creations_testing

using namespace own_creations_testing;

// The bot is killed as its repair is about to make x-0 again, before Discord has it; while it is
// down, an account under every limit makes a text channel "x-0" open to everyone. At the start,
// with the audit log readable or refused, that channel is never taken for the bot's: x-0 is made
// again by the bot (its reason naming the backed-up x-0), recorded as made for it, and the summary
// says so truly; the stranger's x-0 is left as it is.
TEST(OwnCreations, AChannelAStrangerNamedLikeALostOneIsNeverTakenForTheBots) {
    for (const bool log_refused : {false, true}) {
        SCOPED_TRACE(log_refused ? "the audit log refused at the start" : "the audit log readable");
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        const Snowflake stranger = second_admin(h, "stranger");
        // Each request of the bot's a while on its way: the first creation can be cut before Discord
        // carries it out.
        h.discord.set_latency(5);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until(
            [&] {
                const std::vector<std::string> intended = about_to_be_made(h);
                return std::find(intended.begin(), intended.end(), "x-0") != intended.end();
            },
            300s))
            << "the repair never came to x-0";
        ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
        ASSERT_TRUE(bot_creations(h).empty()) << "made before the stop";
        kill_extension(h);
        h.discord.set_latency(0);

        const Snowflake decoy = id_of(h.actor(stranger).create_channel(h.g.guild, "x-0"));
        if (log_refused) {
            emulator::Fault refused;
            refused.method = "GET";
            refused.path = "/guilds/{guild_id}/audit-logs";
            refused.status = 403;
            refused.times = 2;
            refused.account = h.bot_user;
            h.discord.add_fault(refused);
        }
        h.load_extension();
        h.loop.run_for(180s);

        // The stranger's channel is as it was, and stands for nothing.
        const json decoy_now = h.discord.channel(decoy);
        EXPECT_EQ(decoy_now.value("name", ""), "x-0");
        EXPECT_TRUE(decoy_now.value("permission_overwrites", json::array()).empty()) << decoy_now;
        Snowflake made_x0 = 0;
        for (const json& channel : h.discord.channels(h.g.guild))
            if (channel.value("name", "") == "x-0" && id_of(channel) != decoy) made_x0 = id_of(channel);
        ASSERT_NE(made_x0, 0u) << "x-0 was not made again";
        const json made = made_in_history(h);
        EXPECT_EQ(made.value(std::to_string(doomed[0]), json()), json(made_x0)) << made;
        // Made by the bot, its reason naming what it stands for.
        std::size_t by_bot = 0;
        for (const auto* entry : bot_creations(h))
            if (entry->response.value("name", "") == "x-0") {
                ++by_bot;
                EXPECT_EQ(entry->reason.value_or(""),
                          fmt::format("DovaRaze: Restoring deleted text channel x-0 (backup id {})", doomed[0]));
            }
        EXPECT_EQ(by_bot, 1u);
        expect_each_once(h, {"x-1", "x-2"});
        const std::string actions = recovery_actions(h, h.g.text);
        EXPECT_NE(actions.find("Restored deleted text channel: x-0"), std::string::npos) << actions;
        if (log_refused)
            EXPECT_TRUE(h.logs.extension().contains(
                fmt::format("DovaRaze: Could not read what the bot made in guild {} before it stopped", h.g.guild)));
        if (HasFailure()) return;
    }
}

// The administrator deletes the log channel, #x-0 (whose permission names Mods), #x-1 and Mods, and
// is banned; what they owe is in the history. Then another connection holds the history's writes,
// and the bot stops (killed, or unloaded as a deploy does) once Discord made the log channel again:
// nothing of that creation reached the history. Started again, the bot finds it among its own
// creations by the backed-up id its reason names, and takes it up: every item once, the reports in
// the log channel made again, Mods's permission back in #x-0, and the summary naming what was made.
TEST(OwnCreations, AStopWithNothingWrittenOfACreationMakesEachItemOnce) {
    for (const Halted stop : {Halted::killed, Halted::unloaded}) {
        SCOPED_TRACE(told(stop));
        Harness h;
        auto& d = h.discord;
        const Snowflake mods = d.create_role(h.g.guild, emulator::RoleSpec("Mods", perm::manage_messages));
        const Snowflake log = d.create_channel(h.g.guild, emulator::ChannelSpec("dovaraze-log"));
        emulator::ChannelSpec x0_spec("x-0");
        x0_spec.overwrites = {emulator::Overwrite{mods, 0, perm::view_channel, 0}};
        const Snowflake x0 = d.create_channel(h.g.guild, x0_spec);
        const Snowflake x1 = d.create_channel(h.g.guild, emulator::ChannelSpec("x-1"));
        h.start();
        protect(h).log_channel_id = log;
        EXPECT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        take_backup(h);

        // Each request a second on its way: the history writes what is owed before the repair
        // makes anything.
        d.set_latency(1);
        auto a = h.actor(h.g.admin);
        for (Snowflake channel : {log, x0, x1}) a.delete_channel(channel);
        a.delete_role(h.g.guild, mods);
        ASSERT_TRUE(h.loop.run_until(
            [&] {
                return history_rows(h.data.path(), fmt::format("SELECT * FROM losses WHERE guild_id = {} AND state = "
                                                               "'owed'",
                                                               h.g.guild))
                           .size() == 4;
            },
            300s))
            << "what is owed never reached the history";
        ASSERT_TRUE(bot_creations(h).empty()) << "made before the history was held";
        HeldHistory held(h);
        ASSERT_TRUE(h.loop.run_until([&] { return !bot_creations(h).empty(); }, 300s));
        ASSERT_EQ(bot_creations(h).front()->response.value("name", ""), "dovaraze-log");
        stop_the_bot(h, stop);
        held.release();
        ASSERT_TRUE(about_to_be_made(h).empty()) << "a row of the creation reached the history";
        ASSERT_EQ(made_in_history(h).size(), 0u) << "a row of the creation reached the history";
        d.set_latency(0);

        h.load_extension();
        h.loop.run_for(180s);
        expect_each_once(h, {"dovaraze-log", "x-0", "x-1", "general"});
        EXPECT_EQ(restore_testing::names_of(d.roles(h.g.guild)).count("Mods"), 1u);
        std::map<std::string, std::size_t> made;
        for (const auto* entry : bot_creations(h)) ++made[entry->response.value("name", "")];
        EXPECT_EQ(made, (std::map<std::string, std::size_t>{{"dovaraze-log", 1}, {"x-0", 1}, {"x-1", 1}, {"Mods", 1}}));
        const json log_now = channel_named(h, "dovaraze-log");
        ASSERT_FALSE(log_now.is_null());
        EXPECT_EQ(h.cog().configs().get_guild_config(h.g.guild).log_channel_id, std::optional(id_of(log_now)));
        const std::string actions = recovery_actions(h, id_of(log_now));
        for (const char* line : {"Restored deleted text channel: dovaraze-log", "Restored deleted text channel: x-0",
                                 "Restored deleted role: Mods"})
            EXPECT_NE(actions.find(line), std::string::npos) << line << "\n" << actions;
        const Snowflake mods_now = id_of(role_named(h, "Mods"));
        bool given_back = false;
        for (const json& overwrite : channel_named(h, "x-0").value("permission_overwrites", json::array()))
            given_back = given_back || id_text(overwrite["id"]) == mods_now;
        EXPECT_TRUE(given_back) << "Mods's permission in #x-0 is not back";
        if (HasFailure()) return;
    }
}

// Another connection holds the history's writes (each of the bot's waits for it, then fails) as an
// administrator nukes the guild: the repair's first creation reaches Discord as soon after the ban
// as it does with the history idle, measured on the real clock the held writes cost.
TEST(OwnCreations, ARepairsCreationsDoNotWaitForTheHistory) {
    using Real = std::chrono::steady_clock;
    std::map<bool, double> after_the_ban;
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "the history held" : "the history idle");
        HarnessOptions options;
        options.rest_over_wire = true;
        Harness h(options);
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        // When Discord carried out the ban, and the repair's first creation.
        std::optional<Real::time_point> banned, created;
        const std::string ban = fmt::format("/api/v10/guilds/{}/bans/{}", h.g.guild, h.g.admin);
        const std::string creations = fmt::format("/api/v10/guilds/{}/channels", h.g.guild);
        h.front->before_answering([&](const emulator::wire::ReceivedRequest& request, int status) -> double {
            if (status / 100 != 2) return 0;
            if (!banned && request.method == "PUT" && request.target == ban) banned = Real::now();
            if (banned && !created && request.method == "POST" && request.target == creations) created = Real::now();
            return 0;
        });
        std::optional<HeldHistory> holding;
        if (held) holding.emplace(h);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return created.has_value(); }, 300s));
        after_the_ban[held] = std::chrono::duration<double>(*created - *banned).count();
        if (holding) holding->release();
        h.front->before_answering(nullptr);
        wait_for_recovery(h);
        expect_each_once(h, names);
    }
    EXPECT_LT(after_the_ban[true], after_the_ban[false] + 1.0)
        << "held: " << after_the_ban[true] << " s, idle: " << after_the_ban[false] << " s";
}
