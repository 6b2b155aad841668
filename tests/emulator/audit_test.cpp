// Audit entries as Discord writes them: change records without null sides, and message deletions
// logged only for people removing someone else's message, repeats folded into one counted entry;
// and the audit-log route's actor filter and paging.
#include "tests/emulator/emulator_fixture.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

using namespace emulator_test;

namespace {

// The newest entry of that action type.
json newest(Discord& discord, Snowflake guild, int action_type) {
    for (const auto& e : discord.audit_log(guild))
        if (e["action_type"] == action_type) return e;
    return nullptr;
}

// The change with that key, null when the entry has none.
json change_of(const json& entry, const std::string& key) {
    if (entry.is_object() && entry.contains("changes"))
        for (const auto& c : entry["changes"])
            if (c["key"] == key) return c;
    return nullptr;
}

}  // namespace

TEST(AuditChanges, ANullSideIsLeftOut) {
    using Act = std::function<void(EmulatedGuild&)>;
    struct Case {
        const char* what;
        Act setup;  // before the audited action; its entries are not looked at
        Act act;
        int action_type;
        std::string key;
        json old_value;  // null: no "old_value"
        json new_value;  // null: no "new_value"
    };
    auto nick = [](std::optional<std::string> n) {
        return [n](EmulatedGuild& w) { w.discord.actor(w.g.admin).set_nick(w.g.guild, w.g.member, n); };
    };
    auto topic = [](json t) {
        return [t](EmulatedGuild& w) { w.discord.actor(w.g.admin).edit_channel(w.g.text, {{"topic", t}}); };
    };
    auto nothing = [](EmulatedGuild&) {};
    const Case cases[] = {
        {"a nickname set from none", nothing, nick("Nick"), 24, "nick", nullptr, "Nick"},
        {"a nickname removed", nick("Nick"), nick(std::nullopt), 24, "nick", "Nick", nullptr},
        {"a nickname changed", nick("Nick"), nick("Other"), 24, "nick", "Nick", "Other"},
        {"a timeout set", nothing,
         [](EmulatedGuild& w) { w.discord.actor(w.g.admin).timeout(w.g.guild, w.g.member, 600); }, 24,
         "communication_disabled_until", nullptr, "set"},
        {"a timeout lifted",
         [](EmulatedGuild& w) { w.discord.actor(w.g.admin).timeout(w.g.guild, w.g.member, 600); },
         [](EmulatedGuild& w) { w.discord.actor(w.g.admin).timeout(w.g.guild, w.g.member, 0); }, 24,
         "communication_disabled_until", "set", nullptr},
        {"a topic set from none", nothing, topic("rules"), 11, "topic", nullptr, "rules"},
        {"a topic cleared", topic("rules"), topic(nullptr), 11, "topic", "rules", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedGuild w;
        c.setup(w);
        w.loop.run_for(std::chrono::seconds{1});
        c.act(w);
        json entry = newest(w.discord, w.g.guild, c.action_type);
        json ch = change_of(entry, c.key);
        ASSERT_FALSE(ch.is_null()) << entry.dump();
        EXPECT_EQ(ch.contains("old_value"), !c.old_value.is_null()) << ch.dump();
        EXPECT_EQ(ch.contains("new_value"), !c.new_value.is_null()) << ch.dump();
        // "set" stands for a timestamp the test does not spell out.
        if (!c.old_value.is_null() && c.old_value != "set") { EXPECT_EQ(ch["old_value"], c.old_value); }
        if (!c.new_value.is_null() && c.new_value != "set") { EXPECT_EQ(ch["new_value"], c.new_value); }
    }
}

TEST(AuditChanges, APropertyNullBeforeAndAfterIsNoChange) {
    EmulatedGuild w;
    // A new channel without topic or category; a deleted one without them either.
    json made = w.discord.actor(w.g.admin).create_channel(w.g.guild, "plain");
    json created = newest(w.discord, w.g.guild, 10);
    EXPECT_EQ(change_of(created, "name")["new_value"], "plain");
    EXPECT_TRUE(change_of(created, "topic").is_null()) << created.dump();
    EXPECT_TRUE(change_of(created, "parent_id").is_null()) << created.dump();
    w.discord.actor(w.g.admin).delete_channel(id_of(made));
    json deleted = newest(w.discord, w.g.guild, 12);
    EXPECT_EQ(change_of(deleted, "name")["old_value"], "plain");
    EXPECT_TRUE(change_of(deleted, "topic").is_null()) << deleted.dump();
    for (const json& e : {created, deleted})
        for (const auto& c : e["changes"]) EXPECT_TRUE(c.contains("old_value") || c.contains("new_value")) << c.dump();
}

TEST(MessageDeletionEntries, OnlyAPersonRemovingAnothersMessageIsLoggedAndRepeatsFold) {
    struct Deletion {
        enum Who { owner, admin, member, bot } by;
        enum Whose { members, own, others } author;
        bool announcement = false;  // in the announcement channel instead of the text channel
        double wait = 0;            // seconds before this deletion
    };
    struct Case {
        const char* what;
        std::vector<Deletion> deletions;
        std::vector<std::string> counts;  // the entries left, newest first, by their count
    };
    using D = Deletion;
    const Case cases[] = {
        {"one's own message", {{D::member, D::own}}, {}},
        {"a bot deleting a member's message", {{D::bot, D::members}}, {}},
        {"a moderator deleting a member's message", {{D::admin, D::members}}, {"1"}},
        {"three by one moderator, same author and channel", {{D::admin, D::members}, {D::admin, D::members}, {D::admin, D::members}}, {"3"}},
        {"two channels", {{D::admin, D::members}, {D::admin, D::members, true}}, {"1", "1"}},
        {"two authors", {{D::admin, D::members}, {D::admin, D::others}}, {"1", "1"}},
        {"two moderators", {{D::admin, D::members}, {D::owner, D::members}}, {"1", "1"}},
        {"the same again after a while", {{D::admin, D::members}, {D::admin, D::members, false, 600}}, {"1", "1"}},
        {"a bot's deletion between two folds nothing", {{D::admin, D::members}, {D::bot, D::members}, {D::admin, D::members}}, {"2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedGuild w;
        Snowflake other = w.discord.create_user("other");
        w.discord.add_member(w.g.guild, other, {w.g.member_role});
        w.listen(intents::all);
        w.rec.events.clear();
        for (const auto& d : c.deletions) {
            w.loop.run_for(host::Duration(d.wait));
            Snowflake channel = d.announcement ? w.g.announcement : w.g.text;
            Snowflake deleter = d.by == D::owner ? w.g.owner : d.by == D::admin ? w.g.admin : d.by == D::member ? w.g.member : w.bot;
            Snowflake author = d.author == D::own ? deleter : d.author == D::members ? w.g.member : other;
            Snowflake message = w.discord.seed_message(channel, author, "to go");
            auto r = w.discord.request(deleter, req("DELETE", "/channels/" + s(channel) + "/messages/" + s(message)));
            ASSERT_EQ(r.status, 204) << r.body.dump();
            w.loop.run_until_idle();
        }
        std::vector<std::string> counts;
        for (const auto& e : w.discord.audit_log(w.g.guild))
            if (e["action_type"] == 72) counts.push_back(e["options"]["count"]);
        EXPECT_EQ(counts, c.counts);
        std::size_t announced = 0;
        for (const auto& e : w.rec.named("GUILD_AUDIT_LOG_ENTRY_CREATE"))
            if (e.data["action_type"] == 72) ++announced;
        EXPECT_EQ(announced, c.counts.size()) << "a fold is not announced again";
    }
    // The folded count is what an audit-log query reads.
    EmulatedGuild w;
    for (int i = 0; i < 2; ++i) {
        Snowflake message = w.discord.seed_message(w.g.text, w.g.member, "to go");
        w.discord.actor(w.g.admin).delete_message(w.g.text, message);
    }
    auto entries = w.send(req("GET", "/guilds/" + s(w.g.guild) + "/audit-logs", std::nullopt, std::nullopt,
                              {{"action_type", "72"}}))
                       .body["audit_log_entries"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["options"]["count"], "2");
    EXPECT_EQ(entries[0]["options"]["channel_id"], s(w.g.text));
    EXPECT_EQ(entries[0]["target_id"], s(w.g.member));
    EXPECT_EQ(entries[0]["user_id"], s(w.g.admin));
}

// The audit-log route's paging as Discord answers it: the actor filter, 50 entries unless a limit
// of 1 to 100 is asked for, `before` pages newest first, `after` oldest first, and `before`
// overriding `after` when both are given.
TEST(AuditQueries, FilteredByActorAndPagedEitherWay) {
    EmulatedGuild w;
    std::vector<std::string> mine;  // the admin's entries, oldest first
    for (int i = 0; i < 130; ++i) {
        const Snowflake actor = i % 3 == 0 ? w.g.owner : w.g.admin;
        const Snowflake id = w.discord.write_audit_entry(w.g.guild, 24, actor, actor);
        if (actor == w.g.admin) mine.push_back(s(id));
    }
    ASSERT_EQ(mine.size(), 86u);
    auto read = [&](std::map<std::string, std::string> query) {
        return w.send(req("GET", "/guilds/" + s(w.g.guild) + "/audit-logs", std::nullopt, std::nullopt, std::move(query)));
    };
    auto ids = [](const emulator::Answer& r) {
        std::vector<std::string> out;
        for (const auto& e : r.body["audit_log_entries"]) out.push_back(e["id"]);
        return out;
    };
    auto slice = [&](std::size_t from, std::size_t to, bool newest_first) {
        std::vector<std::string> out(mine.begin() + from, mine.begin() + to);
        if (newest_first) std::reverse(out.begin(), out.end());
        return out;
    };

    // Newest first, 50 by default; every entry is the admin's.
    const auto first = read({{"user_id", s(w.g.admin)}});
    EXPECT_EQ(ids(first), slice(36, 86, true));
    for (const auto& e : first.body["audit_log_entries"]) EXPECT_EQ(e["user_id"], s(w.g.admin));
    // `before` the oldest of that page: the rest, newest first.
    EXPECT_EQ(ids(read({{"user_id", s(w.g.admin)}, {"before", mine[36]}, {"limit", "100"}})), slice(0, 36, true));
    // `after` an entry: the ones just after it, oldest first.
    EXPECT_EQ(ids(read({{"user_id", s(w.g.admin)}, {"after", mine[9]}, {"limit", "5"}})), slice(10, 15, false));
    // Both: `after` is ignored.
    EXPECT_EQ(ids(read({{"user_id", s(w.g.admin)}, {"before", mine[20]}, {"after", mine[9]}, {"limit", "100"}})),
              slice(0, 20, true));
    // A limit outside 1 to 100 is refused.
    for (const char* limit : {"0", "101"}) expect_error(read({{"limit", limit}}), 400, 50035);
}
