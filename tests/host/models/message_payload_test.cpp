// Message payloads read in one pass: every field of MESSAGE_CREATE into the model, a payload that
// cannot be read dropped whole (neither the message nor any account it names changes), and the
// partial payload of an edit applied over what the message holds.
#include "tests/host/fakes.hpp"

#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/models/payload.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

// Named, not anonymous: the host tests build as one unit.
namespace message_payload_test {

using namespace host;

constexpr Snowflake kBot = 900;
constexpr Snowflake kGuild = 100;
constexpr Snowflake kText = 11;
constexpr Snowflake kVoice = 12;
constexpr Snowflake kRole = 201;
constexpr Snowflake kAlice = 901;  // a cached member
constexpr Snowflake kBob = 902;    // a cached member
constexpr Snowflake kCarol = 903;  // a member the cache does not hold
constexpr Snowflake kDave = 904;   // an account that is no member

json user_json(Snowflake id, const std::string& name) {
    return {{"id", std::to_string(id)}, {"username", name}, {"global_name", nullptr}, {"discriminator", "0"}, {"avatar", nullptr}};
}

json guild_json() {
    json everyone = {{"id", std::to_string(kGuild)}, {"name", "@everyone"}, {"position", 0}, {"permissions", "1024"}};
    json mods = {{"id", std::to_string(kRole)}, {"name", "mods"}, {"position", 1}, {"permissions", "0"}};
    auto member = [](Snowflake id, const std::string& name) {
        return json{{"user", user_json(id, name)}, {"roles", json::array()}, {"joined_at", "2025-01-01T00:00:00+00:00"}};
    };
    return {{"id", std::to_string(kGuild)},
            {"name", "Guild"},
            {"owner_id", std::to_string(kBot)},
            {"roles", json::array({everyone, mods})},
            {"channels", json::array({{{"id", std::to_string(kText)}, {"type", 0}, {"name", "chat"}},
                                      {{"id", std::to_string(kVoice)}, {"type", 2}, {"name", "voice"}}})},
            {"members", json::array({member(kBot, "warden"), member(kAlice, "alice"), member(kBob, "bob")})}};
}

struct MessagePayload : ::testing::Test {
    EventLoop loop{EventLoop::Mode::virtual_time};
    host_test::FakeRest rest;
    host_test::FakeGateway gateway;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    Bot bot{loop, rest, gateway, BotOptions{.loggers = {{kHostLogger, std::make_shared<spdlog::logger>(kHostLogger, sink)}}}};
    std::vector<MessagePtr> seen;

    void SetUp() override {
        bot.connect();
        gateway.emit("READY", {{"user", user_json(kBot, "warden")}, {"guilds", json::array({{{"id", std::to_string(kGuild)}}})}});
        gateway.emit("GUILD_CREATE", guild_json());
        bot.add_listener<MessagePtr>("message", [this](MessagePtr m) -> Async<void> {
            seen.push_back(std::move(m));
            co_return;
        });
        loop.run_until_idle();
    }
    bool logged(const std::string& line) const {
        for (const auto& l : sink->last_formatted())
            if (l.find(line) != std::string::npos) return true;
        return false;
    }
};

// A chat message with everything a message can carry, as Discord sends it.
TEST_F(MessagePayload, EveryFieldIsReadInOnePass) {
    gateway.emit_text("MESSAGE_CREATE", R"({
        "type": 19, "id": "5000", "channel_id": "11", "guild_id": "100", "content": "look <#12>",
        "author": {"id": "901", "username": "alice", "global_name": "Alice", "discriminator": "0", "avatar": "abc"},
        "member": {"roles": [], "joined_at": "2025-01-01T00:00:00+00:00"},
        "mentions": [
            {"id": "902", "username": "bob", "discriminator": "0", "avatar": null, "member": {"roles": []}},
            {"id": "903", "username": "carol", "discriminator": "0", "avatar": null,
             "member": {"roles": ["201"], "nick": "Caz", "joined_at": "2025-02-01T00:00:00+00:00"}},
            {"id": "904", "username": "dave", "discriminator": "0", "avatar": null, "bot": true}],
        "mention_roles": ["201", "777"], "mention_everyone": true, "tts": true, "pinned": false, "flags": 4,
        "edited_timestamp": "2025-03-01T10:00:00.000000+00:00", "timestamp": "2025-03-01T09:00:00.000000+00:00",
        "attachments": [{"id": "6000", "filename": "a.png", "url": "https://cdn/a.png", "proxy_url": "https://media/a.png",
                         "size": 1024, "content_type": "image/png"}],
        "embeds": [{"type": "rich", "title": "T", "description": "D", "color": 16711680,
                    "timestamp": "2025-03-01T09:00:00+00:00", "footer": {"text": "F", "icon_url": "https://i"},
                    "fields": [{"name": "n", "value": "v", "inline": true}], "image": {"url": "https://img"}}],
        "message_reference": {"type": 0, "message_id": "4000", "channel_id": "11", "guild_id": "100"},
        "components": [], "referenced_message": null})");
    loop.run_until_idle();
    ASSERT_EQ(seen.size(), 1u);
    const Message& m = *seen[0];
    EXPECT_EQ(m.id, 5000u);
    EXPECT_EQ(m.type, 19);
    EXPECT_EQ(m.channel_id, kText);
    EXPECT_EQ(m.guild_id, std::optional<Snowflake>(kGuild));
    EXPECT_EQ(m.content, "look <#12>");
    // The cached member, whose account the payload brought up to date.
    auto guild = bot.get_guild(kGuild);
    EXPECT_EQ(m.author, guild->get_member(kAlice));
    EXPECT_EQ(m.author->display_name(), "Alice");
    EXPECT_TRUE(m.author->display_avatar().url().ends_with("/avatars/901/abc.png"));
    ASSERT_EQ(m.mentions.size(), 3u);
    EXPECT_EQ(m.mentions[0], guild->get_member(kBob));
    auto carol = std::dynamic_pointer_cast<Member>(m.mentions[1]);
    ASSERT_TRUE(carol);
    EXPECT_EQ(carol->display_name(), "Caz");
    EXPECT_EQ(carol->role_ids, (std::vector<Snowflake>{kRole}));
    EXPECT_EQ(carol->user(), bot.state().get_user(kCarol));
    EXPECT_EQ(guild->get_member(kCarol), nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<User>(m.mentions[2]));
    EXPECT_TRUE(m.mentions[2]->is_bot());
    ASSERT_EQ(m.role_mentions.size(), 1u);
    EXPECT_EQ(m.role_mentions[0]->id, kRole);
    EXPECT_TRUE(m.mention_everyone);
    EXPECT_TRUE(m.tts);
    EXPECT_EQ(m.flags, 4);
    EXPECT_EQ(format_iso8601(*m.edited_at), "2025-03-01T10:00:00+00:00");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].id, 6000u);
    EXPECT_EQ(m.attachments[0].url, "https://cdn/a.png");
    EXPECT_EQ(m.attachments[0].size, 1024u);
    EXPECT_EQ(m.attachments[0].content_type, std::optional<std::string>("image/png"));
    Embed embed("T", "D", Color(16711680), parse_iso8601("2025-03-01T09:00:00+00:00"));
    embed.set_footer("F", "https://i");
    embed.add_field("n", "v", true);
    embed.set_image("https://img");
    EXPECT_EQ(m.embeds, std::vector<Embed>{embed});
    ASSERT_TRUE(m.reference);
    EXPECT_EQ(m.reference->message_id, std::optional<Snowflake>(4000));
    EXPECT_FALSE(m.components);
    EXPECT_EQ(m.channel_mentions().size(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<TextChannel>(guild->get_channel(kText))->last_message_id,
              std::optional<Snowflake>(5000));
}

// Each payload renames the cached author and names a new account first; the field that cannot
// be read comes after. Nothing changes and no listener hears of the message.
TEST_F(MessagePayload, APayloadThatCannotBeReadIsDroppedWhole) {
    const std::string head =
        R"({"id":"5001","channel_id":"11","guild_id":"100","content":"hi",)"
        R"("author":{"id":"901","username":"renamed","discriminator":"0"},)";
    const std::string dave = R"({"id":"904","username":"dave","discriminator":"0"})";
    struct Case {
        std::string tail;
        const char* logged;
    };
    const Case cases[] = {
        {R"("mentions":[)" + dave + R"(],"flags":1e300})", R"("flags" holds 1e+300)"},
        {R"("mentions":[)" + dave + R"(],"type":2.5})", R"("type" holds 2.5)"},
        {R"("mentions":[)" + dave + R"(],"mention_roles":["mods"]})", "field 'mention_roles': not a snowflake"},
        {R"("mentions":[)" + dave + R"(],"attachments":[{"id":"1","size":-1}]})", R"("size" holds -1)"},
        {R"("mentions":[)" + dave + R"(],"attachments":["a.png"]})", "field 'attachments': not an object"},
        {R"("mentions":[)" + dave + R"(],"embeds":[{"color":4294967296}]})", R"("color" holds 4294967296)"},
        {R"("mentions":[)" + dave + R"(],"embeds":[{"fields":[7]}]})", "field 'fields': not an object"},
        {R"("mentions":[)" + dave + R"(],"edited_timestamp":"2263-01-01T00:00:00+00:00"})",
         "field 'edited_timestamp': not a time stamp"},
        {R"("mentions":[)" + dave + R"(],"webhook_id":"x"})", "field 'webhook_id': not a snowflake"},
        {R"("mentions":[)" + dave +
             R"(,{"id":"903","username":"carol","member":{"joined_at":"2300-01-01T00:00:00+00:00"}}]})",
         "field 'joined_at': not a time stamp"},
        {R"("mentions":[)" + dave + R"(,{"username":"nobody"}]})", "field 'id': missing"},
        {R"("mentions":[)" + dave + R"(,"dave"]})", "field 'mentions': not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        gateway.emit_text("MESSAGE_CREATE", head + c.tail);
        loop.run_until_idle();
        EXPECT_TRUE(logged(std::string("Failed to handle gateway event MESSAGE_CREATE: malformed payload: ") + c.logged));
    }
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(bot.get_guild(kGuild)->get_member(kAlice)->user()->name, "alice");
    EXPECT_EQ(bot.state().get_user(kDave), nullptr);
    EXPECT_EQ(bot.state().get_user(kCarol), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<TextChannel>(bot.get_guild(kGuild)->get_channel(kText))->last_message_id,
              std::nullopt);

    // The next message reads well.
    gateway.emit_text("MESSAGE_CREATE", head + R"("mentions":[)" + dave + R"(],"flags":0})");
    loop.run_until_idle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(bot.get_guild(kGuild)->get_member(kAlice)->user()->name, "renamed");
    EXPECT_TRUE(bot.state().get_user(kDave));
}

// An edit's answer carries what Discord sends back; what it leaves out stays as it was.
TEST_F(MessagePayload, AnEditAppliesThePartialPayloadOverTheMessage) {
    gateway.emit_text("MESSAGE_CREATE", R"({"id":"5002","channel_id":"11","guild_id":"100","content":"first",)"
                                        R"("author":{"id":"901","username":"alice"},"mentions":[{"id":"902","username":"bob"}],)"
                                        R"("message_reference":{"message_id":"4000"}})");
    loop.run_until_idle();
    ASSERT_EQ(seen.size(), 1u);
    MessagePtr m = seen[0];
    rest.script("PATCH /channels/11/messages/5002", 200,
                json{{"id", "5002"}, {"content", "second"}, {"edited_timestamp", "2025-03-01T10:00:00+00:00"}});
    rest.script("PATCH /channels/11/messages/5002", 200, json{{"id", "5002"}, {"content", "third"}, {"flags", 1.5}});
    MessageEdit edit;
    edit.content = std::optional<std::string>("second");
    loop.run_task(m->edit(edit));
    EXPECT_EQ(m->content, "second");
    EXPECT_TRUE(m->edited_at);
    EXPECT_EQ(m->author, bot.get_guild(kGuild)->get_member(kAlice));
    EXPECT_EQ(m->mentions.size(), 1u);
    EXPECT_TRUE(m->reference);
    EXPECT_EQ(m->guild_id, std::optional<Snowflake>(kGuild));

    // An answer that cannot be read leaves the message as it was and fails the edit.
    EXPECT_THROW(loop.run_task(m->edit(edit)), MalformedPayload);
    EXPECT_EQ(m->content, "second");
}

}  // namespace message_payload_test
