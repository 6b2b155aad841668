// Counting, authorisation, log-channel reports, punishments and quarantine, driven against the
// emulated Discord: assertions are on what Discord, the files and the log end up holding.
#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/spawn.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace std::chrono_literals;

using namespace testing_support;
using host::json;

namespace {

// Route templates, passed with their placeholders as written. The journal and the fault table
// match them whatever the ids, so a count on one covers the bans, or the member requests, of every
// user in every guild, and tests clear the journal where earlier requests would blur the count.
const char* kBanRoute = "/guilds/{guild_id}/bans/{user_id}";
const char* kMemberRoute = "/guilds/{guild_id}/members/{user_id}";

// Reads the bot's own cache, while h.discord.member reads the emulated Discord. The two can differ
// until the loop has run, so settle first after adding a member.
host::MemberPtr member(Harness& h, Snowflake id) { return h.guild()->get_member(id); }

// Drives the punishment to its end on the loop and returns its result. True does not prove that a
// request was sent: it is also the answer when the user is already being punished, was already
// punished or is already quarantined.
bool punish(Harness& h, host::AccountPtr user) { return h.run(h.cog().enforcement().apply_punishment(h.guild(), user)); }
// Counts one action and returns whether a limit is now reached. It starts no punishment, so tests
// call punish themselves. A guild of 0 stands for the harness's guild.
bool record(Harness& h, Snowflake user, std::string type, Snowflake guild = 0) {
    return h.run(h.cog().enforcement().record_action(guild ? guild : h.g.guild, user, std::move(type)));
}

// The qualified name is needed: inside this namespace the plain name finds this helper first and
// hides the imported one.
std::vector<json> embeds(Harness& h, Snowflake channel) { return testing_support::embeds(h.discord, channel); }
std::vector<Snowflake> role_ids(Harness& h, Snowflake user) { return testing_support::role_ids(h.discord, h.g.guild, user); }

// Read from disk at each call, so assertions see what was saved and not what the cog holds in
// memory. Guild ids, then user ids, are string keys; a guild without an entry yields null, on
// which contains is false.
json quarantine_file(Harness& h) {
    return json::parse(read_file(h.config_dir() / "quarantined_users.json"));
}

// Lets a test watch a spawned task whose result nobody awaits. Both pointers are written when the
// task ends, so the variables behind them must outlive it.
host::Async<void> store(host::Async<bool> task, bool* out, int* done) {
    *out = co_await std::move(task);
    // Raised after the result is stored, so whoever waits on the counter can read the result. It
    // counts rather than flags, so that several tasks can share it.
    ++*done;
}

// Adds `fault` once the journal holds `count` requests matching method and route.
host::Async<void> fault_after(Harness* h, std::string method, std::string route, std::size_t count, emulator::Fault fault) {
    while (h->discord.journal().count(method, route) < count) co_await h->bot->clock().sleep(50ms);
    // Reached up to one 50 ms poll after the count is met. Requests must be further apart than
    // that for the fault to miss the last one counted and hit the next, hence the latency the
    // caller sets.
    h->discord.add_fault(fault);
}

}  // namespace

// ---- action accounting ----

TEST(ActionAccounting, PerTypeThresholdAndCombinedLimit) {
    Harness h;
    h.start();
    protect(h);
    // No account has this id: the accounting works on the bare id and needs neither a member nor a
    // user.
    const Snowflake u = 4242;
    // channel_delete at 3: false, false, true (3/3), true again (4/3).
    EXPECT_FALSE(record(h, u, "channel_delete"));
    EXPECT_FALSE(record(h, u, "channel_delete"));
    EXPECT_TRUE(record(h, u, "channel_delete"));
    EXPECT_TRUE(record(h, u, "channel_delete"));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} in guild {} exceeded channel_delete threshold (3/3)", u, h.g.guild)));
    // Four deletions are still under the combined limit of 5, so this line comes from the type's
    // own threshold, and its count runs on past the limit.
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} in guild {} exceeded channel_delete threshold (4/3)", u, h.g.guild)));

    // Combined limit 5 reached without any per-type threshold (3, 3, 4).
    const Snowflake v = 4343;
    // Each step carries the result expected after it. The totals run 1, 2, 3, 4, 5 while the types
    // end at 2, 2 and 1, so the last step can be true through the combined limit alone.
    struct Step { const char* type; bool expected; };
    for (Step s : {Step{"channel_delete", false}, Step{"channel_delete", false}, Step{"role_delete", false},
                   Step{"role_delete", false}, Step{"ban", true}})
        EXPECT_EQ(record(h, v, s.type), s.expected) << s.type;
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} in guild {} exceeded combined actions threshold (5/5)", v, h.g.guild)));

    // The message listener's lists, the set and the map never count: chat is not an action.
    const Snowflake w = 4444;
    // Indexing creates the history, so the message listener's entries can be planted directly
    // without sending any messages.
    auto& history = h.cog().enforcement().recent_actions()[h.g.guild][w];
    // Stamped with the present time, so that age cannot be the reason the entries are left out.
    double now = h.bot->clock().time();
    for (const char* key : {"mentions", "everyone_pings", "channels_pinged", "reply_mentions"})
        history[key] = dovaraze::TimestampList{now, now, now};
    history["channel_ids"] = dovaraze::ChannelIdSet{1, 2, 3};
    history["bot_status"] = dovaraze::BotStatus{};
    // If the twelve planted timestamps counted, this first kick would stand at 13 and pass the
    // limit of 5 at once.
    EXPECT_FALSE(record(h, w, "kick"));
    EXPECT_FALSE(record(h, w, "kick"));
    EXPECT_FALSE(record(h, w, "channel_delete"));
    EXPECT_FALSE(record(h, w, "role_delete"));
    EXPECT_TRUE(record(h, w, "role_create"));  // five actions; the twelve message entries add nothing

    // Without "multiple_actions" the limit is 8; without the type's key only the total applies.
    auto& config = h.cog().configs().get_guild_config(h.g.guild);
    // The reference is to the live configuration, so the erased keys are gone for the very next
    // recorded action.
    config.thresholds.erase("multiple_actions");
    config.thresholds.erase("webhook_create");
    const Snowflake x = 4545;
    // A fresh id, so the count starts at zero: seven webhook creations stay below 8 and the eighth
    // reaches it. With its key erased, the type has no threshold that could answer true earlier.
    for (int i = 1; i <= 7; ++i) EXPECT_FALSE(record(h, x, "webhook_create")) << i;
    EXPECT_TRUE(record(h, x, "webhook_create"));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} in guild {} exceeded combined actions threshold (8/8)", x, h.g.guild)));

    // Another guild's record is independent.
    EXPECT_FALSE(h.cog().enforcement().recent_actions().get(777));
    // A guild whose protection is off records nothing and answers false, so without this the next
    // check would pass for the wrong reason.
    h.cog().configs().get_guild_config(777).enabled = true;
    // This user already has four deletions in the harness's guild. Were the counts shared, this
    // would be the fifth and the answer true.
    EXPECT_FALSE(record(h, u, "channel_delete", 777));
}

// The window slides with each entry's own age. With deletions at 0, 1800 and 3600 s, the third
// call finds the first one expired and counts 2 of 3; one more at the same moment makes 3.
TEST(ActionAccounting, EntryExactlyAnHourOldNoLongerCountsAndDisabledGuildRecordsNothing) {
    Harness h;
    h.start();
    protect(h);
    const Snowflake u = 5151;
    const double first = h.bot->clock().time();
    EXPECT_FALSE(record(h, u, "channel_delete"));
    h.loop.run_for(std::chrono::seconds{1800});
    EXPECT_FALSE(record(h, u, "channel_delete"));
    h.loop.run_for(std::chrono::seconds{1800});
    // The case is about the exact boundary, so it stops here if recording itself moved the clock:
    // at 3599 s the first entry would still count, and at 3601 s the boundary would not be tested.
    ASSERT_DOUBLE_EQ(h.bot->clock().time(), first + 3600);
    EXPECT_FALSE(record(h, u, "channel_delete")) << "the entry 3600 s old must not count";
    EXPECT_TRUE(record(h, u, "channel_delete"));

    h.cog().configs().get_guild_config(h.g.guild).enabled = false;
    // Emptied first, so that the check below also shows that a disabled guild gets no entry at
    // all, not even an empty one.
    h.cog().enforcement().recent_actions().clear();
    EXPECT_FALSE(record(h, u, "channel_delete"));
    EXPECT_TRUE(h.cog().enforcement().recent_actions().empty());
}

// ---- authorisation and member resolution ----

TEST(Authorization, MembersAndPlainUsers) {
    Harness h;
    h.start();
    auto& config = protect(h);
    const Snowflake listed = h.discord.create_user("listed");
    h.discord.add_member(h.g.guild, listed);
    // Lets the join reach the bot's cache, from which member() takes the listed user below.
    h.settle();
    config.whitelist.push_back(listed);
    auto& cog = h.cog();
    auto guild = h.guild();
    // A fetched user is a plain account without guild or roles, the form in which the exemptions
    // must also hold.
    auto user_of = [&](Snowflake id) { return h.run(h.bot->fetch_user(id)); };
    auto authorized = [&](host::ObjectPtr actor, host::GuildPtr g) { return h.run(cog.enforcement().is_authorized(actor, g)); };

    // A member brings its own guild, so none is passed. Owner, bot and whitelisted user are
    // exempt; the administrator is not, whatever permissions they hold.
    EXPECT_TRUE(authorized(member(h, h.g.owner), nullptr));
    EXPECT_TRUE(authorized(member(h, h.bot_user), nullptr));
    EXPECT_TRUE(authorized(member(h, listed), nullptr));
    EXPECT_FALSE(authorized(member(h, h.g.admin), nullptr));
    // An unknown actor is not exempt, even with the guild given.
    EXPECT_FALSE(authorized(nullptr, guild));
    // The audit log may hand the actor over as a plain user: the exemptions still hold by id.
    ASSERT_FALSE(std::dynamic_pointer_cast<host::Member>(user_of(h.g.owner)));
    EXPECT_TRUE(authorized(user_of(h.g.owner), guild));
    EXPECT_TRUE(authorized(user_of(listed), guild));
    // The bot is recognised by its own id, which needs no guild; the owner and the whitelist above
    // are looked up in the guild passed along.
    EXPECT_TRUE(authorized(user_of(h.bot_user), nullptr));
    EXPECT_FALSE(authorized(user_of(h.g.admin), guild));

    config.enabled = false;
    // With protection off everyone counts as authorised, the administrator refused above included.
    EXPECT_TRUE(authorized(member(h, h.g.admin), nullptr));
}

// Resolution goes from cheap to dear: a member is handed back as it is, a plain user missing from
// the cache is fetched from Discord, and one who is not in the guild gives null.
TEST(Authorization, ResolveMember) {
    Harness h;
    h.start();
    auto& cog = h.cog();
    auto guild = h.guild();
    auto m = member(h, h.g.member);
    // The same pointer comes back and the null guild does no harm, because an actor who is already
    // a member needs no lookup.
    EXPECT_EQ(h.run(cog.enforcement()._resolve_member(nullptr, m)), m);

    auto plain = h.run(h.bot->fetch_user(h.g.member));
    guild->remove_member(h.g.member);  // not cached, still in the guild
    // Cleared so that the count below covers the resolution and nothing before it.
    h.discord.journal().clear();
    auto resolved = h.run(cog.enforcement()._resolve_member(guild, plain));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->id, h.g.member);
    EXPECT_EQ(h.discord.journal().count("GET", kMemberRoute), 1u);

    const Snowflake stranger = h.discord.create_user("stranger");
    auto outsider = h.run(h.bot->fetch_user(stranger));
    // Cleared so that the last check speaks for the two calls below: an outsider or a null user is
    // an ordinary outcome and leaves no log line.
    h.logs.extension().clear();
    EXPECT_FALSE(h.run(cog.enforcement()._resolve_member(guild, outsider)));
    EXPECT_FALSE(h.run(cog.enforcement()._resolve_member(guild, nullptr)));
    EXPECT_TRUE(h.logs.extension().texts().empty());
}

// ---- log channel ----

TEST(LogChannel, PostsEmbedWithAuthorFieldsAndColour) {
    Harness h;
    h.start();
    auto& config = protect(h);
    auto& cog = h.cog();
    auto guild = h.guild();
    auto admin = member(h, h.g.admin);
    // The first field has an empty value on purpose, to show that it is replaced by a filler
    // before sending.
    std::vector<host::EmbedField> f{{"Only name", "", false}, {"A", "B", true}};
    h.run(cog.enforcement().log_action(guild, "Title", "Text", host::Color::orange(), f, admin));
    h.run(cog.enforcement().log_action(guild, "Red", "Plain", host::Color::red()));
    auto e = embeds(h, h.g.text);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0]["title"], "Title");
    EXPECT_EQ(e[0]["color"], host::Color::orange().value);
    EXPECT_EQ(e[0]["author"]["name"], fmt::format("{} ({})", admin->to_string(), admin->id));
    EXPECT_EQ(e[0]["fields"][0]["value"], host::kEmptyFieldText);  // Discord refuses an empty one
    EXPECT_EQ(e[0]["fields"][1]["inline"], true);
    EXPECT_TRUE(e[0].contains("timestamp"));
    EXPECT_EQ(e[1]["color"], host::Color::red().value);
    // The author line comes from the optional actor argument, which this second report left out.
    EXPECT_FALSE(e[1].contains("author"));

    // No channel set: nothing sent, nothing logged. One that is gone: nothing sent, and the lost
    // report is an error.
    h.logs.extension().clear();
    // No channel set is a choice of the guild and stays silent, whereas an id that leads nowhere,
    // as 999 below, means a report was lost and is logged.
    config.log_channel_id = std::nullopt;
    h.run(cog.enforcement().log_action(guild, "x", "y"));
    EXPECT_TRUE(h.logs.extension().texts().empty());
    config.log_channel_id = 999;
    h.run(cog.enforcement().log_action(guild, "x", "y"));
    // Still the two embeds from the start: neither call fell back to another channel.
    EXPECT_EQ(embeds(h, h.g.text).size(), 2u);
    EXPECT_EQ(h.logs.extension().texts(),
              (std::vector<std::string>{
                  fmt::format("DovaRaze: Log channel 999 of guild {} is gone; report \"x\" not posted", h.g.guild)}));

    // A category cannot take messages: one error record, no exception.
    h.logs.extension().clear();
    config.log_channel_id = h.g.category;
    h.run(cog.enforcement().log_action(guild, "x", "y"));
    auto errors = h.logs.extension().texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to send log message: ", 0), 0u);
}

// ---- punishment ----

TEST(Punishment, BanAndKickWithReasonAlertAndRecovery) {
    for (std::string kind : {"ban", "kick"}) {
        SCOPED_TRACE(kind);
        Harness h;
        h.start();
        protect(h, kind);
        // These fill the history that the alert lists. Recording alone punishes nobody, so the one
        // alert checked below comes from the punishment.
        for (int i = 0; i < 3; ++i) record(h, h.g.member, "channel_delete");
        record(h, h.g.member, "role_create");
        h.discord.journal().clear();
        EXPECT_TRUE(punish(h, member(h, h.g.member)));

        const char* route = kind == "ban" ? kBanRoute : kMemberRoute;
        auto requests = h.discord.journal().find(kind == "ban" ? "PUT" : "DELETE", route);
        // Exactly one request: a ban or kick that succeeds is not sent twice.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0]->reason, std::optional<std::string>("DovaRaze: Suspicious administrative actions detected"));
        if (kind == "ban") {
            // Zero seconds means that the ban leaves the user's earlier messages in place.
            EXPECT_EQ((*requests[0]->body)["delete_message_seconds"], 0);
            EXPECT_EQ(h.discord.bans(h.g.guild).size(), 1u);
        }
        EXPECT_TRUE(h.discord.member(h.g.guild, h.g.member).is_null());

        auto e = embeds(h, h.g.text);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0]["title"], "<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered");
        EXPECT_EQ(e[0]["description"],
                  fmt::format("Suspicious activity detected from <@{}> ({})", h.g.member, h.g.member));
        EXPECT_EQ(e[0]["color"], host::Color::red().value);
        auto f = fields(e[0]);
        // One line per type with its count, and the plural is used for a count of 1 as well.
        EXPECT_EQ(f["Detected Actions (Last Hour)"], "• Channel Delete: 3 actions\n• Role Create: 1 actions");
        EXPECT_EQ(f["Action Taken"], kind == "ban" ? "User has been banned from the server."
                                                   : "User has been kicked from the server.");
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: {} user {} from guild {}", kind == "ban" ? "Banned" : "Kicked",
                                          h.g.member, h.g.guild)));
        // auto_recover is on: the recovery ran (no backup yet) and released its flag.
        EXPECT_TRUE(logged(h, fmt::format("No backup available for recovery in guild {}", h.g.guild)));
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Released recovery lock for guild {}", h.g.guild)));
        // The mark that makes a second call return early is gone; left behind, it would block
        // every later punishment of this user.
        EXPECT_TRUE(h.cog().enforcement().active_punishments().empty());
    }
}

// A refused or rejected request leaves the member in place, returns false, logs an error and posts
// an alert with the reason. A 403 has its own wording for each punishment; the 400 goes through
// the general error path.
TEST(Punishment, RefusedOrFailedRequestsReachTheLogChannel) {
    struct Case {
        std::string kind;
        int status;
        std::string log;    // error record
        std::string field;  // "Action Failed" value (prefix)
    };
    std::vector<Case> cases{
        {"ban", 403, "DovaRaze: Failed to ban user {} - missing permissions",
         "Failed to ban user due to insufficient permissions."},
        {"kick", 403, "DovaRaze: Failed to kick user {} - missing permissions",
         "Failed to kick user due to insufficient permissions."},
        {"ban", 400, "Error applying punishment: ", "Failed to apply punishment due to an error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.status));
        Harness h;
        h.start();
        protect(h, c.kind);
        emulator::Fault fault;
        fault.path = c.kind == "ban" ? kBanRoute : kMemberRoute;
        fault.method = c.kind == "ban" ? "PUT" : "DELETE";
        fault.status = c.status;
        h.discord.add_fault(fault);
        EXPECT_FALSE(punish(h, member(h, h.g.member)));
        EXPECT_FALSE(h.discord.member(h.g.guild, h.g.member).is_null());
        auto errors = h.logs.extension().texts(spdlog::level::err);
        // The pattern comes from the table at run time, so fmt::runtime is needed to bypass the
        // compile-time format check. The 400 case has no placeholder, and fmt ignores the unused
        // argument.
        std::string expected = fmt::format(fmt::runtime(c.log), h.g.member);
        // Compared by prefix, because the general error goes on with Discord's own text.
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& l) { return l.rfind(expected, 0) == 0; }));
        auto e = embeds(h, h.g.text);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(fields(e[0])["Action Failed"].rfind(c.field, 0), 0u);
        EXPECT_EQ(fields(e[0]).count("Action Taken"), 0u);
        // No recovery followed the failed punishment: this line appears when a recovery has run
        // and let go of its lock, as after the successful ban and kick above.
        EXPECT_FALSE(logged(h, fmt::format("DovaRaze: Released recovery lock for guild {}", h.g.guild)));
        if (c.status == 400) {
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                    [](const std::string& l) { return l.rfind("Traceback", 0) == 0; }));
        }
    }
}

TEST(Punishment, HierarchyRefusalSendsItsOwnEmbed) {
    HarnessOptions options;
    // Puts the bot's role below the administrator's, so Discord's role order forbids the bot to
    // act on them.
    options.bot_role_position = 1;
    Harness h(options);
    h.start();
    protect(h, "ban");
    EXPECT_FALSE(punish(h, member(h, h.g.admin)));
    // The obstacle is found from the role order beforehand, so no request is spent on a certain
    // refusal.
    EXPECT_EQ(h.discord.journal().count("PUT", kBanRoute), 0u);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Cannot manage user {} - their role is higher than bot's role", h.g.admin)));
    auto e = embeds(h, h.g.text);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0]["title"], "<:alert:1396827200677871667> DovaRaze: Permission Hierarchy Issue");
    EXPECT_EQ(e[0]["description"],
              fmt::format("Cannot manage <@{}> - their highest role is above the bot's role!", h.g.admin));
    auto f = fields(e[0]);
    EXPECT_EQ(f["Required Action"],
              "Move the DovaRaze bot's role above all moderator/admin roles to enable proper protection.");
    EXPECT_EQ(f["User Details"], fmt::format("User: <@{}>\nTop Role: <@&{}>\nBot Top Role: <@&{}>", h.g.admin,
                                             h.g.admin_role, h.g.bot_role));

    // The same attacker again: logged, not posted a second time.
    EXPECT_FALSE(punish(h, member(h, h.g.admin)));
    // The first alert is still the only one; the repeat shows in the log alone.
    EXPECT_EQ(embeds(h, h.g.text).size(), 1u);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Punishment of user {} in guild {} failed again; already reported",
                                      h.g.admin, h.g.guild)));
}

// The attacker deleted the log channel first: the hierarchy alert, the one case where the
// protection cannot act, reaches the owner by direct message instead. Until it reached anyone it
// is not taken as told: each further try tries again; once delivered, it is not repeated.
TEST(Punishment, AHierarchyAlertReachesTheOwnerWhenTheLogChannelIsGone) {
    HarnessOptions options;
    options.bot_role_position = 1;
    Harness h(options);
    h.start();
    auto& config = protect(h, "ban");
    // A log channel of its own, since the test has the attacker delete it before any punishment is
    // tried.
    const Snowflake log = id_of(h.actor(h.g.owner).create_channel(h.g.guild, "dovaraze-log"));
    config.log_channel_id = log;
    h.actor(h.g.admin).delete_channel(log);
    // The bot must have seen the deletion, so that the alert finds its log channel gone.
    h.settle();
    const std::string title = "<:alert:1396827200677871667> DovaRaze: Permission Hierarchy Issue";
    // Collects the hierarchy alerts among the owner's direct messages. Filtering by title keeps
    // any other message from being counted.
    auto owner_dms = [&] {
        std::vector<json> out;
        json dm = h.actor(h.g.owner).open_dm(h.bot_user);
        for (const json& message : h.discord.messages(id_of(dm)))
            for (const json& embed : message.value("embeds", json::array()))
                if (embed.value("title", "") == title) out.push_back(embed);
        return out;
    };
    const std::string lost = fmt::format("DovaRaze: Could not send the report \"{}\" to the owner of guild {}", title,
                                         h.g.guild);

    // With the channel gone and direct messages closed, the alert can reach nobody. Both calls
    // below must therefore try to deliver it, which gives two error lines.
    h.discord.set_dms_closed(h.g.owner, true);
    EXPECT_FALSE(punish(h, member(h, h.g.admin)));
    EXPECT_FALSE(punish(h, member(h, h.g.admin)));
    EXPECT_EQ(h.logs.extension().count_starting(spdlog::level::err, lost), 2u);
    // An alert counts as reported once it is delivered, not once it is attempted. Were the failed
    // attempts remembered, the owner would not hear of it after opening their messages.
    EXPECT_FALSE(h.logs.extension().contains("failed again; already reported"));

    h.discord.set_dms_closed(h.g.owner, false);
    EXPECT_FALSE(punish(h, member(h, h.g.admin)));
    const std::vector<json> told = owner_dms();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["description"], fmt::format("Cannot manage <@{}> - their highest role is above the bot's role!",
                                                  h.g.admin));
    // The try before this one delivered the alert, so this one adds a log line and no second
    // message.
    EXPECT_FALSE(punish(h, member(h, h.g.admin)));
    EXPECT_EQ(owner_dms().size(), 1u);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Punishment of user {} in guild {} failed again; already reported",
                                      h.g.admin, h.g.guild)));
}

// One harness runs through several cases, so the embed counts build up: one after the owner, two
// after the invalid setting. The journal is cleared where a case must show that it sent nothing.
TEST(Punishment, OwnerInvalidSettingAndPlainUser) {
    Harness h;
    h.start();
    auto& config = protect(h, "ban");
    // The owner is never punished, and the refusal is reported.
    EXPECT_FALSE(punish(h, member(h, h.g.owner)));
    EXPECT_EQ(h.discord.journal().count("PUT", kBanRoute), 0u);
    auto e = embeds(h, h.g.text);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(fields(e[0])["Action Failed"], "No punishment was applied because the user owns the server.");

    // A hand-edited setting punishes nobody and says so.
    config.punishment = "Ban";
    h.discord.journal().clear();
    EXPECT_FALSE(punish(h, member(h, h.g.member)));
    // The setting is case-sensitive and has no fallback: "Ban" is not read as "ban", and neither
    // quarantine nor kick steps in, so all three routes stay at zero.
    EXPECT_EQ(h.discord.journal().count("PUT", kBanRoute) + h.discord.journal().count("PATCH", kMemberRoute) +
                  h.discord.journal().count("DELETE", kMemberRoute),
              0u);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Invalid punishment setting \"Ban\" in guild {}; no punishment applied",
                                      h.g.guild)));
    e = embeds(h, h.g.text);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(fields(e[1])["Action Failed"],
              "No punishment was applied because the punishment setting \"Ban\" is invalid.");
    EXPECT_EQ(fields(e[1]).count("Action Taken"), 0u);

    // The audit log's plain user is resolved to the member and punished.
    config.punishment = "ban";
    auto plain = h.run(h.bot->fetch_user(h.g.member));
    ASSERT_FALSE(std::dynamic_pointer_cast<host::Member>(plain));
    EXPECT_TRUE(punish(h, plain));
    EXPECT_EQ(h.discord.bans(h.g.guild).size(), 1u);

    // Gone because this punishment removed them, the user is not punished again: no request, no
    // alert.
    const std::size_t alerts = embeds(h, h.g.text).size();
    h.discord.journal().clear();
    // The same plain user is no longer a member, yet the answer is true, because the punishment
    // that removed them is remembered.
    EXPECT_TRUE(punish(h, plain));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} was already punished in guild {}; nothing more to do",
                                      h.g.member, h.g.guild)));
    EXPECT_EQ(h.discord.journal().count("PUT", kBanRoute), 0u);
    EXPECT_EQ(embeds(h, h.g.text).size(), alerts);
}

// The first call marks the user before it waits for Discord. A second call that finds the mark
// answers true and leaves the work to the first, so that several actions in quick succession cause
// one ban.
TEST(Punishment, SecondConcurrentCallReturnsAtOnce) {
    Harness h;
    h.start();
    protect(h, "ban");
    // Each request now takes a second, so the first ban is still on its way when the second call
    // comes after 100 ms.
    h.discord.set_latency(1.0);
    bool first = false;
    int done = 0;
    host::spawn(h.loop.executor(), store(h.cog().enforcement().apply_punishment(h.guild(), member(h, h.g.member)), &first, &done),
                "first");
    h.loop.run_for(100ms);
    EXPECT_TRUE(punish(h, member(h, h.g.member)));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Punishment already in progress for user {} in guild {}", h.g.member,
                                      h.g.guild)));
    // The first task is still running, which shows that the second call did not wait for it.
    EXPECT_EQ(done, 0);
    h.loop.run_until([&] { return done == 1; }, 60s);
    EXPECT_TRUE(first);
    EXPECT_EQ(h.discord.journal().count("PUT", kBanRoute), 1u);
    EXPECT_TRUE(h.cog().enforcement().active_punishments().empty());
}

// ---- quarantine ----

TEST(Quarantine, CreatesRoleRestrictsChannelsAndRecordsRoles) {
    Harness h;
    h.start();
    auto& config = protect(h, "quarantine");
    config.quarantine_role_id = 12345;  // deleted long ago
    EXPECT_TRUE(punish(h, member(h, h.g.member)));

    json quarantined;
    // Found by name, because the bot creates the role and its id is not known beforehand.
    for (const auto& r : h.discord.roles(h.g.guild))
        if (r["name"] == "Quarantined") quarantined = r;
    ASSERT_FALSE(quarantined.is_null());
    // Discord sends ids as JSON strings, as it does the permission bits checked below.
    const Snowflake qid = std::stoull(quarantined["id"].get<std::string>());
    EXPECT_EQ(quarantined["color"], host::Color::dark_gray().value);
    EXPECT_EQ(quarantined["permissions"], "0");
    auto creates = h.discord.journal().find("POST", "/guilds/{guild_id}/roles");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0]->reason, std::optional<std::string>("DovaRaze: Creating quarantine role"));
    // The new id has replaced the stale 12345, so the next quarantine can reuse this role instead
    // of making another.
    EXPECT_EQ(h.cog().configs().get_guild_config(h.g.guild).quarantine_role_id, std::optional<Snowflake>(qid));

    // Nine denials and nothing allowed: read access stays what the member's roles give.
    host::PermissionOverwrite expected;
    expected.send_messages(false).add_reactions(false).speak(false).stream(false).connect(false)
        .use_application_commands(false).create_public_threads(false).create_private_threads(false)
        .send_messages_in_threads(false);
    auto puts = h.discord.journal().find("PUT", "/channels/{channel_id}/permissions/{overwrite_id}");
    // One overwrite for each channel the bot knows; a channel left out would stay open to the
    // quarantined member.
    EXPECT_EQ(puts.size(), h.guild()->channels().size());
    for (const auto* p : puts) {
        EXPECT_EQ(p->reason, std::optional<std::string>("DovaRaze: Setting up quarantine role permissions"));
        EXPECT_EQ((*p->body)["allow"], "0");
        EXPECT_EQ((*p->body)["deny"], std::to_string(expected.deny().value));
    }

    // The member's own role is gone and the quarantine role is the only one left, so no other role
    // can restore what the overwrites deny.
    EXPECT_EQ(role_ids(h, h.g.member), std::vector<Snowflake>{qid});
    for (const auto* p : h.discord.journal().find("PATCH", kMemberRoute))
        EXPECT_EQ(p->reason, std::optional<std::string>("DovaRaze: Quarantining user"));
    auto e = embeds(h, h.g.text);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(fields(e[0])["Action Taken"],
              "User has been quarantined. Their roles have been removed and they cannot interact with the server.");
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Quarantined user {} in guild {}", h.g.member, h.g.guild)));

    // The record survives a reload of the extension.
    h.unload_extension();
    // The new instance has to take the record from what was saved, and h.cog() is asked again
    // because the earlier cog is gone.
    h.load_extension();
    auto* record = h.cog().quarantine().quarantined_users()[h.g.guild].get(h.g.member);
    ASSERT_TRUE(record);
    // The record holds the role that was taken away, not the quarantine role, as this list is what
    // a release would need.
    EXPECT_EQ(record->roles(), std::vector<Snowflake>{h.g.member_role});

    // Already quarantined: nothing changes, no alert, true.
    h.discord.journal().clear();
    EXPECT_TRUE(punish(h, member(h, h.g.member)));
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} already quarantined, skipping duplicate quarantine", h.g.member)));
    EXPECT_EQ(h.discord.journal().count("PATCH", kMemberRoute), 0u);
    EXPECT_EQ(embeds(h, h.g.text).size(), 1u);
}

// Quarantine takes the roles off first and adds the quarantine role second. When the second step
// is refused the member would be left without roles, so the first step is undone and its record
// dropped.
TEST(Quarantine, FailedAdditionGivesTheRolesBack) {
    Harness h;
    h.start();
    auto& config = protect(h, "quarantine");
    // A quarantine role above the bot's: the removal goes through, the addition is refused.
    const Snowflake high = h.discord.create_role(h.g.guild, emulator::RoleSpec("Quarantined", 0, 10));
    // The bot must know the role before it is configured; an unknown id would make it create a
    // role of its own, as in the test above.
    h.settle();
    config.quarantine_role_id = high;
    EXPECT_FALSE(punish(h, member(h, h.g.member)));
    EXPECT_EQ(role_ids(h, h.g.member), std::vector<Snowflake>{h.g.member_role});
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Gave back the roles of user {} after a failed quarantine", h.g.member)));
    auto errors = h.logs.extension().texts(spdlog::level::err);
    std::string prefix = fmt::format("DovaRaze: Failed to quarantine user {} - missing permissions: ", h.g.member);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    // A record left here would make the next punishment take the member for quarantined and skip
    // them.
    EXPECT_FALSE(quarantine_file(h)[std::to_string(h.g.guild)].contains(std::to_string(h.g.member)));
    auto e = embeds(h, h.g.text);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(fields(e[0])["Action Failed"].rfind("Failed to quarantine user due to insufficient permissions: ", 0), 0u);
    EXPECT_FALSE(logged(h, fmt::format("DovaRaze: Released recovery lock for guild {}", h.g.guild)));
}

// The worst outcome of a failed quarantine: the roles are off, the new one is refused and they
// cannot be put back. The saved record is then the one trace of what the member had, so it must
// stay.
TEST(Quarantine, RolesThatCannotBeGivenBackStayRecorded) {
    Harness h;
    h.start();
    auto& config = protect(h, "quarantine");
    const Snowflake high = h.discord.create_role(h.g.guild, emulator::RoleSpec("Quarantined", 0, 10));
    h.settle();
    config.quarantine_role_id = high;
    // Spaces the requests a second apart, which leaves the 50 ms poll of fault_after time to act
    // between the second and the third.
    h.discord.set_latency(1.0);
    emulator::Fault fault;
    fault.method = "PATCH";
    fault.path = kMemberRoute;
    fault.status = 403;
    // After the removal and the refused addition, the give-back is refused as well.
    host::spawn(h.loop.executor(), fault_after(&h, "PATCH", kMemberRoute, 2, fault), "fault");
    EXPECT_FALSE(punish(h, member(h, h.g.member)));
    EXPECT_TRUE(role_ids(h, h.g.member).empty());
    // Removal, refused addition and refused give-back. The second is refused because of the role's
    // position, the third by the fault.
    EXPECT_EQ(h.discord.journal().count("PATCH", kMemberRoute), 3u);
    auto record = quarantine_file(h)[std::to_string(h.g.guild)][std::to_string(h.g.member)];
    EXPECT_EQ(record["roles"], json::array({h.g.member_role}));
    auto errors = h.logs.extension().texts(spdlog::level::err);
    std::string prefix = fmt::format("DovaRaze: Could not give back the roles of user {} after a failed quarantine: ", h.g.member);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Two failures in a row for the same member, one before any role is touched and one at the removal
// itself. In both the member keeps their roles.
TEST(Quarantine, RoleCreationRefusedAndApiError) {
    Harness h;
    h.start();
    protect(h, "quarantine");
    emulator::Fault refuse;
    refuse.method = "POST";
    refuse.path = "/guilds/{guild_id}/roles";
    refuse.status = 403;
    // Once only, so that the second punishment below gets past the role's creation and fails at
    // the removal.
    refuse.times = 1;
    h.discord.add_fault(refuse);
    EXPECT_FALSE(punish(h, member(h, h.g.member)));
    EXPECT_TRUE(logged(h, "DovaRaze: Failed to create quarantine role - missing permissions"));
    auto e = embeds(h, h.g.text);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(fields(e[0])["Action Failed"], "Failed to create quarantine role due to insufficient permissions.");

    // The removal fails with an API error: nothing was taken, no record stays.
    emulator::Fault broken;
    broken.method = "PATCH";
    broken.path = kMemberRoute;
    broken.status = 400;
    h.discord.add_fault(broken);
    EXPECT_FALSE(punish(h, member(h, h.g.member)));
    EXPECT_EQ(role_ids(h, h.g.member), std::vector<Snowflake>{h.g.member_role});
    EXPECT_FALSE(quarantine_file(h)[std::to_string(h.g.guild)].contains(std::to_string(h.g.member)));
    e = embeds(h, h.g.text);
    // The same user is reported a second time because the failure is a different one; only a
    // repeat of the same failure is held back.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(fields(e[1])["Action Failed"].rfind("Failed to quarantine user due to Discord API error: ", 0), 0u);
}

// Two members are quarantined at the same time in a guild without a quarantine role. The creation
// has to be shared: each making its own would leave two roles, with the configuration pointing at
// one of them.
TEST(Quarantine, ConcurrentQuarantinesShareOneRole) {
    Harness h;
    h.start();
    protect(h, "quarantine");
    const Snowflake other = h.discord.create_user("other");
    h.discord.add_member(h.g.guild, other, {h.g.member_role});
    h.settle();
    // Keeps the first role creation unanswered while the second task starts, so the two really
    // overlap.
    h.discord.set_latency(0.5);
    bool a = false, b = false;
    int done = 0;
    host::spawn(h.loop.executor(), store(h.cog().enforcement().apply_punishment(h.guild(), member(h, h.g.member)), &a, &done), "a");
    host::spawn(h.loop.executor(), store(h.cog().enforcement().apply_punishment(h.guild(), member(h, other)), &b, &done), "b");
    h.loop.run_until([&] { return done == 2; }, 600s);
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    int count = 0;
    // The comparison adds 1 for each role of that name.
    for (const auto& r : h.discord.roles(h.g.guild)) count += r["name"] == "Quarantined";
    EXPECT_EQ(count, 1);
    const Snowflake qid = *h.cog().configs().get_guild_config(h.g.guild).quarantine_role_id;
    EXPECT_EQ(role_ids(h, h.g.member), std::vector<Snowflake>{qid});
    EXPECT_EQ(role_ids(h, other), std::vector<Snowflake>{qid});
}


// Discord failing (500, 502, 503, 504) or the connection dropping under a ban is retried with
// back-off: the attacker is banned all the same.
TEST(Punishment, ABanDiscordFailsAtFirstIsRetried) {
    // A status of 0 stands for a dropped connection, which has no HTTP answer.
    for (int status : {500, 502, 503, 504, 0}) {
        SCOPED_TRACE(status);
        Harness h;
        h.start();
        protect(h, "ban");
        emulator::Fault fault;
        fault.method = "PUT";
        fault.path = kBanRoute;
        fault.status = status;
        // Two failures stay within the client's three retries, so the third request succeeds
        // inside a single try of the punishment.
        fault.times = 2;
        h.discord.add_fault(fault);
        const double start = h.loop.clock().monotonic();
        EXPECT_TRUE(punish(h, member(h, h.g.member)));
        EXPECT_EQ(h.discord.bans(h.g.guild).size(), 1u);
        EXPECT_GE(h.loop.clock().monotonic() - start, 1.5);  // 0.5 s, then 1 s
        auto e = embeds(h, h.g.text);
        // A single embed, and it tells of success: failures that the retries overcome are not
        // reported.
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(fields(e[0])["Action Taken"], "User has been banned from the server.");
    }
}

// A ban that still fails after its retries, and after the punishment's own tries, is reported
// once, not at every further action of the attacker; a different failure, or a punishment that
// works at last, is reported again.
TEST(Punishment, AnAttackerWhoCannotBePunishedIsReportedOnce) {
    Harness h;
    h.start();
    protect(h, "ban").auto_recover = false;
    emulator::Fault fault;
    fault.method = "PUT";
    fault.path = kBanRoute;
    fault.status = 503;
    h.discord.add_fault(fault);
    // Each round makes a fresh channel, lets the bot learn of it and has the administrator delete
    // it, so every round adds one action to the attacker's count.
    auto attack = [&](int n) {
        for (int i = 0; i < n; ++i) {
            Snowflake channel = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed"));
            h.settle();
            h.actor(h.g.admin).delete_channel(channel);
            h.loop.run_for(5s);  // past the ban's retries
        }
        h.loop.run_for(dovaraze::Attribution::kPatience + 1s);
    };
    const auto given_up = host::Duration(dovaraze::Enforcement::kRetryPunishmentFor);
    // Three deletions reach the threshold, and the other three arrive while the punishment is
    // under way or failing, which must not lead to further reports.
    attack(6);
    h.loop.run_for(given_up);
    EXPECT_FALSE(is_banned(h.discord, h.g.guild, h.g.admin));
    // Counts the failure alerts in the log channel; each embed adds 0 or 1.
    auto failed = [&] {
        std::size_t n = 0;
        for (const auto& e : embeds(h, h.g.text)) n += fields(e).count("Action Failed");
        return n;
    };
    EXPECT_EQ(failed(), 1u);
    // The attacker acts again: tried anew, given up again, not reported again.
    attack(1);
    h.loop.run_for(given_up);
    EXPECT_EQ(failed(), 1u);
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Punishment of user {} in guild {} failed again; already reported",
                                      h.g.admin, h.g.guild)));
    // Each try was one request and three retries.
    EXPECT_GE(h.discord.journal().count("PUT", kBanRoute), 8u);
    // A remainder would mean a try that was cut short or is still running.
    EXPECT_EQ(h.discord.journal().count("PUT", kBanRoute) % 4, 0u);

    h.discord.clear_faults();
    attack(1);
    EXPECT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    auto e = embeds(h, h.g.text);
    ASSERT_FALSE(e.empty());
    // The last embed is the newest: success is reported even though the failure before it had
    // already been.
    EXPECT_EQ(fields(e.back())["Action Taken"], "User has been banned from the server.");
}
