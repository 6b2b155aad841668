// Discord's rules for what a message may hold and whom it pings: mentions under allowed_mentions,
// components, bulk deletion, DMs, webhooks into forums, and what may answer a dialog.
#include "tests/emulator/emulator_fixture.hpp"

#include <algorithm>
#include <vector>

using namespace emulator_test;
namespace perm = emulator::perm;

namespace {

// Adds to the emulator fixture what the interaction tests share: a message with a button to press,
// and the path on which the resulting interaction is answered.
class MessageRules : public EmulatorFixture {
protected:
    // A message of the bot's carrying one button, for presses.
    Snowflake button_message() {
        json button = {{"type", 2}, {"style", 1}, {"label", "Go"}, {"custom_id", "go"}};
        // The button sits inside an action row (type 1), because a button directly in the message
        // is refused. Its custom_id "go" is what the tests pass to press().
        json body = {{"content", "panel"}, {"components", json::array({{{"type", 1}, {"components", json::array({button})}}})}};
        return id_of(send(req("POST", "/channels/" + s(g.text) + "/messages", body)).body);
    }
    // Takes the id and the token from the interaction itself, so a path serves only the press or
    // the submission it was built from.
    std::string callback_path(const json& interaction) {
        return "/interactions/" + interaction["id"].get<std::string>() + "/" + interaction["token"].get<std::string>() +
               "/callback";
    }
};

// With a key it reads that field of each object, as for a message's mentions; without one the
// entries are the ids themselves, as in mention_roles. The result is sorted as text, so an
// expected list of several ids has to be sorted as text too.
std::vector<std::string> ids_in(const json& list, const char* key = nullptr) {
    std::vector<std::string> out;
    for (const auto& v : list) out.push_back(key ? v[key].get<std::string>() : v.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// ------------------------------------------------------------ mentions

TEST_F(MessageRules, MentionsFollowAllowedMentionsPermissionsAndTheSendersDefaults) {
    // Members may not ping @everyone or roles that are not mentionable.
    discord.set_role_permissions(g.guild, g.guild, perm::everyone_default & ~perm::mention_everyone);
    // Quiet keeps the default and cannot be mentioned by everybody; Loud can. The pair shows
    // whether a sender's permission or the role's own setting let a ping through.
    emulator::RoleSpec quiet_spec("Quiet");
    emulator::RoleSpec loud_spec("Loud");
    loud_spec.mentionable = true;
    Snowflake quiet = discord.create_role(g.guild, quiet_spec), loud = discord.create_role(g.guild, loud_spec);
    Snowflake hook = discord.create_webhook(g.text, g.admin, "relay");
    // Taking the first webhook works because the one created just above is the only one this test
    // makes.
    const std::string hook_path = "/webhooks/" + s(hook) + "/" + discord.webhooks(g.guild)[0]["token"].get<std::string>();
    // Mentions everyone, both roles and one user at once. The text is the same in each case, so
    // the outcome depends only on the sender and on allowed_mentions.
    const std::string content = "@everyone <@&" + s(quiet) + "> <@&" + s(loud) + "> <@" + s(g.owner) + ">";
    Snowflake panel = button_message();

    enum Sender { member, admin, webhook, answer, followup };
    // Sends the body in the manner of the given sender and returns an answer whose body, on
    // success, is the message itself. The checks below can then read the same fields whichever way
    // the message went.
    auto post = [&](Sender who, json body) -> emulator::Answer {
        if (who == member || who == admin)
            return discord.actor(who == member ? g.member : g.admin).request("POST", "/channels/" + s(g.text) + "/messages", body);
        // With wait set, Discord answers a webhook post with the message created; the checks need
        // that message.
        if (who == webhook) return discord.actor(g.member).request("POST", hook_path, body, std::nullopt, {{"wait", "true"}});
        // Each call presses anew, because an answer and a follow-up each need an interaction of
        // their own. The admin presses, who may mention everyone, yet by default only the user is
        // pinged: the interaction's own default applies, not the presser's permission.
        json press = discord.actor(g.admin).press(g.text, panel, "go");
        if (who == answer) {
            auto r = send(req("POST", callback_path(press), json{{"type", 4}, {"data", body}}, {{"with_response", "true"}}));
            // An interaction callback wraps the message in a resource, so it is lifted out here. A
            // refusal keeps its body, which holds the error.
            if (r.status == 200) r.body = r.body["resource"]["message"];
            return r;
        }
        // Type 5 acknowledges the press without giving a message yet. The follow-up then goes
        // through the bot's id and the interaction's token instead of the callback path.
        send(req("POST", callback_path(press), json{{"type", 5}}));
        return send(req("POST", "/webhooks/" + s(bot) + "/" + press["token"].get<std::string>(), body));
    };

    struct Case {
        const char* what;
        Sender who;
        json allowed;  // null: no allowed_mentions
        int status;
        bool everyone;
        // The ids expected in the answer's mention_roles and mentions; both stay empty for the
        // refused cases.
        std::vector<Snowflake> roles, users;
    };
    // The sets of refused cases and narrowed ones differ in one point: a parse type beside a list
    // for the same kind is an error, while an empty parse with a list restricts the pings to that
    // list. Being listed does not replace permission, so a member listing Quiet pings nobody.
    const Case cases[] = {
        {"a member pings users and mentionable roles only", member, nullptr, 200, false, {loud}, {g.owner}},
        {"Mention Everyone reaches every role", admin, nullptr, 200, true, {quiet, loud}, {g.owner}},
        {"a webhook's content is parsed in full", webhook, nullptr, 200, true, {quiet, loud}, {g.owner}},
        {"an interaction answer pings users only by default", answer, nullptr, 200, false, {}, {g.owner}},
        {"so does a follow-up", followup, nullptr, 200, false, {}, {g.owner}},
        {"an answer may allow more", answer, json{{"parse", json::array({"everyone", "roles"})}}, 200, true, {quiet, loud}, {}},
        {"listed roles only", admin, json{{"parse", json::array()}, {"roles", json::array({s(quiet)})}}, 200, false, {quiet}, {}},
        {"a listed role still needs to be mentionable", member, json{{"parse", json::array()}, {"roles", json::array({s(quiet)})}},
         200, false, {}, {}},
        {"parse users beside a users list", member, json{{"parse", json::array({"users"})}, {"users", json::array({s(g.owner)})}},
         400, false, {}, {}},
        {"parse roles beside a roles list", webhook, json{{"parse", json::array({"roles"})}, {"roles", json::array({s(loud)})}},
         400, false, {}, {}},
        {"an unknown parse type", admin, json{{"parse", json::array({"channels"})}}, 400, false, {}, {}},
    };
    for (const auto& c : cases) {
        json body = {{"content", content}};
        // Null leaves the key out of the request, so that the sender's default applies.
        if (!c.allowed.is_null()) body["allowed_mentions"] = c.allowed;
        auto r = post(c.who, body);
        expect_answer(r, c.status, c.status == 400 ? 50035 : 0, c.what);
        // A refused request has no message whose mentions could be compared.
        if (r.status != 200) continue;
        std::vector<std::string> roles, users;
        for (Snowflake id : c.roles) roles.push_back(s(id));
        for (Snowflake id : c.users) users.push_back(s(id));
        // Text order can differ from the order the ids are listed in, and ids_in sorts as text.
        // The users need no sorting, as no case expects more than one.
        std::sort(roles.begin(), roles.end());
        EXPECT_EQ(r.body["mention_everyone"], c.everyone) << c.what;
        EXPECT_EQ(ids_in(r.body["mention_roles"]), roles) << c.what;
        EXPECT_EQ(ids_in(r.body["mentions"], "id"), users) << c.what;
        // What the gateway and history hold is what the answer said.
        json stored = discord.messages(g.text)[0];
        // Index 0 is the newest message of the channel, the one just posted.
        EXPECT_EQ(stored["mention_roles"], r.body["mention_roles"]) << c.what;
    }
}

// ------------------------------------------------------------ components

TEST_F(MessageRules, ComponentsKeepDiscordsLayoutAndIds) {
    auto button = [](std::string custom_id, std::string label = "Press") {
        return json{{"type", 2}, {"style", 1}, {"label", std::move(label)}, {"custom_id", std::move(custom_id)}};
    };
    auto row = [](std::vector<json> items) { return json{{"type", 1}, {"components", items}}; };
    // Builds n rows with per_row buttons each. The ids contain row and position, so rows(1, 6)
    // gives b0_0 to b0_5 and no id repeats. When such a layout is refused, the number of rows or
    // buttons is the reason, not a repeated id.
    auto rows = [&](int n, int per_row) {
        json out = json::array();
        for (int r = 0; r < n; ++r) {
            std::vector<json> items;
            for (int i = 0; i < per_row; ++i) items.push_back(button("b" + std::to_string(r) + "_" + std::to_string(i)));
            out.push_back(row(items));
        }
        return out;
    };
    // A link button carries a url in place of a custom_id.
    json link = {{"type", 2}, {"style", 5}, {"label", "Docs"}, {"url", "https://example.com"}};
    // The target of the edit cases. The bot posts it itself, since Discord lets only the author
    // change a message's components.
    Snowflake editable = id_of(send(req("POST", "/channels/" + s(g.text) + "/messages", json{{"content", "x"}})).body);

    struct Case {
        const char* what;
        bool edit;
        json components;
        int status;
    };
    // Several cases sit right at a limit: five rows pass and six fail, a custom_id of 100
    // characters passes and one of 101 fails. A custom_id must be unique in the whole message, so
    // the same id is refused both across two rows and within one.
    const Case cases[] = {
        {"five rows of five buttons", false, rows(5, 5), 200},
        {"a link button needs no custom_id", false, json::array({row({link})}), 200},
        {"six rows", false, rows(6, 1), 400},
        {"six buttons in a row", false, rows(1, 6), 400},
        {"an empty custom_id", false, json::array({row({button("")})}), 400},
        {"a custom_id of 101 characters", false, json::array({row({button(std::string(101, 'c'))})}), 400},
        {"a custom_id of 100 characters", false, json::array({row({button(std::string(100, 'c'))})}), 200},
        {"a custom_id used twice", false, json::array({row({button("same")}), row({button("same")})}), 400},
        {"a label of 81 characters", false, json::array({row({button("long", std::string(81, 'l'))})}), 400},
        {"a button outside an action row", false, json::array({button("loose")}), 400},
        {"an edit is held to the same rules", true, json::array({row({button("dup"), button("dup")})}), 400},
        {"a valid edit", true, rows(2, 3), 200},
    };
    for (const auto& c : cases) {
        json body = {{"content", "panel"}, {"components", c.components}};
        // Both edits work on the same message. The refused one comes first and must not keep the
        // valid one from going through.
        auto r = c.edit ? send(req("PATCH", "/channels/" + s(g.text) + "/messages/" + s(editable), body))
                        : send(req("POST", "/channels/" + s(g.text) + "/messages", body));
        expect_answer(r, c.status, c.status == 400 ? 50035 : 0, c.what);
    }
}

// ------------------------------------------------------------ embeds

TEST_F(MessageRules, AnEmbedFieldNeedsANameAndAValue) {
    // A single invisible character, which makes the text look blank while it is not empty.
    const std::string zwsp = "\u200b";
    // Null leaves the key out, so a missing value and an empty one can both be built: field("a",
    // nullptr) has no value key, field("a", "") has one with no text.
    auto field = [](json name, json value) {
        json f = {{"inline", false}};
        if (!name.is_null()) f["name"] = std::move(name);
        if (!value.is_null()) f["value"] = std::move(value);
        return f;
    };
    struct Case {
        const char* what;
        json field;
        const char* refused;  // the key refused, or none
    };
    const Case cases[] = {
        {"both texts", field("a", "b"), nullptr},
        {"a zero-width space stands for either", field(zwsp, zwsp), nullptr},
        {"an empty name", field("", "b"), "name"},
        {"an empty value", field("a", ""), "value"},
        {"no value", field("a", nullptr), "value"},
    };
    for (const auto& c : cases) {
        // One embed with one field, so an error about it is reported at embeds.0.fields.0.
        json body = {{"embeds", json::array({{{"title", "t"}, {"fields", json::array({c.field})}}})}};
        auto r = send(req("POST", "/channels/" + s(g.text) + "/messages", body));
        expect_answer(r, c.refused ? 400 : 200, c.refused ? 50035 : 0, c.what);
        if (!c.refused) continue;
        // The errors are keyed by the whole dotted path as one string, for instance
        // embeds.0.fields.0.name, not nested step by step. The body is not const, so a path that
        // is absent reads as null and is caught by the check for an array.
        const json& errors = r.body["errors"][std::string("embeds.0.fields.0.") + c.refused]["_errors"];
        ASSERT_TRUE(errors.is_array()) << c.what << ": " << r.body.dump();
        // The code is the same whether the text is empty or the key is missing.
        EXPECT_EQ(errors[0]["code"], "BASE_TYPE_REQUIRED") << c.what;
    }
}

// Goes through a whole dialog: a press is answered with it, the user submits it, and the
// submission is then answered twice, first in a way that is refused and then in one that is
// accepted.
TEST_F(MessageRules, OnlyAPressMayBeAnsweredWithADialog) {
    Snowflake panel = button_message();
    json modal = {{"custom_id", "ask"}, {"title", "Reason"},
                  {"components", json::array({{{"type", 1}, {"components", json::array({{{"type", 4}, {"custom_id", "why"}, {"label", "Why"}, {"style", 1}}})}}})}};
    json press = discord.actor(g.admin).press(g.text, panel, "go");
    // Type 9 opens the dialog. The step has to succeed before there is anything to submit, hence
    // the ASSERT.
    ASSERT_EQ(send(req("POST", callback_path(press), json{{"type", 9}, {"data", modal}})).status, 204);
    // The submission is an interaction with its own id and token, so it is answered on its own
    // callback path and not on that of the press.
    json submitted = discord.actor(g.admin).submit_modal(id_of(press), {{"why", "because"}});

    struct Case {
        const char* what;
        int type;
        json data;
        int status, code;
    };
    // The order matters: both cases answer the same submission. The refused dialog must not use it
    // up, or the message after it could not be accepted.
    const Case cases[] = {
        {"a dialog answering a dialog", 9, modal, 400, 50035},
        {"a message answering a dialog", 4, json{{"content", "noted"}}, 204, 0},
    };
    for (const auto& c : cases) {
        auto r = send(req("POST", callback_path(submitted), json{{"type", c.type}, {"data", c.data}}));
        expect_answer(r, c.status, c.code, c.what);
    }
}

// ------------------------------------------------------------ bulk deletion

TEST_F(MessageRules, BulkDeletionRefusesRepeatsAndOldMessages) {
    auto member = discord.actor(g.member);
    std::string a = member.send_message(g.text, "a")["id"], b = member.send_message(g.text, "b")["id"];
    // Seeds the message with an age of 14 days and one minute, 1209660 seconds, which is just past
    // the limit of two weeks.
    Snowflake old = discord.seed_message(g.text, g.member, "ancient", 14 * 86400.0 + 60);
    struct Case {
        const char* what;
        json ids;
        int status, code;
    };
    // The cases share three messages and the one that succeeds comes last. A refused request must
    // delete nothing, not even the fresh message named beside the old one; then the last case
    // removes a and b, and one of the three is left.
    const Case cases[] = {
        {"the same id twice", json::array({a, a}), 400, 50035},
        {"the same id twice among others", json::array({a, b, a}), 400, 50035},
        {"a message older than two weeks", json::array({s(old), a}), 400, 50034},
        {"two fresh messages", json::array({a, b}), 204, 0},
    };
    for (const auto& c : cases)
        expect_answer(send(req("POST", "/channels/" + s(g.text) + "/messages/bulk-delete", json{{"messages", c.ids}})), c.status,
                      c.code, c.what);
    EXPECT_EQ(discord.messages(g.text).size(), 1u);  // the old one stays
}

// ------------------------------------------------------------ direct messages

TEST_F(MessageRules, ABotReachesOnlyTheDmsOfUsersItSharesAServerWith) {
    // Three recipients for three grounds of refusal: the stranger never joins the guild, shy joins
    // it but has closed DMs, and the other bot joins it too, so a missing shared server cannot be
    // why it is refused.
    emulator::UserOptions closed;
    closed.dms_closed = true;
    Snowflake stranger = discord.create_user("stranger");
    Snowflake shy = discord.create_user("shy", closed);
    discord.add_member(g.guild, shy);
    Snowflake other_bot = discord.create_bot("Other");
    discord.add_bot(g.guild, other_bot);
    struct Case {
        const char* what;
        Snowflake sender, recipient;
        int status, code;
    };
    // Not sharing a server has a code of its own, 50278, while closed DMs and a bot as recipient
    // both give 50007. The last case has a user as sender, to whom the rule about shared servers
    // does not apply.
    const Case cases[] = {
        {"a member of the bot's server", bot, g.member, 200, 0},
        {"a user sharing no server with the bot", bot, stranger, 403, 50278},
        {"a member whose DMs are closed", bot, shy, 403, 50007},
        {"another bot", bot, other_bot, 403, 50007},
        {"a user writing to a stranger (friends may)", g.member, stranger, 200, 0},
    };
    for (const auto& c : cases) {
        // Opening the channel is expected to work even for recipients who cannot be written to;
        // the next line needs its id. The refusal comes only when the message is sent.
        json dm = discord.request(c.sender, req("POST", "/users/@me/channels", json{{"recipient_id", s(c.recipient)}})).body;
        auto r = discord.request(c.sender, req("POST", "/channels/" + dm["id"].get<std::string>() + "/messages", json{{"content", "hi"}}));
        expect_answer(r, c.status, c.code, c.what);
    }
}

// ------------------------------------------------------------ webhooks into forums

TEST_F(MessageRules, AWebhookPostsIntoAForumThroughAThread) {
    Snowflake forum_hook = discord.create_webhook(g.forum, g.admin, "feed");
    Snowflake text_hook = discord.create_webhook(g.text, g.admin, "relay");
    // Two webhooks exist here, so the token is looked up by the webhook's id and not by its
    // position. The result is empty if the id is not listed.
    auto token = [&](Snowflake hook) {
        for (const auto& w : discord.webhooks(g.guild))
            if (w["id"] == s(hook)) return w["token"].get<std::string>();
        return std::string();
    };
    // A forum post is a thread whose parent is the forum, so its id can serve as thread_id.
    Snowflake post = discord.create_thread(g.forum, "existing post", g.member);
    struct Case {
        const char* what;
        Snowflake hook;
        std::optional<Snowflake> thread_id;
        std::optional<std::string> thread_name;
        int status, code;
    };
    // A forum needs exactly the detail a text channel does without. The two refusals have separate
    // codes: 220001 when a forum gets neither field, 50024 when a text channel gets a thread_name.
    const Case cases[] = {
        {"neither thread_id nor thread_name", forum_hook, std::nullopt, std::nullopt, 400, 220001},
        {"into an existing post", forum_hook, post, std::nullopt, 200, 0},
        {"a new post named by thread_name", forum_hook, std::nullopt, "Raid report", 200, 0},
        {"a thread_name outside a forum", text_hook, std::nullopt, "nope", 400, 50024},
        {"a text channel needs neither", text_hook, std::nullopt, std::nullopt, 200, 0},
    };
    for (const auto& c : cases) {
        json body = {{"content", "news"}};
        // The name travels in the body, whereas thread_id below is a query parameter. An unset one
        // is left out entirely.
        if (c.thread_name) body["thread_name"] = *c.thread_name;
        std::map<std::string, std::string> query{{"wait", "true"}};
        if (c.thread_id) query["thread_id"] = s(*c.thread_id);
        auto r = discord.actor(g.member).request("POST", "/webhooks/" + s(c.hook) + "/" + token(c.hook), body, std::nullopt, query);
        expect_answer(r, c.status, c.code, c.what);
        // Only the case that opens a new post gets here; the thread_name sent to a text channel is
        // refused.
        if (c.status == 200 && c.thread_name) {
            // The message lies in the new thread and not in the forum, so its channel_id leads to
            // the thread. Ids are text in JSON and are turned into a number for the lookup.
            json thread = discord.channel(std::stoull(r.body["channel_id"].get<std::string>()));
            EXPECT_EQ(thread["name"], *c.thread_name) << c.what;
            EXPECT_EQ(thread["parent_id"], s(g.forum)) << c.what;
            EXPECT_EQ(r.body["id"], thread["id"]) << "the starter message shares the post's id";
        }
    }
    // The two successful forum posts went into threads, so the forum channel itself holds no
    // messages.
    EXPECT_TRUE(discord.messages(g.forum).empty());
}

// ------------------------------------------------------------ history

// A channel's history as Discord pages it: 50 messages unless a limit of 1 to 100 is asked for,
// every page newest first; `before` reads downwards from an id, `after` the messages just after
// one.
TEST_F(MessageRules, HistoryPagesDownwardsWithBeforeAndUpwardsWithAfter) {
    std::vector<std::string> posted;  // oldest first
    // Message i is 3600 - i seconds old, so posted[0] is the oldest and posted[129] the newest,
    // one second apart.
    for (int i = 0; i < 130; ++i) posted.push_back(s(discord.seed_message(g.text, g.member, std::to_string(i), 3600 - i)));
    auto read = [&](std::map<std::string, std::string> query) {
        return send(req("GET", "/channels/" + s(g.text) + "/messages", std::nullopt, std::move(query)));
    };
    // Keeps the order of the answer, unlike ids_in, because the order is part of what is tested.
    auto ids = [](const emulator::Answer& r) {
        std::vector<std::string> out;
        for (const auto& m : r.body) out.push_back(m["id"]);
        return out;
    };
    // Takes the messages from `from` up to but not including `to` and turns them newest first, as
    // a page has them. slice(10, 15) is posted[14] down to posted[10].
    auto slice = [&](std::size_t from, std::size_t to) {
        std::vector<std::string> out(posted.begin() + from, posted.begin() + to);
        std::reverse(out.begin(), out.end());
        return out;
    };
    // With no limit given the page has 50 messages, the newest of the 130: posted[129] down to
    // posted[80].
    EXPECT_EQ(ids(read({})), slice(80, 130));
    EXPECT_EQ(ids(read({{"limit", "100"}})), slice(30, 130));
    // The id given is not part of the page. Only the 30 messages older than posted[30] are left,
    // fewer than the limit of 100.
    EXPECT_EQ(ids(read({{"before", posted[30]}, {"limit", "100"}})), slice(0, 30));
    // Returns the five messages that follow posted[9], not the five newest in the channel, and
    // still lists them newest first.
    EXPECT_EQ(ids(read({{"after", posted[9]}, {"limit", "5"}})), slice(10, 15));
    // Both values lie just outside the range. They are refused instead of being moved to the
    // nearest allowed limit.
    for (const char* limit : {"0", "101"}) expect_answer(read({{"limit", limit}}), 400, 50035, limit);
}

// ------------------------------------------------------------ nonces

// A create that enforces its nonce is answered, within a few minutes, with the message the same
// author made with that nonce in the same channel: nothing new is stored or announced. Another
// author, another channel, a nonce not enforced, or the window passed make a new message. The
// nonce is in the answer and in MESSAGE_CREATE, and a nonce longer than 25 characters is refused.
TEST_F(MessageRules, AnEnforcedNonceAnswersWithTheAuthorsEarlierMessage) {
    // Who sends the second message; the first one comes from the bot in each case.
    enum class Second { bot, admin };
    struct Case {
        const char* what;
        // A json value, so that a nonce may be text or a number and must come back as the same
        // type.
        json nonce;
        Second by;
        bool same_channel;
        bool enforced;
        double later;  // seconds after the first
        bool same_message;
    };
    // The cases share one guild and one clock, and some start only seconds after the last, so each
    // uses a nonce of its own; otherwise a case could be answered with the message of an earlier
    // one. The delays of 299 and 400 seconds lie on either side of the window's end.
    const Case cases[] = {
        {"the same author, channel and nonce", "report-1", Second::bot, true, true, 10, true},
        {"an integer nonce", 123456789, Second::bot, true, true, 299, true},
        {"another author", "report-2", Second::admin, true, true, 10, false},
        {"another channel", "report-3", Second::bot, false, true, 10, false},
        {"not enforced", "report-4", Second::bot, true, false, 10, false},
        {"past the window", "report-5", Second::bot, true, true, 400, false},
    };
    listen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const json body = {{"content", "attack"}, {"nonce", c.nonce}, {"enforce_nonce", true}};
        const auto first = send(req("POST", "/channels/" + s(g.text) + "/messages", body));
        ASSERT_EQ(first.status, 200) << first.body.dump();
        EXPECT_EQ(first.body["nonce"], c.nonce);
        // Moves the loop's time on by the delay and also delivers the first message's event, so
        // that event is already in the count taken below.
        loop.run_for(std::chrono::duration<double>(c.later));
        json again = body;
        // The first message is always sent with enforcement, so only the second request decides
        // whether its nonce is enforced.
        again["enforce_nonce"] = c.enforced;
        const std::string path = "/channels/" + s(c.same_channel ? g.text : g.announcement) + "/messages";
        // Counts both channels together, because the second message may go to either of them.
        const std::size_t stored = discord.messages(g.text).size() + discord.messages(g.announcement).size();
        const std::size_t announced = rec.named("MESSAGE_CREATE").size();
        const auto second = c.by == Second::bot ? send(req("POST", path, again))
                                                : discord.actor(g.admin).request("POST", path, again);
        ASSERT_EQ(second.status, 200) << second.body.dump();
        // The second MESSAGE_CREATE, if there is one, is recorded only once the loop has run.
        loop.run_until_idle();
        EXPECT_EQ(second.body["id"] == first.body["id"], c.same_message);
        EXPECT_EQ(second.body["nonce"], c.nonce);
        // A repeat that is answered with the earlier message must add nothing, neither in storage
        // nor on the gateway. In the other cases each count rises by exactly one.
        const std::size_t more = c.same_message ? 0 : 1;
        EXPECT_EQ(discord.messages(g.text).size() + discord.messages(g.announcement).size(), stored + more);
        EXPECT_EQ(rec.named("MESSAGE_CREATE").size(), announced + more);
    }
    const auto stored = send(req("GET", "/channels/" + s(g.text) + "/messages"));
    // Index 0 is the newest message in the text channel, the second one of the last case. It was
    // created with a nonce, and its answer still showed it.
    EXPECT_FALSE(stored.body.at(0).contains("nonce")) << "a message read later carries no nonce";
    // One character above the limit of 25.
    const json too_long = {{"content", "attack"}, {"nonce", std::string(26, 'n')}, {"enforce_nonce", true}};
    expect_answer(send(req("POST", "/channels/" + s(g.text) + "/messages", too_long)), 400, 50035, "26 characters");
}
