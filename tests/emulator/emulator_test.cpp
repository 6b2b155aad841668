/*
 * Exercises the Discord emulator from outside, as a bot and its users would meet it: permissions,
 * audit log, gateway, faults and pacing, messages, interactions, CDN and tokens. A test usually
 * acts through the bot's REST connection with send, or as another account through an actor, then
 * checks the answer, the emulator's stored state and what the recorder got from the gateway.
 * Dispatches are queued as tasks on a virtual-time loop, so the loop must run before recorded
 * events are read. Tests that compare exact event lists first let the greeting arrive and then
 * clear the recorder.
 */
#include "tests/emulator/emulator_fixture.hpp"

#include "emulator/cdn.hpp"
#include "host/http.hpp"

#include <fmt/format.h>

#include <algorithm>

using namespace std::chrono_literals;

using namespace emulator_test;
using emulator::Fault;

// ------------------------------------------------------------ permissions and hierarchy

TEST_F(EmulatorTest, BansFollowPermissionsAndRoleHierarchy) {
    auto owner = discord.actor(g.owner), admin = discord.actor(g.admin), member = discord.actor(g.member);
    Snowflake outsider = discord.create_user("outsider");
    Snowflake victim = discord.create_user("victim");
    // The outsider is deliberately left out of the guild, while the victim joins with the plain
    // member role. The two cover banning a member and banning someone who never joined.
    discord.add_member(g.guild, victim, {g.member_role});

    struct Case {
        const char* what;
        Snowflake actor;
        Snowflake target;
        int status;
        int code;
    };
    // The rows share one guild and run in order, with the five refusals first. The last two
    // succeed and leave exactly two bans, the victim's and the outsider's, which is the count
    // checked after the loop.
    const Case cases[] = {
        {"member without ban right", g.member, victim, 403, 50013},
        {"nobody touches the owner, not even the bot", bot, g.owner, 403, 50013},
        {"target with the actor's own top role", g.admin, g.admin, 403, 50013},
        {"admin below the bot's role", g.admin, bot, 403, 50013},
        {"unknown user", bot, 42, 404, 10013},
        {"Administrator bypasses the missing ban flag", g.admin, victim, 204, -1},
        {"a user who is not a member can be banned", bot, outsider, 204, -1},
    };
    for (const auto& c : cases) {
        // Bypasses the bot's connection so that any account, the bot included, can be the one
        // asking.
        auto r = discord.request(c.actor, req("PUT", "/guilds/" + s(g.guild) + "/bans/" + s(c.target), json{{"delete_message_seconds", 0}}));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.dump();
        // The accepted rows carry -1 because a 204 has no body to read a code from.
        if (c.code > 0) {
            EXPECT_EQ(r.body.value("code", 0), c.code) << c.what;
        }
    }
    // A ban also ends the membership. The ban list then holds the outsider as well, though there
    // was no membership to end.
    EXPECT_TRUE(discord.member(g.guild, victim).is_null());
    EXPECT_EQ(discord.bans(g.guild).size(), 2u);
    // The owner outranks everyone, the bot included.
    EXPECT_NO_THROW(owner.kick(g.guild, bot));
    (void)admin;
    (void)member;
}

// Places the bot's role between the other two, so one guild offers a role below the bot, the bot's
// own, and one above it. The same requests can then be tried on either side of the limit.
class LowBotTest : public EmulatorTest {
protected:
    LowBotTest() : EmulatorTest(2) {}  // Members 1, bot 2, Admin 3
};

// Tries banning, role editing and role assignment against something at or above the bot's role,
// then an edit and a kick below it.
TEST_F(LowBotTest, BotCannotActAtOrAboveItsTopRole) {
    auto r = send(req("PUT", "/guilds/" + s(g.guild) + "/bans/" + s(g.admin), json::object()));
    expect_error(r, 403, 50013);
    // Roles: editing or assigning one at or above the bot's own top role is refused.
    r = send(req("PATCH", "/guilds/" + s(g.guild) + "/roles/" + s(g.admin_role), json{{"name", "x"}}));
    expect_error(r, 403, 50013);
    // The bot's own role counts as out of reach too: the comparison needs a role strictly below
    // the top one.
    r = send(req("PATCH", "/guilds/" + s(g.guild) + "/roles/" + s(g.bot_role), json{{"name", "x"}}));
    expect_error(r, 403, 50013);
    r = send(req("PUT", "/guilds/" + s(g.guild) + "/members/" + s(g.member) + "/roles/" + s(g.admin_role)));
    expect_error(r, 403, 50013);
    // The same kind of request as the refused ones, one role lower. Its success shows that
    // position caused the refusals, not a missing permission.
    r = send(req("PATCH", "/guilds/" + s(g.guild) + "/roles/" + s(g.member_role), json{{"name", "Folks"}}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body["name"], "Folks");
    // The bot kicks a plain member fine.
    r = send(req("DELETE", "/guilds/" + s(g.guild) + "/members/" + s(g.member)));
    EXPECT_EQ(r.status, 204);
}

// The overwrites build on each other within one channel, so the steps cannot be reordered: each
// answer depends on all the overwrites set before it.
TEST_F(EmulatorTest, ChannelOverwritesApplyInDiscordsOrder) {
    auto member = discord.actor(g.member);
    auto owner = discord.actor(g.owner);
    // Role deny beats @everyone allow ...
    owner.set_permissions(g.text, g.guild, 0, perm::send_messages, 0);
    // The @everyone allowance stays in place, so the refusal that follows shows the role's denial
    // winning over it.
    owner.set_permissions(g.text, g.member_role, 0, 0, perm::send_messages);
    auto r = member.request("POST", "/channels/" + s(g.text) + "/messages", json{{"content", "hi"}});
    expect_error(r, 403, 50013);
    // ... and a member overwrite beats both.
    owner.set_permissions(g.text, g.member, 1, perm::send_messages, 0);
    // Type 1 marks the overwrite as a user's, not a role's. Both earlier overwrites are still set,
    // and the member's own allowance decides.
    EXPECT_EQ(member.request("POST", "/channels/" + s(g.text) + "/messages", json{{"content", "hi"}}).status, 200);
    // Without View Channel the channel is out of reach; Administrator ignores overwrites.
    owner.set_permissions(g.voice, g.guild, 0, 0, perm::view_channel);
    // An unseen channel answers 50001, missing access, and not the 50013 given above for a channel
    // that can be seen but not written to.
    expect_error(member.request("GET", "/channels/" + s(g.voice)), 403, 50001);
    EXPECT_EQ(discord.actor(g.admin).request("GET", "/channels/" + s(g.voice)).status, 200);
    // Threads inherit the parent's overwrites.
    owner.set_permissions(g.text, g.member, 1, 0, perm::view_channel);
    // The denial was set on the text channel, yet the request asks for the thread below it, so the
    // answer can come only from the parent's overwrites.
    expect_error(member.request("GET", "/channels/" + s(g.thread)), 403, 50001);
}

TEST_F(EmulatorTest, MissingObjectsAndBadBodiesAnswerWithDiscordsCodes) {
    const std::string gp = "/guilds/" + s(g.guild);
    struct Case {
        std::string method, path;
        std::optional<json> body;
        int status, code;
    };
    // Every row is refused, so none disturbs the next. Which object is missing decides the code:
    // the stranger exists as a user but not as a member, hence 10007 and not 10013. The length
    // rows go one past the limit, 2001 characters against 2000 for content and 257 against 256 for
    // an embed title. A message with nothing in it has its own code, 50006, apart from the general
    // 50035 for invalid fields.
    const Case cases[] = {
        {"DELETE", gp + "/roles/77", std::nullopt, 404, 10011},
        {"GET", gp + "/members/" + s(discord.create_user("stranger")), std::nullopt, 404, 10007},
        {"GET", gp + "/bans/" + s(g.member), std::nullopt, 404, 10026},
        {"DELETE", gp + "/bans/" + s(g.member), std::nullopt, 404, 10026},
        {"GET", "/channels/5", std::nullopt, 404, 10003},
        {"DELETE", "/webhooks/5", std::nullopt, 404, 10015},
        {"DELETE", "/invites/nope", std::nullopt, 404, 10006},
        {"GET", "/channels/" + s(g.text) + "/messages/5", std::nullopt, 404, 10008},
        {"GET", "/users/5", std::nullopt, 404, 10013},
        {"GET", "/guilds/5", std::nullopt, 404, 10004},
        {"POST", gp + "/channels", json{{"type", 0}}, 400, 50035},
        {"POST", gp + "/channels", json{{"name", "x"}, {"rate_limit_per_user", 50000}}, 400, 50035},
        {"PATCH", gp + "/members/" + s(g.member), json{{"roles", "not a list"}}, 400, 50035},
        {"POST", "/channels/" + s(g.text) + "/messages", json::object(), 400, 50006},
        {"POST", "/channels/" + s(g.text) + "/messages", json{{"content", std::string(2001, 'a')}}, 400, 50035},
        {"POST", "/channels/" + s(g.text) + "/messages", json{{"embeds", json::array({{{"title", std::string(257, 't')}}})}}, 400, 50035},
    };
    for (const auto& c : cases) {
        auto r = send(req(c.method, c.path, c.body));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body.dump();
        if (c.code > 0) {
            EXPECT_EQ(r.body.value("code", 0), c.code) << c.method << " " << c.path;
        }
    }
    // Stands outside the table because its rows have no place for a query. The limit of 101 is one
    // above the highest allowed.
    auto bad_limit = send(req("GET", gp + "/audit-logs", std::nullopt, std::nullopt, {{"limit", "101"}}));
    expect_error(bad_limit, 400, 50035);
}

// ------------------------------------------------------------ audit log

TEST_F(EmulatorTest, ActionsWriteAuditEntriesWithActorTargetAndChanges) {
    // Performs four actions, three as the administrator and one as the bot, to show that an entry
    // names whoever acted.
    auto admin = discord.actor(g.admin);
    admin.delete_channel(g.voice, "cleanup");
    json role = send(req("POST", "/guilds/" + s(g.guild) + "/roles", json{{"name", "Quarantine"}, {"permissions", "0"}}, "lock")).body;
    admin.ban(g.guild, g.member, "spam");
    admin.rename_guild(g.guild, "Renamed");

    auto log = discord.audit_log(g.guild);
    // The log reads newest first, so the indexes run against the order of the actions: 0 is the
    // rename, 1 the ban, 2 the role and 3 the deleted channel.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0]["action_type"], 1);
    EXPECT_EQ(log[0]["changes"][0], (json{{"key", "name"}, {"old_value", "Test Guild"}, {"new_value", "Renamed"}}));
    EXPECT_EQ(log[1]["action_type"], 22);
    EXPECT_EQ(log[1]["target_id"], s(g.member));
    EXPECT_EQ(log[1]["reason"], "spam");
    EXPECT_EQ(log[2]["action_type"], 30);
    // The role was made through the bot's own connection, and the reason given with that request
    // ends up in the entry like those of the actors.
    EXPECT_EQ(log[2]["user_id"], s(bot));
    EXPECT_EQ(log[2]["target_id"], role["id"]);
    EXPECT_EQ(log[2]["reason"], "lock");
    EXPECT_EQ(log[3]["action_type"], 12);
    EXPECT_EQ(log[3]["user_id"], s(g.admin));
    EXPECT_EQ(log[3]["target_id"], s(g.voice));
    auto changes = log[3]["changes"];
    // A deleted channel's entry may list several properties, so the name is looked up by key and
    // not by place. A deletion has an old value and no new one.
    auto name = std::find_if(changes.begin(), changes.end(), [](const json& c) { return c["key"] == "name"; });
    ASSERT_NE(name, changes.end());
    EXPECT_EQ((*name)["old_value"], "Lounge");
    EXPECT_FALSE(name->contains("new_value"));
}

TEST_F(EmulatorTest, AuditLogQueryFiltersAndPagesNewestFirst) {
    auto admin = discord.actor(g.admin);
    auto owner = discord.actor(g.owner);
    std::vector<std::string> admin_roles;
    // Four rounds give eight role entries, the administrator's and the owner's taking turns. The
    // pause after each round spreads their ids over four seconds, which the timestamp check
    // further down relies on.
    for (int i = 0; i < 4; ++i) {
        admin_roles.push_back(admin.create_role(g.guild, "r" + std::to_string(i))["id"]);
        owner.create_role(g.guild, "o" + std::to_string(i));
        loop.run_for(1s);
    }
    // The ninth entry and the only one of another action type, so it must come first in the
    // unfiltered query and drop out when role creations are asked for.
    admin.delete_channel(g.stage);
    const std::string path = "/guilds/" + s(g.guild) + "/audit-logs";
    auto q = [&](std::map<std::string, std::string> query) { return send(req("GET", path, std::nullopt, std::nullopt, query)).body; };

    auto all = q({});
    ASSERT_EQ(all["audit_log_entries"].size(), 9u);
    EXPECT_EQ(all["audit_log_entries"][0]["action_type"], 12);
    // The ids arrive as strings and are compared as numbers, so that the order does not depend on
    // how many digits they have.
    for (std::size_t i = 1; i < 9; ++i)
        EXPECT_GT(std::stoull(all["audit_log_entries"][i - 1]["id"].get<std::string>()),
                  std::stoull(all["audit_log_entries"][i]["id"].get<std::string>()));

    // Of the administrator's roles r0 to r3, a limit of 3 leaves r3, r2 and r1, newest first.
    // Index 2 is therefore r1, and r0 is left for the next page.
    auto by_admin = q({{"action_type", "30"}, {"user_id", s(g.admin)}, {"limit", "3"}});
    ASSERT_EQ(by_admin["audit_log_entries"].size(), 3u);
    EXPECT_EQ(by_admin["audit_log_entries"][0]["target_id"], admin_roles[3]);
    EXPECT_EQ(by_admin["audit_log_entries"][2]["target_id"], admin_roles[1]);
    // The answer also lists the users its entries refer to, here just the one actor behind all
    // three.
    ASSERT_EQ(by_admin["users"].size(), 1u);
    EXPECT_EQ(by_admin["users"][0]["id"], s(g.admin));

    std::string before = by_admin["audit_log_entries"][2]["id"];
    // The id given is itself excluded: before r1's entry only r0's remains. Had it been included,
    // two would come back.
    auto older = q({{"action_type", "30"}, {"user_id", s(g.admin)}, {"before", before}});
    ASSERT_EQ(older["audit_log_entries"].size(), 1u);
    EXPECT_EQ(older["audit_log_entries"][0]["target_id"], admin_roles[0]);

    // "after" takes the entries just after the id, oldest first.
    std::string first = older["audit_log_entries"][0]["id"];
    // Without an actor filter, the two entries after r0's are the owner's o0 and then r1. The
    // smaller id must come first, the reverse of the other queries.
    auto after = q({{"action_type", "30"}, {"after", first}, {"limit", "2"}});
    ASSERT_EQ(after["audit_log_entries"].size(), 2u);
    EXPECT_LT(after["audit_log_entries"][0]["id"].get<std::string>(), after["audit_log_entries"][1]["id"].get<std::string>());

    // Entry ids carry the time of the action on the shared clock.
    double t = emulator::World::snowflake_time(std::stoull(first));
    // The first role was made before the first one-second pause, and four such pauses have passed
    // since, hence the 4. The small tolerance covers the id holding its time in whole
    // milliseconds.
    EXPECT_NEAR(t, loop.clock().time() - 4, 0.002);

    // Entries written by the fixture slot in by their stamp; a null actor stays null.
    Snowflake seeded = discord.write_audit_entry(g.guild, 12, std::nullopt, g.voice, json::array(), std::nullopt, 3.5);
    // The seeded entry is stamped 3.5 seconds back and the stage channel was deleted just now, so
    // the seeded one comes second although it was written last.
    auto deletes = q({{"action_type", "12"}})["audit_log_entries"];
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(deletes[1]["id"], s(seeded));
    EXPECT_TRUE(deletes[1]["user_id"].is_null());

    // Without View Audit Log the query is refused.
    expect_error(discord.actor(g.member).request("GET", path), 403, 50013);
}

// Shows that the delay holds back both ways of learning about an entry, the query and the gateway
// dispatch, while the ban's own events arrive at once.
TEST_F(EmulatorTest, AuditEntriesBecomeVisibleAfterTheDelay) {
    discord.set_audit_delay(2.5);
    conn.gateway->connect(rec, host::intents::all);
    loop.run_until_idle();
    rec.events.clear();
    discord.actor(g.admin).ban(g.guild, g.member);
    // Runs what is due now without moving on to the delayed entry, so the checks below see the
    // time in which the ban is known but its entry is not.
    loop.run_until_idle();
    const std::string path = "/guilds/" + s(g.guild) + "/audit-logs";
    EXPECT_TRUE(send(req("GET", path)).body["audit_log_entries"].empty());
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"GUILD_BAN_ADD", "GUILD_MEMBER_REMOVE"}));
    // Moves the clock by exactly the delay of 2.5 seconds, so the entry has to be visible at the
    // moment it falls due and not just later.
    loop.run_for(2s + 500ms);
    auto entries = send(req("GET", path)).body["audit_log_entries"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["action_type"], 22);
    // The two ban events are still in the recorder, which makes the late entry the third.
    ASSERT_EQ(rec.events.size(), 3u);
    EXPECT_EQ(rec.events[2].name, "GUILD_AUDIT_LOG_ENTRY_CREATE");
    EXPECT_EQ(rec.events[2].data["guild_id"], s(g.guild));
}

// ------------------------------------------------------------ gateway

TEST_F(EmulatorTest, WithheldDispatchesNeverReachTheBot) {
    // The greeting has to be received and cleared before the exact event list below can be
    // compared.
    listen();
    rec.events.clear();
    discord.withhold_dispatch("GUILD_AUDIT_LOG_ENTRY_CREATE", bot);
    discord.actor(g.admin).ban(g.guild, g.member);
    loop.run_until_idle();
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"GUILD_BAN_ADD", "GUILD_MEMBER_REMOVE"}));
    // Asks the emulator what it sent, not the recorder what it got. This tells a dispatch that was
    // held back from one lost on the way.
    const auto sent = discord.dispatched_names(bot);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "GUILD_AUDIT_LOG_ENTRY_CREATE"), 0) << "withheld, never sent";
    // The entry itself is written and readable all the same.
    EXPECT_EQ(discord.audit_log(g.guild)[0]["action_type"], 22);
}

// Follows the greeting of a new session: READY carries little more than the bot and its guild ids,
// and the guild's contents come with GUILD_CREATE.
TEST_F(EmulatorTest, ConnectSendsReadyThenAFullGuildCreate) {
    conn.gateway->connect(rec, host::intents::all);
    EXPECT_TRUE(rec.events.empty());  // delivered as tasks, never inside connect()
    loop.run_until_idle();
    ASSERT_EQ(rec.names(), (std::vector<std::string>{"READY", "GUILD_CREATE"}));
    const json& ready = rec.events[0].data;
    EXPECT_EQ(ready["v"], 10);
    EXPECT_EQ(ready["user"]["id"], s(bot));
    // At this point the guild is just an id marked unavailable, so a bot must not expect names or
    // members until the next event.
    EXPECT_EQ(ready["guilds"][0], (json{{"id", s(g.guild)}, {"unavailable", true}}));
    const json& gc = rec.events[1].data;
    EXPECT_EQ(gc["owner_id"], s(g.owner));
    // The owner, the administrator, the member and the bot. The four roles below are @everyone and
    // the three for members, administrators and the bot.
    EXPECT_EQ(gc["member_count"], 4);
    EXPECT_EQ(gc["roles"][0]["id"], s(g.guild));  // @everyone, position 0
    EXPECT_EQ(gc["roles"].size(), 4u);
    EXPECT_EQ(gc["channels"].size(), 6u);
    // Threads have a list of their own and are not among the six channels.
    EXPECT_EQ(gc["threads"].size(), 1u);
    // The bot is found by its id, so the test does not depend on the order of the members.
    auto me = std::find_if(gc["members"].begin(), gc["members"].end(), [&](const json& m) { return m["user"]["id"] == s(bot); });
    ASSERT_NE(me, gc["members"].end());
    EXPECT_EQ((*me)["user"]["bot"], true);
    EXPECT_EQ((*me)["roles"][0], s(g.bot_role));
    // The tag ties the managed role to its bot, which is how the role can be told from an ordinary
    // one.
    EXPECT_EQ(discord.role(g.guild, g.bot_role)["tags"]["bot_id"], s(bot));
}

TEST_F(EmulatorTest, EventsFollowTheRestAnswerInOrderIncludingTheBotsOwn) {
    conn.gateway->connect(rec, host::intents::all);
    loop.run_until_idle();
    rec.events.clear();
    auto r = send(req("PUT", "/guilds/" + s(g.guild) + "/bans/" + s(g.member), json::object(), "raid"));
    EXPECT_EQ(r.status, 204);
    loop.run_until_idle();
    // The order is part of what is checked: the ban, then the member leaving, then the audit
    // entry. The bot receives them even though it made the request itself.
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"GUILD_BAN_ADD", "GUILD_MEMBER_REMOVE", "GUILD_AUDIT_LOG_ENTRY_CREATE"}));
    EXPECT_EQ(rec.events[0].data["user"]["id"], s(g.member));
    EXPECT_EQ(rec.events[2].data["user_id"], s(bot));
    EXPECT_EQ(rec.events[2].data["reason"], "raid");

    // A second bot added by an actor: managed role, member add (bot flag), integrations, and the
    // new bot's own session hears of the guild through GUILD_CREATE.
    Snowflake other = discord.create_bot("Intruder");
    auto other_conn = discord.connect(other);
    Recorder other_rec;
    // The second bot connects while it is in no guild, with a recorder of its own. That recorder
    // is not cleared later, so its READY stays at index 0.
    other_conn.gateway->connect(other_rec, host::intents::all);
    loop.run_until_idle();
    rec.events.clear();
    discord.actor(g.admin).add_bot(g.guild, other, perm::administrator);
    loop.run_until_idle();
    auto names = rec.names();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "GUILD_ROLE_CREATE");
    EXPECT_NE(std::find(names.begin(), names.end(), "GUILD_INTEGRATIONS_UPDATE"), names.end());
    auto add = std::find_if(rec.events.begin(), rec.events.end(), [](const auto& e) { return e.name == "GUILD_MEMBER_ADD"; });
    ASSERT_NE(add, rec.events.end());
    EXPECT_EQ(add->data["user"]["bot"], true);
    // The bot joined with no roles named, so the single one it has is the managed role created for
    // it just before.
    EXPECT_EQ(add->data["roles"].size(), 1u);
    auto other_names = other_rec.names();
    ASSERT_GE(other_names.size(), 2u);
    EXPECT_EQ(other_names[0], "READY");
    EXPECT_EQ(other_names[1], "GUILD_CREATE");  // it hears of its own arrival this way only
    EXPECT_EQ(std::count(other_names.begin(), other_names.end(), "GUILD_MEMBER_ADD"), 0);
    auto log = discord.audit_log(g.guild);
    // Adding a bot has an action type of its own. The entry targets the bot and names the
    // administrator who brought it in, not the bot.
    EXPECT_EQ(log[0]["action_type"], 28);
    EXPECT_EQ(log[0]["target_id"], s(other));
    EXPECT_EQ(log[0]["user_id"], s(g.admin));

    // Kicking the bot removes its managed role too.
    rec.events.clear();
    discord.actor(g.owner).kick(g.guild, other);
    loop.run_until_idle();
    auto after_kick = rec.names();
    ASSERT_FALSE(after_kick.empty());
    EXPECT_EQ(after_kick[0], "GUILD_MEMBER_REMOVE");
    EXPECT_NE(std::find(after_kick.begin(), after_kick.end(), "GUILD_ROLE_DELETE"), after_kick.end());
    // The kicked bot is no longer there to receive the guild's events, so its last one is the
    // guild going away.
    EXPECT_EQ(other_rec.names().back(), "GUILD_DELETE");
}

// A new role goes in directly above @everyone, at position 1, and pushes the rest up by one:
// Members from 1 to 2, and the bot's role from 3 to 4.
TEST_F(EmulatorTest, RoleCreationShiftsPositionsAndEmitsUpdates) {
    conn.gateway->connect(rec, host::intents::all);
    loop.run_until_idle();
    rec.events.clear();
    json role = discord.actor(g.owner).create_role(g.guild, "Fresh");
    EXPECT_EQ(role["position"], 1);
    loop.run_until_idle();
    auto names = rec.names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "GUILD_ROLE_CREATE");
    EXPECT_EQ(discord.role(g.guild, g.member_role)["position"], 2);
    EXPECT_EQ(discord.role(g.guild, g.bot_role)["position"], 4);
    // Every shifted role was announced with its new position.
    int updates = static_cast<int>(std::count(names.begin(), names.end(), "GUILD_ROLE_UPDATE"));
    // The three roles above @everyone moved, and @everyone stayed at 0. The new role is announced
    // by its creation and is not counted here.
    EXPECT_EQ(updates, 3);
}

// ------------------------------------------------------------ faults, pacing, journal

TEST_F(EmulatorTest, ForcedRateLimitThenSuccess) {
    Fault f;
    f.method = "GET";
    // Written as the route's template, not a real path, so it matches whichever channel is asked
    // for. With times at 1 the fault is used up by the first request.
    f.path = "/channels/{channel_id}/messages";
    f.status = 429;
    f.retry_after = 1.5;
    f.times = 1;
    discord.add_fault(f);
    const auto path = "/channels/" + s(g.text) + "/messages";
    auto first = send(req("GET", path));
    EXPECT_EQ(first.status, 429);
    EXPECT_DOUBLE_EQ(first.body["retry_after"].get<double>(), 1.5);
    EXPECT_EQ(first.body["global"], false);
    // The header holds whole seconds, so the 1.5 given in the body is rounded up to 2. Rounding
    // down would invite a retry that is too early.
    EXPECT_EQ(first.headers["Retry-After"], "2");
    auto second = send(req("GET", path));
    EXPECT_EQ(second.status, 200);
    // The journal counts the refused request as well as the one that went through.
    EXPECT_EQ(discord.journal().count("GET", "/channels/{channel_id}/messages"), 2u);
    // Actors are not hit by a bot's faults.
    Fault always;
    always.path = "/guilds/*/bans/*";
    always.status = 500;
    discord.add_fault(always);
    // The bot's ban fails with the forced status. The owner then sends the same ban for the same
    // member, and it goes through.
    EXPECT_EQ(send(req("PUT", "/guilds/" + s(g.guild) + "/bans/" + s(g.member))).status, 500);
    EXPECT_NO_THROW(discord.actor(g.owner).ban(g.guild, g.member));
}

TEST_F(EmulatorTest, RateLimitsAndLatencyRunOnTheSharedClock) {
    // Rate limiting is switched on just for the first half of the test. It is switched off again
    // below so that it cannot affect the latency measurement.
    discord.rate_limits().enabled = true;
    const auto path = "/guilds/" + s(g.guild) + "/roles";
    // Five requests fit into the route's allowance and the sixth is refused.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(send(req("GET", path)).status, 200);
    auto limited = send(req("GET", path));
    EXPECT_EQ(limited.status, 429);
    EXPECT_GT(limited.body["retry_after"].get<double>(), 0);
    EXPECT_EQ(limited.body["global"], false);
    // Waits exactly as long as the answer says, in virtual time, so the test also shows that the
    // announced wait is long enough.
    loop.run_for(host::Duration(limited.body["retry_after"].get<double>()));
    EXPECT_EQ(send(req("GET", path)).status, 200);
    // Another route has its own bucket.
    EXPECT_EQ(send(req("GET", "/guilds/" + s(g.guild) + "/channels")).status, 200);

    discord.rate_limits().enabled = false;
    discord.set_latency(0.25);
    double start = loop.clock().monotonic();
    EXPECT_EQ(send(req("GET", "/users/@me")).status, 200);
    // An exact comparison is possible because the clock moves only by what the emulator asks for.
    // On a real clock the elapsed time would vary.
    EXPECT_DOUBLE_EQ(loop.clock().monotonic() - start, 0.25);
}

// Status 0 stands for a connection lost before any answer. The bot's side sees it as an exception,
// an actor as an answer with status 0.
TEST_F(EmulatorTest, ADroppedConnectionFailsOnlyTheRequestItHit) {
    Fault drop;
    drop.path = "/users/@me";
    drop.status = 0;
    drop.times = 1;
    discord.add_fault(drop);
    // The failure happens inside the task that send runs on the loop and comes out here as the
    // exception. The fault is then used up, so the same request succeeds on the next line.
    EXPECT_THROW(send(req("GET", "/users/@me")), std::runtime_error);
    EXPECT_EQ(send(req("GET", "/users/@me")).status, 200);
    // An actor has no connection to lose: the drop reads as an answer without a status, and the
    // bot's next request is answered as usual.
    Fault actor_drop;
    actor_drop.status = 0;
    actor_drop.times = 1;
    // Naming an account points the fault at that account's requests. No path is given, so it is
    // the account that singles out the request.
    actor_drop.account = g.admin;
    discord.add_fault(actor_drop);
    EXPECT_EQ(discord.actor(g.admin).request("GET", "/users/@me").status, 0);
    EXPECT_EQ(send(req("GET", "/users/@me")).status, 200);
    const auto& entries = discord.journal().entries();
    // The four requests in order: the bot's drop, its success, the administrator's drop, and the
    // bot's success. Dropped requests are recorded too, with status 0 and no response.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].status, 0);
    EXPECT_TRUE(entries[0].response.is_null());
    EXPECT_EQ(entries[2].status, 0);
    EXPECT_EQ(entries[3].status, 200);
}

// Makes one request as an actor and one as the bot, to show that both land in the same journal in
// the order they were made and can be told apart.
TEST_F(EmulatorTest, JournalRecordsEveryRequest) {
    discord.actor(g.admin).kick(g.guild, g.member, "bye");
    send(req("GET", "/guilds/" + s(g.guild) + "/audit-logs", std::nullopt, std::nullopt, {{"action_type", "20"}, {"limit", "1"}}));
    const auto& entries = discord.journal().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].account, g.admin);
    EXPECT_FALSE(entries[0].from_bot);
    EXPECT_EQ(entries[0].method, "DELETE");
    // The journal keeps the route's template, without the real ids, so requests can be counted by
    // kind whatever they were aimed at.
    EXPECT_EQ(entries[0].route, "/guilds/{guild_id}/members/{user_id}");
    EXPECT_EQ(entries[0].reason, std::optional<std::string>("bye"));
    EXPECT_EQ(entries[0].status, 204);
    EXPECT_EQ(entries[1].account, bot);
    EXPECT_TRUE(entries[1].from_bot);
    EXPECT_EQ(entries[1].query.at("action_type"), "20");
    EXPECT_EQ(entries[1].status, 200);
    // The answer is kept along with the request. The query asks for kicks, and the entry it
    // returns is the one the administrator's kick has just written.
    EXPECT_EQ(entries[1].response["audit_log_entries"][0]["action_type"], 20);
}

// ------------------------------------------------------------ fixture API

TEST_F(EmulatorTest, FixtureEditsSendWhatDiscordSends) {
    conn.gateway->connect(rec, host::intents::all);
    loop.run_until_idle();
    rec.events.clear();
    // These calls change the guild directly and not as an account's request, but connected
    // sessions must still hear of each change.
    discord.set_guild_name(g.guild, "Renamed");
    discord.set_role_permissions(g.guild, g.member_role, perm::view_channel);
    discord.remove_member(g.guild, g.member);
    loop.run_until_idle();
    // The list is exact, so it also shows that none of the three edits announced an audit entry.
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"GUILD_UPDATE", "GUILD_ROLE_UPDATE", "GUILD_MEMBER_REMOVE"}));
    EXPECT_EQ(rec.events[0].data["name"], "Renamed");
    EXPECT_EQ(discord.guild(g.guild)["name"], "Renamed");
    EXPECT_EQ(discord.role(g.guild, g.member_role)["permissions"], std::to_string(perm::view_channel));
    EXPECT_TRUE(discord.member(g.guild, g.member).is_null());
    EXPECT_TRUE(discord.audit_log(g.guild).empty()) << "leaving by oneself leaves no audit entry";
    // The member is already gone, so a second removal is reported as an error and does not pass
    // unnoticed.
    EXPECT_THROW(discord.remove_member(g.guild, g.member), emulator::ApiError);

    // A bot that leaves takes its managed role along and hears of its departure.
    discord.remove_member(g.guild, bot);
    loop.run_until_idle();
    EXPECT_TRUE(discord.role(g.guild, g.bot_role).is_null());
    EXPECT_EQ(rec.names().back(), "GUILD_DELETE");

    // Ids a test makes up come from the same clock as Discord's own.
    Snowflake made = discord.new_id();
    EXPECT_GT(made, g.thread);
    // The virtual clock has not moved between the two calls, so ids must keep rising even within
    // the same instant.
    EXPECT_GT(discord.new_id(), made);
}

// ------------------------------------------------------------ messages and webhooks

TEST_F(EmulatorTest, MessagesHistoryWebhooksAndMentions) {
    auto member = discord.actor(g.member);
    auto admin = discord.actor(g.admin);
    // The order of the messages matters from here on, because the paging checks below count on it:
    // hello, the ping, the muted ping, the reply and the webhook's post.
    json first = member.send_message(g.text, "hello");
    json ping = member.send_message(g.text, "@everyone look");
    EXPECT_EQ(ping["mention_everyone"], true);  // @everyone's defaults allow it
    discord.actor(g.owner).set_permissions(g.text, g.member_role, 0, 0, perm::mention_everyone);
    // Without the permission the message is still posted. It just does not count as a mention of
    // everyone.
    EXPECT_EQ(member.send_message(g.text, "@everyone again")["mention_everyone"], false);
    json reply = admin.reply(g.text, std::stoull(first["id"].get<std::string>()), "hi back");
    EXPECT_EQ(reply["type"], 19);
    // A reply mentions the author of the message it answers, though its text names nobody.
    EXPECT_EQ(reply["mentions"][0]["id"], s(g.member));

    json hook = admin.create_webhook(g.text, "relay");
    json posted = admin.execute_webhook(std::stoull(hook["id"].get<std::string>()), "@everyone via hook", "Mimic");
    EXPECT_EQ(posted["webhook_id"], hook["id"]);
    // A webhook's message has the webhook itself as its author, under the name given for this one
    // post, and not the administrator who made it.
    EXPECT_EQ(posted["author"]["id"], hook["id"]);
    EXPECT_EQ(posted["author"]["username"], "Mimic");
    // The denial set above is for the member role, and the webhook's post is not held to it.
    EXPECT_EQ(posted["mention_everyone"], true);

    // Of the five messages the newest three are the webhook's post, the reply and the muted ping.
    // Paging before the last of these leaves two, the first ping and then hello.
    auto history = send(req("GET", "/channels/" + s(g.text) + "/messages", std::nullopt, std::nullopt, {{"limit", "3"}})).body;
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0]["id"], posted["id"]);
    EXPECT_EQ(history[1]["id"], reply["id"]);
    auto older = send(req("GET", "/channels/" + s(g.text) + "/messages", std::nullopt, std::nullopt,
                          {{"before", history[2]["id"].get<std::string>()}})).body;
    ASSERT_EQ(older.size(), 2u);
    EXPECT_EQ(older[1]["id"], first["id"]);

    // Bulk delete refuses messages older than 14 days.
    Snowflake old = discord.seed_message(g.text, g.member, "ancient", 15 * 86400.0);
    auto r = send(req("POST", "/channels/" + s(g.text) + "/messages/bulk-delete",
                      json{{"messages", json::array({s(old), first["id"]})}}));
    // One message that is too old refuses the whole batch. The newer one stays, and the next
    // request can still delete it.
    expect_error(r, 400, 50034);
    r = send(req("POST", "/channels/" + s(g.text) + "/messages/bulk-delete",
                 json{{"messages", json::array({ping["id"], first["id"]})}}));
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(discord.audit_log(g.guild)[0]["action_type"], 73);
    // Five messages were posted and one was seeded, and the batch removed two. The seeded one, the
    // muted ping, the reply and the webhook's post remain.
    EXPECT_EQ(discord.messages(g.text).size(), 4u);
}

TEST_F(EmulatorTest, DirectMessagesRespectClosedDms) {
    emulator::UserOptions closed_dms;
    closed_dms.dms_closed = true;
    Snowflake shy = discord.create_user("shy", closed_dms);
    discord.add_member(g.guild, shy);  // a bot reaches DMs only through a shared server
    json dm = send(req("POST", "/users/@me/channels", json{{"recipient_id", s(g.member)}})).body;
    EXPECT_EQ(dm["type"], 1);
    EXPECT_EQ(dm["recipients"][0]["id"], s(g.member));
    auto r = send(req("POST", "/channels/" + dm["id"].get<std::string>() + "/messages", json{{"content", "alert"}}));
    EXPECT_EQ(r.status, 200);
    // Opening the channel succeeds even though the user takes no direct messages. The refusal
    // comes only when something is posted, so a bot has to handle the failure there.
    json closed = send(req("POST", "/users/@me/channels", json{{"recipient_id", s(shy)}})).body;
    r = send(req("POST", "/channels/" + closed["id"].get<std::string>() + "/messages", json{{"content", "alert"}}));
    expect_error(r, 403, 50007);

    // The setting can change at any time: closed now, the open channel refuses too; opened, it takes posts.
    discord.set_dms_closed(g.member, true);
    r = send(req("POST", "/channels/" + dm["id"].get<std::string>() + "/messages", json{{"content", "again"}}));
    expect_error(r, 403, 50007);
    // The channel opened while the user was closed becomes usable as it is and need not be opened
    // again.
    discord.set_dms_closed(shy, false);
    r = send(req("POST", "/channels/" + closed["id"].get<std::string>() + "/messages", json{{"content", "alert"}}));
    EXPECT_EQ(r.status, 200);
}

// ------------------------------------------------------------ interactions

TEST_F(EmulatorTest, PressesAndDialogsReachTheBotAndTakeOneAnswer) {
    conn.gateway->connect(rec, host::intents::all);
    json button = {{"type", 2}, {"style", 1}, {"label", "Toggle Status"}, {"custom_id", "toggle"}};
    // Buttons cannot stand alone in a message, so the button is wrapped in a row, the component of
    // type 1.
    json sent = send(req("POST", "/channels/" + s(g.text) + "/messages",
                         json{{"content", "setup"}, {"components", json::array({{{"type", 1}, {"components", json::array({button})}}})}}))
                    .body;
    Snowflake message = std::stoull(sent["id"].get<std::string>());
    // Lets the greeting and the message's own event arrive, so that after the clear the press is
    // the first thing recorded.
    loop.run_until_idle();
    rec.events.clear();

    auto admin = discord.actor(g.admin);
    // A press on something the message does not offer fails in the test itself and never reaches
    // the bot, which is why exactly one interaction is expected below.
    EXPECT_THROW(admin.press(g.text, message, "Nope"), std::invalid_argument);
    json press = admin.press(g.text, message, "Toggle Status");
    loop.run_until_idle();
    ASSERT_EQ(rec.names(), (std::vector<std::string>{"INTERACTION_CREATE"}));
    EXPECT_EQ(rec.events[0].data["data"]["custom_id"], "toggle");
    EXPECT_EQ(rec.events[0].data["member"]["user"]["id"], s(g.admin));
    // The id and token of the press make up the address for its answer, so a bot can answer just
    // the interactions it was told of.
    const std::string callback = "/interactions/" + press["id"].get<std::string>() + "/" + press["token"].get<std::string>() + "/callback";

    json modal = {{"custom_id", "punish"}, {"title", "Select Punishment Type"},
                  {"components", json::array({{{"type", 1}, {"components", json::array({{{"type", 4}, {"custom_id", "kind"}, {"label", "Type"}, {"style", 1}, {"min_length", 3}, {"max_length", 10}, {"required", true}}})}}})}};
    EXPECT_EQ(send(req("POST", callback, json{{"type", 9}, {"data", modal}})).status, 204);
    // An interaction takes a single first answer. The dialog was that answer, so a message sent in
    // the same way is refused.
    expect_error(send(req("POST", callback, json{{"type", 4}, {"data", {{"content", "again"}}}})), 400, 40060);

    Snowflake iid = std::stoull(press["id"].get<std::string>());
    // The dialog asks for 3 to 10 characters. A single one is turned away, while "ban" just fits
    // with three, and the failed attempt does not use up the dialog.
    EXPECT_THROW(admin.submit_modal(iid, {{"kind", "x"}}), std::invalid_argument);
    json submit = admin.submit_modal(iid, {{"kind", "ban"}});
    // Sending in the dialog is a new interaction with its own id and token, so the bot can answer
    // it although the press has already been answered.
    EXPECT_EQ(submit["type"], 5);
    EXPECT_EQ(submit["data"]["components"][0]["components"][0]["value"], "ban");

    // An ephemeral answer is seen by the presser only.
    const std::string cb2 = "/interactions/" + submit["id"].get<std::string>() + "/" + submit["token"].get<std::string>() + "/callback";
    // Flag 64 makes the message ephemeral. Asking for the response changes the usual empty 204
    // into a 200 that carries the created message.
    auto answer = send(req("POST", cb2, json{{"type", 4}, {"data", {{"content", "done"}, {"flags", 64}}}}, std::nullopt, {{"with_response", "true"}}));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body["resource"]["message"]["content"], "done");
    EXPECT_EQ(discord.ephemeral_messages(g.admin).size(), 1u);
    // The channel still holds just the setup message: the ephemeral answer is kept for the
    // presser, apart from the channel's own messages.
    EXPECT_EQ(discord.messages(g.text).size(), 1u);
    // Later changes go through the webhook route with the submission's token, where @original
    // stands for the first answer.
    auto edited = send(req("PATCH", "/webhooks/" + s(bot) + "/" + submit["token"].get<std::string>() + "/messages/@original",
                           json{{"content", "done!"}}));
    EXPECT_EQ(edited.body["content"], "done!");

    // Answers are due within three seconds.
    json late = admin.press(g.text, message, "toggle");
    // Half a second past the three allowed. The interaction is then treated as unknown, which
    // gives 10062 and not the 40060 of one already answered.
    loop.run_for(3s + 500ms);
    auto r = send(req("POST", "/interactions/" + late["id"].get<std::string>() + "/" + late["token"].get<std::string>() + "/callback",
                      json{{"type", 6}}));
    expect_error(r, 404, 10062);
}

// An account without an avatar of its own shows one of Discord's six default images, which the
// CDN serves like any other asset.
TEST_F(EmulatorTest, TheCdnServesTheDefaultAvatars) {
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        auto answer = loop.run_task(host::http_get(loop.clock(), discord.cdn().url(fmt::format("/embed/avatars/{}.png", i))));
        EXPECT_EQ(answer.status, 200);
        // A PNG file begins with one byte that is not text, followed by the letters PNG, so the
        // check starts at the second byte.
        EXPECT_EQ(answer.body.substr(1, 3), "PNG");
    }
    // The images are numbered 0 to 5, so 6 is the first number without one.
    auto missing = loop.run_task(host::http_get(loop.clock(), discord.cdn().url("/embed/avatars/6.png")));
    EXPECT_EQ(missing.status, 404);
}

// Checks the lookup both ways, from bot to token and from token to bot, before and after a reset.
TEST_F(EmulatorTest, EachBotHoldsOneTokenUntilItIsReset) {
    const std::string first = discord.token(bot);
    EXPECT_EQ(discord.account_of_token(first), bot);
    const Snowflake other = discord.create_bot("Other");
    EXPECT_NE(discord.token(other), first);
    EXPECT_EQ(discord.account_of_token(discord.token(other)), other);

    const std::string second = discord.reset_token(bot);
    EXPECT_NE(second, first);
    // The old token stops working as soon as the new one is handed out, so there is no time in
    // which both lead to the bot.
    EXPECT_EQ(discord.account_of_token(first), std::nullopt);
    EXPECT_EQ(discord.account_of_token(second), bot);
    EXPECT_EQ(discord.account_of_token(""), std::nullopt);
    // The owner is a person's account, not a bot, so asking for its token is treated as a mistake
    // in the test.
    EXPECT_THROW(discord.token(g.owner), std::invalid_argument);
}
