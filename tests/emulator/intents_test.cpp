// Gateway intents: a session hears only the events of the intents it identified with, sees the
// member list and message content only with the privileged intents, and is closed when it asks
// for a privileged intent its application is not approved for.
#include "tests/emulator/emulator_fixture.hpp"

#include <algorithm>
#include <functional>
#include <set>

using namespace emulator_test;

namespace {

// A second bot in the guild with a session of its own.
struct OtherBot {
    // Joins the bot to the guild and gets it a connection, but opens no session. The test does
    // that later through conn.gateway->connect(), because the intents to identify with differ from
    // case to case.
    OtherBot(EmulatedGuild& w, const std::string& name) : id(w.discord.create_bot(name)) {
        w.discord.add_bot(w.g.guild, id);
        conn = w.discord.connect(id);
    }
    Snowflake id;
    emulator::Connection conn;
    // The open session keeps writing here after connect() has returned, whenever the loop runs, so
    // an OtherBot has to stay in place for as long as its session is in use.
    Recorder rec;
};

// Looks through what was recorded since the last rec.events.clear(). A false result means
// something only after the loop has run until idle, because events arrive as loop tasks.
bool heard(const Recorder& rec, const std::string& event) {
    auto names = rec.names();
    return std::find(names.begin(), names.end(), event) != names.end();
}

// Returns a set, so the order in which GUILD_CREATE lists its members plays no part in the
// comparison.
std::set<Snowflake> member_ids(const json& guild_create) {
    std::set<Snowflake> out;
    for (const auto& m : guild_create["members"]) out.insert(id_of(m["user"]));
    return out;
}

}  // namespace

// Runs one act in front of two sessions that differ in a single intent. The fixture's bot listens
// with every intent and proves that the event was sent at all; the second bot lacks the intent of
// the case and must hear nothing, unless the case says the event is sent regardless.
TEST(Intents, EachEventReachesOnlySessionsHoldingItsIntent) {
    using Act = std::function<void(EmulatedGuild&, Snowflake other)>;
    struct Case {
        const char* what;
        // Receives the world and the id of the bot without the intent, for the acts that have to
        // be aimed at that bot.
        Act act;
        std::string event;
        intents::Intents intent;
        bool reaches_without = false;  // sent whatever the intents
    };
    const Case cases[] = {
        {"a ban", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.admin).ban(w.g.guild, w.g.member); },
         "GUILD_BAN_ADD", intents::guild_moderation},
        {"an unban",
         [](EmulatedGuild& w, Snowflake) {
             // The member must be banned before the ban can be lifted. Only the lifting is looked
             // at, through GUILD_BAN_REMOVE.
             w.discord.ban_quietly(w.g.guild, w.g.member);
             w.discord.actor(w.g.admin).unban(w.g.guild, w.g.member);
         },
         "GUILD_BAN_REMOVE", intents::guild_moderation},
        {"an audit entry", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.admin).delete_channel(w.g.voice); },
         "GUILD_AUDIT_LOG_ENTRY_CREATE", intents::guild_moderation},
        {"a join", [](EmulatedGuild& w, Snowflake) { w.discord.add_member(w.g.guild, w.discord.create_user("newcomer")); },
         "GUILD_MEMBER_ADD", intents::guild_members},
        {"a member's nickname", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.admin).set_nick(w.g.guild, w.g.member, "nick"); },
         "GUILD_MEMBER_UPDATE", intents::guild_members},
        {"the bot's own nickname", [](EmulatedGuild& w, Snowflake other) { w.discord.actor(w.g.owner).set_nick(w.g.guild, other, "me"); },
         "GUILD_MEMBER_UPDATE", intents::guild_members, true},
        {"a kick", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.admin).kick(w.g.guild, w.g.member); },
         "GUILD_MEMBER_REMOVE", intents::guild_members},
        {"a channel", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.admin).create_channel(w.g.guild, "new"); },
         "CHANNEL_CREATE", intents::guilds},
        {"a role", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.admin).create_role(w.g.guild, "new"); },
         "GUILD_ROLE_CREATE", intents::guilds},
        {"an emoji", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.admin).create_emoji(w.g.guild, "blob", emulator::tiny_png(1)); },
         "GUILD_EMOJIS_UPDATE", intents::guild_expressions},
        {"a webhook", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.admin).create_webhook(w.g.text, "hook"); },
         "WEBHOOKS_UPDATE", intents::guild_webhooks},
        {"an invite", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.admin).create_invite(w.g.text); },
         "INVITE_CREATE", intents::guild_invites},
        {"an integration", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.admin).add_bot(w.g.guild, w.discord.create_bot("Helper")); },
         "GUILD_INTEGRATIONS_UPDATE", intents::guild_integrations},
        {"a guild message", [](EmulatedGuild& w, Snowflake) { w.discord.actor(w.g.member).send_message(w.g.text, "hi"); },
         "MESSAGE_CREATE", intents::guild_messages},
        {"a direct message",
         [](EmulatedGuild& w, Snowflake other) {
             // A direct message reaches only its recipient, so each bot gets one of its own.
             // Without the second message the other session would be silent for want of a message,
             // and the case would say nothing about the intent.
             w.discord.actor(w.g.member).send_dm(w.bot, "psst");
             w.discord.actor(w.g.member).send_dm(other, "psst");
         },
         "MESSAGE_CREATE", intents::direct_messages},
    };
    // Each case gets a fresh guild, since the acts ban, kick and delete things that other cases
    // need in place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedGuild w;
        OtherBot lacking(w, "Lacking");
        w.listen(intents::all);
        // Clears just the bit under test and leaves the others set. With guild_messages cleared,
        // for example, direct_messages is still there; both carry MESSAGE_CREATE, so the two
        // message cases show that the place of the message decides which intent counts.
        lacking.conn.gateway->connect(lacking.rec, intents::all & ~c.intent);
        w.loop.run_until_idle();
        // Drops what connecting produced, so that whatever is recorded from here on stems from the
        // act.
        w.rec.events.clear();
        lacking.rec.events.clear();

        // The nickname case uses the id passed here: a GUILD_MEMBER_UPDATE about the session's own
        // bot arrives even without guild_members, while one about another member does not.
        c.act(w, lacking.id);
        w.loop.run_until_idle();
        EXPECT_TRUE(heard(w.rec, c.event)) << "a session with every intent hears it";
        EXPECT_EQ(heard(lacking.rec, c.event), c.reaches_without) << "a session without " << intents::names(c.intent);
    }
}

// Connects to guilds of 4 and of 64 members and compares the member list of GUILD_CREATE. The list
// depends on both the presences intent and the size of the guild, while member_count gives the
// full number in each case.
TEST(Intents, GuildCreateListsTheMembersOnlyWithPresences) {
    struct Case {
        const char* what;
        intents::Intents with;
        int extra_members;  // role-less members added before connecting
        bool everyone;      // all members listed; otherwise as computed below
    };
    const Case cases[] = {
        {"presences, small guild", intents::all, 0, true},
        {"no presences: the bot's own member only", intents::all & ~intents::guild_presences, 0, false},
        {"presences, large guild: members with a role or a nickname", intents::all, 60, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedGuild w;
        // The bot itself is listed in each case. Without presences it stays the only one, so that
        // case leaves this set as it is.
        std::set<Snowflake> expected = {w.bot};
        // Zero means that no crowd was added and nobody gets a nickname.
        Snowflake nicked = 0;
        for (int i = 0; i < c.extra_members; ++i) {
            Snowflake u = w.discord.create_user("crowd" + std::to_string(i));
            w.discord.add_member(w.g.guild, u);
            if (i == 0) nicked = u;
        }
        // Gives one of the sixty role-less members a nickname. That one must appear in the large
        // guild's list and the other fifty-nine must not, which tells the nickname rule from the
        // role rule.
        if (nicked) w.discord.actor(w.g.owner).set_nick(w.g.guild, nicked, "named");
        // Connecting comes last, because GUILD_CREATE describes the guild as it stands when the
        // session opens. The event is already recorded when listen() returns.
        w.listen(c.with);
        auto creates = w.rec.named("GUILD_CREATE");
        ASSERT_EQ(creates.size(), 1u);
        const json& gc = creates[0].data;
        // The 4 are the owner, the admin, the member and the bot. With 60 extra members the count
        // is 64, although only four of them are listed.
        EXPECT_EQ(gc["member_count"], 4 + c.extra_members);
        // Addition binds tighter than the comparison, so this expects (4 + extra_members) > 50:
        // false for 4 members, true for 64.
        EXPECT_EQ(gc["large"], 4 + c.extra_members > 50);
        if (c.everyone) {
            expected = {w.g.owner, w.g.admin, w.g.member, w.bot};
        } else if (c.with & intents::guild_presences) {
            expected = {w.g.admin, w.g.member, w.bot, nicked};  // the owner has no role
        }
        EXPECT_EQ(member_ids(gc), expected);
        // Holds even for the sessions with guild_presences: the list is there but has no entries.
        EXPECT_TRUE(gc["presences"].empty());
    }
}

// Posts one message per case and compares the event with the answer the poster got. Who wrote the
// message, whom it mentions and where it was posted decide whether its content survives a missing
// message_content intent.
TEST(Intents, MessageContentNeedsTheIntentSaveForDirectMentionedAndOwnMessages) {
    struct Case {
        const char* what;
        intents::Intents with;
        std::function<json(EmulatedGuild&)> post;  // returns the message posted
        bool content_seen;
    };
    // Holds both text and an embed, so that the hiding of each can be checked. The lambdas below
    // capture it by value and alter only their own copies.
    const json body = {{"content", "secret plan"}, {"embeds", json::array({{{"title", "details"}}})}};
    auto by_member = [body](EmulatedGuild& w) { return w.discord.actor(w.g.member).send_message(w.g.text, body); };
    const intents::Intents without = intents::all & ~intents::message_content;
    const Case cases[] = {
        {"a member's message, without the intent", without, by_member, false},
        {"a member's message, with the intent", intents::all, by_member, true},
        {"a message mentioning the bot", without,
         [body](EmulatedGuild& w) {
             json b = body;
             // The mention goes into the content itself. The later check compares with the posted
             // message, so it covers the prefix as well.
             b["content"] = "<@" + s(w.bot) + "> secret plan";
             return w.discord.actor(w.g.member).send_message(w.g.text, b);
         },
         true},
        {"the bot's own message", without,
         [body](EmulatedGuild& w) { return w.send(req("POST", "/channels/" + s(w.g.text) + "/messages", body)).body; }, true},
        {"a direct message", without,
         [body](EmulatedGuild& w) {
             // The direct channel has to be opened first, because its id is where the message
             // goes.
             json dm = w.discord.actor(w.g.member).open_dm(w.bot);
             return w.discord.actor(w.g.member).send_message(id_of(dm), body);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedGuild w;
        w.listen(c.with);
        // Leaves only the events of the post, so exactly one MESSAGE_CREATE is expected below.
        w.rec.events.clear();
        json posted = c.post(w);
        w.loop.run_until_idle();
        auto creates = w.rec.named("MESSAGE_CREATE");
        ASSERT_EQ(creates.size(), 1u);
        const json& m = creates[0].data;
        // Ties the event to the message just posted before its content is judged.
        EXPECT_EQ(m["id"], posted["id"]);
        if (c.content_seen) {
            EXPECT_EQ(m["content"], posted["content"]);
            EXPECT_EQ(m["embeds"].size(), 1u);
        } else {
            // Hidden content means empty values, not missing keys: m is const, so reading a key
            // here requires that it exists.
            EXPECT_EQ(m["content"], "");
            EXPECT_TRUE(m["embeds"].empty());
            EXPECT_TRUE(m["attachments"].empty());
            EXPECT_TRUE(m["components"].empty());
        }
        EXPECT_EQ(m["author"]["id"], posted["author"]["id"]);  // the rest of the message is there
    }
}

// Keeps the session at the guilds intent throughout and varies only what the application is
// approved for. Differences between the cases can therefore come only from the approval.
TEST(Intents, RestReadsFollowTheApplicationsApprovalNotTheSession) {
    struct Case {
        const char* what;
        // Zero withholds nothing, and the call that withholds is then skipped.
        intents::Intents withheld;
        int members_status;
        bool content_seen;
    };
    const Case cases[] = {
        {"approved for everything", 0, 200, true},
        {"not approved for GUILD_MEMBERS", intents::guild_members, 403, true},
        {"not approved for MESSAGE_CONTENT", intents::message_content, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedGuild w;
        if (c.withheld) w.discord.withhold_intents(w.bot, c.withheld);
        w.listen(intents::guilds);  // REST answers do not depend on what the session asked for
        json posted = w.discord.actor(w.g.member).send_message(w.g.text, "secret plan");
        // Posted second, so it is the newer one: history lists newest first, which puts this
        // message at index 0 and the plain one at index 1.
        json mention = w.discord.actor(w.g.member).send_message(w.g.text, "<@" + s(w.bot) + "> look");

        // The limit of 10 is above the guild's 4 members, so an approved read returns the whole
        // list in one page.
        auto members = w.send(req("GET", "/guilds/" + s(w.g.guild) + "/members", std::nullopt, std::nullopt, {{"limit", "10"}}));
        if (c.members_status == 200) {
            EXPECT_EQ(members.status, 200);
            EXPECT_EQ(members.body.size(), 4u);
        } else {
            expect_error(members, 403, 50001);
        }
        auto history = w.send(req("GET", "/channels/" + s(w.g.text) + "/messages")).body;
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[1]["content"], c.content_seen ? "secret plan" : "");
        EXPECT_EQ(history[0]["content"], mention["content"]) << "a mention of the bot is always readable";
        // Reading a single message by id must hide the content just as the history does.
        auto one = w.send(req("GET", "/channels/" + s(w.g.text) + "/messages/" + posted["id"].get<std::string>())).body;
        EXPECT_EQ(one["content"], c.content_seen ? "secret plan" : "");
        // Users read everything.
        EXPECT_EQ(w.discord.actor(w.g.admin).request("GET", "/channels/" + s(w.g.text) + "/messages").body[1]["content"],
                  "secret plan");
    }
}

// Identifies with a given set of intents and then makes something happen in the guild, so that an
// open session proves it is live and a refused one proves it stays silent.
TEST(Intents, AnIdentifyAskingForWhatTheApplicationMayNotUseIsClosed) {
    struct Case {
        const char* what;
        intents::Intents withheld;
        intents::Intents identify;
        int close_code;  // 0: the session opens
    };
    // The two codes keep two refusals apart: 4014 for a known intent the application is not
    // approved for, 4013 for a bit that is no intent. Withholding alone does not close a session,
    // as the third case shows; the intent must also be asked for.
    const Case cases[] = {
        {"every intent, all approved", 0, intents::all, 0},
        {"MESSAGE_CONTENT not approved, asked for", intents::message_content, intents::all, 4014},
        {"MESSAGE_CONTENT not approved, not asked for", intents::message_content, intents::unprivileged, 0},
        {"GUILD_MEMBERS not approved, asked for", intents::guild_members, intents::guilds | intents::guild_members, 4014},
        {"GUILD_PRESENCES not approved, asked for", intents::guild_presences, intents::guilds | intents::guild_presences, 4014},
        {"a bit Discord does not know", 0, intents::guilds | (intents::Intents{1} << 30), 4013},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedGuild w;
        if (c.withheld) w.discord.withhold_intents(w.bot, c.withheld);
        // Calls connect() directly instead of listen(), which returns only after events have been
        // delivered. The state between connecting and the first loop run would be out of reach
        // then.
        w.conn.gateway->connect(w.rec, c.identify);
        EXPECT_TRUE(w.rec.closes.empty()) << "the close comes as a task, never inside connect()";
        // Lets the identify be settled first, as an open session or as a close, so that the
        // channel created next meets a session in its final state.
        w.loop.run_until_idle();
        w.discord.actor(w.g.admin).create_channel(w.g.guild, "after");
        w.loop.run_until_idle();
        if (c.close_code == 0) {
            EXPECT_TRUE(w.rec.closes.empty());
            EXPECT_TRUE(heard(w.rec, "READY"));
            EXPECT_TRUE(heard(w.rec, "CHANNEL_CREATE"));
        } else {
            // Stops here when no close was recorded, since the next line reads the first entry.
            ASSERT_EQ(w.rec.closes.size(), 1u);
            EXPECT_EQ(w.rec.closes[0].code, c.close_code);
            EXPECT_TRUE(w.rec.events.empty()) << "a refused session hears nothing";
        }
    }
    // Only privileged intents need approval, and only bots have applications.
    EmulatedGuild w;
    // The first call names an intent that is not privileged, the second a user instead of a bot.
    // Either mistake alone is enough to throw.
    EXPECT_THROW(w.discord.withhold_intents(w.bot, intents::guilds), std::invalid_argument);
    EXPECT_THROW(w.discord.withhold_intents(w.g.member, intents::message_content), std::invalid_argument);
}

// The guild holds 1200 added members and the fixture's 4, which makes 1204. Discord puts at most
// 1000 members in a chunk, so the answer takes two.
TEST(Intents, TheWholeMemberListComesInChunksWithGuildMembers) {
    EmulatedGuild w;
    for (int i = 0; i < 1200; ++i) w.discord.add_member(w.g.guild, w.discord.create_user("m" + std::to_string(i)));
    w.listen(intents::guilds | intents::guild_members);
    w.rec.events.clear();
    // Naming neither a query nor user ids asks for the whole list.
    w.conn.gateway->request_guild_members({.guild_id = w.g.guild});
    w.loop.run_until_idle();
    auto chunks = w.rec.named("GUILD_MEMBERS_CHUNK");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].data["chunk_index"], 0);
    EXPECT_EQ(chunks[1].data["chunk_count"], 2);
    // Adds up both chunks, so the test fixes the total of 1204 but not how the members are split
    // between them.
    EXPECT_EQ(chunks[0].data["members"].size() + chunks[1].data["members"].size(), 1204u);

    // Without the intent the request is not answered.
    EmulatedGuild without;
    without.listen(intents::guilds);
    without.rec.events.clear();
    without.conn.gateway->request_guild_members({.guild_id = without.g.guild});
    without.loop.run_until_idle();
    // Nothing at all may arrive, neither an empty chunk nor any other event.
    EXPECT_TRUE(without.rec.events.empty());
}

// One session with only the guilds intent serves all the cases, which is possible because member
// requests change nothing in the guild.
TEST(Intents, WithoutGuildMembersOnlyTheWholeListIsRefusedAndPresencesNeedTheirIntent) {
    EmulatedGuild w;
    w.listen(intents::guilds);
    struct Case {
        const char* what;
        host::MemberRequest request;
        // Zero means the request goes unanswered; it does not mean a chunk with no members.
        std::size_t chunks;
        std::vector<Snowflake> members;
    };
    // A limit does not turn a request for the whole list into a permitted one. A username prefix
    // or explicit ids do.
    const Case cases[] = {
        {"the whole list", {.guild_id = w.g.guild}, 0, {}},
        {"the whole list, a limit given", {.guild_id = w.g.guild, .limit = 2}, 0, {}},
        {"a username prefix", {.guild_id = w.g.guild, .query = "adm", .limit = 5}, 1, {w.g.admin}},
        {"members by id", {.guild_id = w.g.guild, .user_ids = {w.g.member}}, 1, {w.g.member}},
        {"presences asked for", {.guild_id = w.g.guild, .user_ids = {w.g.owner}, .presences = true}, 1, {w.g.owner}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The session is shared, so the chunks of the case before must go first.
        w.rec.events.clear();
        w.conn.gateway->request_guild_members(c.request);
        w.loop.run_until_idle();
        auto chunks = w.rec.named("GUILD_MEMBERS_CHUNK");
        ASSERT_EQ(chunks.size(), c.chunks);
        // A refused request leaves no chunk to look into.
        if (chunks.empty()) continue;
        std::vector<Snowflake> members;
        for (const auto& m : chunks[0].data["members"]) members.push_back(id_of(m["user"]));
        EXPECT_EQ(members, c.members);
        // The third permitted request sets presences to true and is still answered, only without
        // that key.
        EXPECT_FALSE(chunks[0].data.contains("presences")) << "not without GUILD_PRESENCES";
    }
}
