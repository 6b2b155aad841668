// A punishment is noted as intended with the count that calls for it, written beside its request and
// never before it, and recorded done once Discord answered it: a stop between the count and the
// ban's answer loses no attack, and no disk or lock holds the ban back. The start carries out what
// was intended and not known done, once, proving first from the guild's audit log what the bot did
// (a pardon given since standing), and the recovery follows as it does live; an attacker the bot
// banned with nothing of it kept is found so by the start's read-back.
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include "dovaraze/history/history.hpp"
#include "dovaraze/history/history_store.hpp"
#include "emulator/wire/rest_front.hpp"
#include "host/spawn.hpp"
#include "tests/support/disk_faults.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace recovery_testing;

namespace {

enum class Stop { killed, unloaded };

const char* stop_name(Stop stop) { return stop == Stop::killed ? "killed" : "unloaded"; }

// How many of the attacker's actions the history holds as counted, and whether it holds their
// punishment as intended, read in one query (one snapshot of the database).
struct Kept {
    std::int64_t counted = 0;
    std::int64_t intended = 0;
};

Kept kept(Harness& h, Snowflake actor) {
    const json rows = history_rows(
        h.data.path(),
        fmt::format("SELECT (SELECT count(*) FROM counted WHERE actor = {0}) AS counted, "
                    "(SELECT count(*) FROM sqlite_master WHERE name = 'intended_punishments') AS has_table",
                    actor));
    Kept out;
    out.counted = rows.at(0).at("counted").get<std::int64_t>();
    if (rows.at(0).at("has_table").get<std::int64_t>() == 0) return out;
    const json both = history_rows(
        h.data.path(),
        fmt::format("SELECT (SELECT count(*) FROM counted WHERE actor = {0}) AS counted, "
                    "(SELECT count(*) FROM intended_punishments WHERE actor = {0} AND done_at IS NULL) AS intended",
                    actor));
    out.counted = both.at(0).at("counted").get<std::int64_t>();
    out.intended = both.at(0).at("intended").get<std::int64_t>();
    return out;
}

// The bot's ban requests for the user, as Discord's journal holds them.
std::size_t ban_requests(Harness& h, Snowflake user) {
    std::size_t n = 0;
    for (const auto* entry :
         h.discord.journal().find("PUT", fmt::format("/guilds/{}/bans/{}", h.g.guild, user)))
        if (entry->from_bot) ++n;
    return n;
}

std::size_t titled(Harness& h, Snowflake channel, std::string_view title) {
    return static_cast<std::size_t>(std::ranges::count(embed_titles(h.discord, channel), std::string(title)));
}

std::size_t summaries(Harness& h) { return titled(h, h.g.text, kSummaryTitle); }
std::size_t alerts(Harness& h) { return titled(h, id_of(h.actor(h.g.owner).open_dm(h.bot_user)), kOwnerAlertTitle); }
std::size_t punishment_alerts(Harness& h) { return titled(h, h.g.text, kPunishmentTitle); }

// Discord carries out the bot's ban of the administrator and holds its answer back for
// `seconds` (less than the transport waits for an answer, so that the stopped bot's request is not
// sent again); true once it has.
std::function<bool()> hold_the_bans_answer(Harness& h, double seconds) {
    auto held = std::make_shared<bool>(false);
    const std::string ban = fmt::format("/api/v10/guilds/{}/bans/{}", h.g.guild, h.g.admin);
    h.front->before_answering([held, ban, seconds](const emulator::wire::ReceivedRequest& request, int) -> double {
        if (*held || request.method != "PUT" || request.target != ban) return 0;
        *held = true;
        return seconds;
    });
    return [held] { return *held; };
}

}  // namespace

// Discord takes 2 s to carry out each request. An administrator deletes three backed-up channels
// (and, in one case, leaves the server at once: the bot asks Discord whether they are still a
// member before it bans them by id); the moment the history holds the third deletion counted (the
// limit reached), the bot is stopped (killed: the folder as that moment left it; or unloaded),
// before the ban's answer. The history holds the punishment intended in that same snapshot. After
// the start the administrator is banned by one request, the three come back, and the attack is
// reported by one summary and one alert.
TEST(IntendedPunishment, AStopBetweenTheCountAndTheBansAnswerLosesNoAttack) {
    for (const bool leaves : {false, true})
        for (const Stop stop : {Stop::killed, Stop::unloaded}) {
            SCOPED_TRACE(fmt::format("{}{}", stop_name(stop), leaves ? ", the administrator gone" : ""));
            Harness h;
            std::vector<std::string> names;
            const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
            ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
            h.discord.set_latency(2);
            for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
            if (leaves) h.discord.remove_member(h.g.guild, h.g.admin);
            Kept at_count;
            for (int step = 0; step < 600 && at_count.counted < 3; ++step) {
                h.loop.run_for(50ms);
                at_count = kept(h, h.g.admin);
            }
            ASSERT_EQ(at_count.counted, 3) << "the third deletion was not counted";
            EXPECT_EQ(at_count.intended, 1) << "the count that reached the limit was committed without its punishment";
            ASSERT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin)) << "too late for the case";
            if (stop == Stop::killed)
                kill_extension(h);
            else
                h.unload_extension();
            h.loop.run_for(30s);
            h.load_extension();
            EXPECT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
            wait_for_recovery(h);
            h.loop.run_for(60s);
            expect_each_once(h, names);
            EXPECT_EQ(ban_requests(h, h.g.admin), 1u);
            EXPECT_EQ(summaries(h), 1u);
            EXPECT_EQ(alerts(h), 1u);
            if (HasFailure()) return;
        }
}

// The same stop with the ban carried out before it (its answer lost to the stop): the start finds
// the bot's ban in the audit log, records it, and sends no second ban; the recovery follows all the
// same, and the ban's "Anti-Nuke System Triggered" is posted once.
TEST(IntendedPunishment, APunishmentFoundCarriedOutIsRecordedNotSentAgain) {
    HarnessOptions options;
    options.rest_over_wire = true;
    Harness h(options);
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
    ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
    bool held = false;
    const std::string ban = fmt::format("/api/v10/guilds/{}/bans/{}", h.g.guild, h.g.admin);
    h.front->before_answering([&](const emulator::wire::ReceivedRequest& request, int) -> double {
        if (request.method != "PUT" || request.target != ban) return 0;
        held = true;
        return 600;
    });
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return held; }, 60s));
    h.loop.run_for(1s);
    ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    kill_extension(h);
    h.front->before_answering(nullptr);
    h.load_extension();
    EXPECT_TRUE(h.loop.run_until(
        [&] {
            return h.logs.extension().contains(fmt::format(
                "DovaRaze: User {} was punished in guild {} before the stop (ban); recorded", h.g.admin, h.g.guild));
        },
        30s));
    // Read before the stopped instance's request times out: in this process it is still waiting
    // for the answer held back (a real stop would have ended it), and sends it again after 60 s.
    EXPECT_EQ(ban_requests(h, h.g.admin), 1u);
    wait_for_recovery(h);
    h.loop.run_for(60s);
    expect_each_once(h, names);
    EXPECT_EQ(summaries(h), 1u);
    EXPECT_EQ(alerts(h), 1u);
    EXPECT_EQ(punishment_alerts(h), 1u);
}

// A raider's punishment goes the same way: a member floods @everyone past the guild's limit and is
// to be banned for it as a raider, and the bot is killed once the punishment is committed as
// intended, before the ban is done. After the start they are banned, by one request. In one case
// the administrator who made the server's channels deleted one of them before (below the guild's
// limit): Discord takes 2 s per request, the kill comes before the ban's answer, and the recovery
// that follows a raider's punishment gives the channel back. In the other a member who did nothing
// else in the server floods, and Discord fails every try of the ban until the kill: the message that
// reached the limit is kept with the intent, so the start finds the punishment called for though the
// history counts nothing else of theirs.
TEST(IntendedPunishment, ARaidersPunishmentIntendedBeforeAStopIsCarriedOut) {
    for (const bool deleted_first : {true, false}) {
        SCOPED_TRACE(deleted_first ? "a channel deleted first" : "messages alone");
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 1, names);
        ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        Snowflake raider = h.g.admin;
        if (deleted_first) {
            h.actor(raider).delete_channel(doomed[0]);
        } else {
            raider = h.discord.create_user("raider");
            h.discord.add_member(h.g.guild, raider, {h.g.admin_role});
        }
        h.loop.run_for(20s);
        if (deleted_first) {
            h.discord.set_latency(2);
        } else {
            emulator::Fault failing;
            failing.method = "PUT";
            failing.path = "/guilds/{guild_id}/bans/{user_id}";
            failing.status = 503;
            h.discord.add_fault(failing);
        }
        for (int i = 0; i < 3; ++i) h.actor(raider).send_message(h.g.text, "@everyone raid");
        Kept at_intent;
        for (int step = 0; step < 600 && at_intent.intended == 0; ++step) {
            h.loop.run_for(50ms);
            at_intent = kept(h, raider);
        }
        ASSERT_EQ(at_intent.intended, 1) << "no punishment was intended";
        ASSERT_FALSE(is_banned(h.discord, h.g.guild, raider)) << "too late for the case";
        kill_extension(h);
        h.discord.set_latency(0);
        // What the stopped bot's transport still had in flight fails too (a real stop ends it).
        h.loop.run_for(30s);
        h.discord.clear_faults();
        const std::size_t before_the_start = ban_requests(h, raider);
        h.load_extension();
        EXPECT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, raider); }, 60s));
        if (deleted_first) {
            wait_for_recovery(h);
            expect_each_once(h, names);
        }
        h.loop.run_for(60s);
        EXPECT_EQ(ban_requests(h, raider), deleted_first ? 1u : before_the_start + 1);
        if (HasFailure()) return;
    }
}

// On the real clock (a lock and a thread cost real time, which virtual time does not see): an
// administrator deletes three backed-up channels while the history is held, and the bot's ban
// request reaches Discord as soon as when nothing holds it, measured on Discord's clock from the
// first deletion. Held: an operator's shell holding a write transaction on the database, or a job
// on the history's thread that does not end until the ban is in.
TEST(IntendedPunishment, TheBanGoesOutWhateverTheHistoryIsDoing) {
    using Release = std::function<void()>;
    struct Case {
        const char* what;
        std::function<Release(Harness&)> hold;
    };
    const Case cases[] = {
        {"nothing held", [](Harness&) { return Release([] {}); }},
        {"a write transaction another holds",
         [](Harness& h) {
             auto locker =
                 std::make_shared<SQLite::Database>(history_file(h.data.path()).string(), SQLite::OPEN_READWRITE);
             locker->exec("BEGIN IMMEDIATE");
             locker->exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('operator', 'was here')");
             return Release([locker] { locker->exec("ROLLBACK"); });
         }},
        {"a job on the history's thread that does not end",
         [](Harness& h) {
             auto released = std::make_shared<std::atomic<bool>>(false);
             auto job = [released](dovaraze::HistoryStore&) {
                 for (int waited = 0; waited < 3000 && !*released; ++waited)
                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
             };
             host::spawn(h.loop.executor(), h.cog().history().database().run(job), "holding the history's thread");
             return Release([released] { *released = true; });
         }},
    };
    std::optional<double> idle;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HarnessOptions options;
        options.real_time = true;
        Harness h(options);
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        h.settle();
        // Held until the ban request is in (or 15 s have gone): the loop does not stop to look while
        // the history's thread is out, so a task of its own lets go.
        auto released = std::make_shared<bool>(false);
        auto let_go = [](Harness& h, Release release, std::shared_ptr<bool> released) -> host::Async<void> {
            for (int waited = 0; waited < 1500 && ban_requests(h, h.g.admin) == 0; ++waited)
                co_await h.loop.clock().sleep(10ms);
            release();
            *released = true;
        };
        host::spawn(h.loop.executor(), let_go(h, c.hold(h), released), "letting the history go");
        const double first_deletion = h.loop.clock().monotonic();
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        const std::string ban = fmt::format("/guilds/{}/bans/{}", h.g.guild, h.g.admin);
        ASSERT_TRUE(h.loop.run_until([&] { return *released; }, 20s));
        ASSERT_GT(ban_requests(h, h.g.admin), 0u) << "no ban request within 15 s";
        const double took = h.discord.journal().find("PUT", ban).front()->time - first_deletion;
        if (!idle) idle = took;
        EXPECT_LT(took, *idle + 1.0) << "the ban took " << took << " s, against " << *idle << " s when nothing held";
        h.loop.run_for(2s);
    }
}

// Discord carries out the bot's ban of the administrator who deleted three backed-up channels, with
// nothing of the attack written (the disk takes none of it), and the bot stops: killed or unloaded
// before it reads the ban's answer; or killed once Discord posted the ban's alert (the repair's
// creations held back meanwhile), and down longer than Discord keeps a nonce. After the start the
// read-back finds the administrator at the limit and banned by the bot: the ban is not asked again,
// the channels come back once, and the attack is reported once: one "Anti-Nuke System Triggered",
// one summary, one alert.
TEST(IntendedPunishment, AStopRightAfterTheBanWithNothingKeptRepairsAndReportsOnce) {
    struct Case {
        Stop stop;
        bool after_the_alert;
        host::Duration down;
    };
    for (const Case& c : {Case{Stop::killed, false, 40s}, Case{Stop::unloaded, false, 40s},
                          Case{Stop::killed, true, std::chrono::minutes(6)}}) {
        SCOPED_TRACE(fmt::format("{}{}", stop_name(c.stop), c.after_the_alert ? " after the alert" : ""));
        FullDisk disk;
        HarnessOptions options;
        options.rest_over_wire = true;
        Harness h(options);
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        h.loop.run_for(5s);
        disk.fill(h.data.path());
        std::function<bool()> held;
        if (c.after_the_alert) {
            answer_429(h, "POST", "/guilds/{guild_id}/channels", 50, h.bot_user);
            auto posted = std::make_shared<bool>(false);
            const std::string posts = fmt::format("/api/v10/channels/{}/messages", h.g.text);
            h.front->before_answering([&h, posted, posts](const emulator::wire::ReceivedRequest& request, int) {
                if (*posted || request.method != "POST" || request.target != posts || punishment_alerts(h) == 0)
                    return 0.0;
                *posted = true;
                return 30.0;
            });
            held = [posted] { return *posted; };
        } else {
            held = hold_the_bans_answer(h, 30);
        }
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until(held, 60s)) << "nothing held";
        h.loop.run_for(1s);
        ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
        ASSERT_EQ(punishment_alerts(h), c.after_the_alert ? 1u : 0u);
        const Kept at_the_stop = kept(h, h.g.admin);
        ASSERT_EQ(at_the_stop.counted, 0) << "the attack was written";
        ASSERT_EQ(at_the_stop.intended, 0) << "the punishment was written";
        if (c.stop == Stop::killed)
            kill_extension(h);
        else
            h.unload_extension();
        disk.empty();
        h.front->before_answering(nullptr);
        h.loop.run_for(c.down);
        h.load_extension();
        wait_for_recovery(h);
        h.loop.run_for(60s);
        expect_each_once(h, names);
        EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
        EXPECT_EQ(ban_requests(h, h.g.admin), 1u);
        EXPECT_EQ(punishment_alerts(h), 1u);
        EXPECT_EQ(summaries(h), 1u);
        EXPECT_EQ(alerts(h), 1u);
        if (HasFailure()) return;
    }
}

// The bot bans the administrator who deleted three backed-up channels, and is killed before it
// reads the answer; while it is down the owner lifts the ban. After the start the bot's ban and the
// owner's pardon are read from the audit log: the pardon stands (one ban request in Discord's
// journal, the administrator not banned), the punishment is recorded done, and the repair follows.
// When the audit log refuses the bot at the start, the pardon cannot be told from a ban never
// carried out: the administrator is banned again, and the owner is told that a pardon could not be
// checked.
TEST(IntendedPunishment, APardonGivenWhileTheBotWasDownStands) {
    for (const bool log_refused : {false, true}) {
        SCOPED_TRACE(log_refused ? "the audit log refused" : "the audit log read");
        HarnessOptions options;
        options.rest_over_wire = true;
        Harness h(options);
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = backed_up_channels(h, "x", 3, names);
        ASSERT_TRUE(h.run(h.cog().configs().save_config(h.g.guild)));
        const auto held = hold_the_bans_answer(h, 30);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until(held, 60s)) << "no ban";
        h.loop.run_for(1s);
        ASSERT_EQ(kept(h, h.g.admin).intended, 1) << "the punishment is not intended in the history";
        kill_extension(h);
        h.front->before_answering(nullptr);
        h.actor(h.g.owner).unban(h.g.guild, h.g.admin);
        h.loop.run_for(40s);
        if (log_refused) {
            emulator::Fault refused;
            refused.method = "GET";
            refused.path = "/guilds/{guild_id}/audit-logs";
            refused.status = 403;
            refused.account = h.bot_user;
            h.discord.add_fault(refused);
            h.load_extension();
            const Snowflake dm = id_of(h.actor(h.g.owner).open_dm(h.bot_user));
            EXPECT_TRUE(h.loop.run_until(
                [&] { return titled(h, dm, "⚠️ DovaRaze: Punished Without Checking For A Pardon") == 1; }, 60s));
            h.discord.clear_faults();
            h.loop.run_for(60s);
            EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
            EXPECT_EQ(ban_requests(h, h.g.admin), 2u);
            continue;
        }
        h.load_extension();
        EXPECT_TRUE(h.loop.run_until(
            [&] {
                return h.logs.extension().contains(fmt::format("DovaRaze: The ban of user {} in guild {} was lifted by "
                                                               "{} while the bot was stopped; the pardon stands",
                                                               h.g.admin, h.g.guild, h.g.owner));
            },
            60s));
        wait_for_recovery(h);
        h.loop.run_for(60s);
        EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
        EXPECT_EQ(ban_requests(h, h.g.admin), 1u);
        EXPECT_EQ(kept(h, h.g.admin).intended, 0) << "the punishment is still intended";
        EXPECT_EQ(history_rows(h.data.path(), fmt::format("SELECT * FROM intended_punishments WHERE actor = {} AND "
                                                          "done_at IS NOT NULL",
                                                          h.g.admin))
                      .size(),
                  1u);
        expect_each_once(h, names);
        EXPECT_EQ(punishment_alerts(h), 1u);
        if (HasFailure()) return;
    }
}
