/*
 * Drives a Bot through a fake gateway and a fake REST side and checks what it caches, dispatches
 * and logs. A payload goes in through the gateway, updates the cache and then reaches the
 * listeners, so most tests emit events, run the loop until it is idle and only then look. The loop
 * runs in virtual time, which lets waits of seconds or hours pass at once. Bad payloads and
 * failing listeners are checked through the captured log, followed by events that must still work.
 * The later tests cover session start, shards, waiting for events, periodic tasks, extensions and
 * permissions.
 */
#include "tests/host/fakes.hpp"

#include "host/bot.hpp"
#include "host/errors.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/spawn.hpp"
#include "host/tasks.hpp"
#include "host/text.hpp"
#include "host/worker_thread.hpp"
#include "host/transport/gateway_decoder.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>

using namespace std::chrono_literals;

using namespace host;
using host_test::FakeGateway;
using host_test::FakeRest;

namespace {

// Some payloads below are raw text with these ids written out, such as "100", "901" and "902", so
// a changed constant has to be changed there too. The guild's id is also the id of its @everyone
// role.
constexpr Snowflake kGuild = 100;
constexpr Snowflake kBot = 900;
constexpr Snowflake kOwner = 901;
constexpr Snowflake kAdmin = 902;
constexpr Snowflake kMember = 903;

json user_json(Snowflake id, const std::string& name, bool bot = false) {
    return {{"id", std::to_string(id)}, {"username", name}, {"discriminator", "0"}, {"avatar", nullptr}, {"bot", bot}};
}

// Permissions travel as a decimal string, because a 64-bit set does not fit every JSON reader's
// numbers; the position stays a plain number.
json role_json(Snowflake id, const std::string& name, int position, std::uint64_t perms) {
    return {{"id", std::to_string(id)}, {"name", name}, {"color", 0}, {"hoist", false}, {"position", position},
            {"permissions", std::to_string(perms)}, {"managed", false}, {"mentionable", false}};
}

// The roles list names only the roles given to the member. @everyone is left out, as Discord does,
// and the cache has to add it.
json member_json(Snowflake id, const std::string& name, std::vector<Snowflake> roles, bool bot = false) {
    json r = json::array();
    for (auto x : roles) r.push_back(std::to_string(x));
    return {{"user", user_json(id, name, bot)}, {"nick", nullptr}, {"roles", r}, {"joined_at", "2025-01-01T00:00:00+00:00"}};
}

// The guild most tests start from: a category, a text channel under it, a voice channel and a
// forum. @everyone may view and send (1024 | 2048), Admin is administrator (8) and Bot may manage
// roles (bit 28). The text channel denies sending (2048) to @everyone. Admin is listed before Bot
// although its position is higher, so the cache must sort the roles itself.
json guild_create() {
    json channels = json::array();
    channels.push_back({{"id", "10"}, {"type", 4}, {"name", "General"}, {"position", 0}, {"permission_overwrites", json::array()}});
    channels.push_back({{"id", "11"}, {"type", 0}, {"name", "chat"}, {"position", 1}, {"parent_id", "10"}, {"topic", "hi"},
                        {"permission_overwrites",
                         json::array({{{"id", std::to_string(kGuild)}, {"type", 0}, {"allow", "0"}, {"deny", "2048"}}})}});
    channels.push_back({{"id", "12"}, {"type", 2}, {"name", "voice"}, {"position", 0}, {"bitrate", 64000}, {"user_limit", 5}});
    channels.push_back({{"id", "13"}, {"type", 15}, {"name", "forum"}, {"position", 2},
                        {"available_tags", json::array({{{"id", "1"}, {"name", "bug"}, {"emoji_name", "🐛"}}})}});
    return {{"id", std::to_string(kGuild)},
            {"name", "Test Guild"},
            {"owner_id", std::to_string(kOwner)},
            {"icon", nullptr},
            {"roles", json::array({role_json(kGuild, "@everyone", 0, 1024 | 2048),
                                   role_json(201, "Admin", 2, 8), role_json(200, "Bot", 1, 1ull << 28)})},
            {"channels", channels},
            {"members", json::array({member_json(kBot, "warden", {200}, true), member_json(kOwner, "owner", {}),
                                     member_json(kAdmin, "admin", {201})})}};
}

// The host's records, kept for the test to read.
struct CapturedLog {
    // The sink keeps the last 64 records and drops older ones. A search covers everything still
    // held, so a match may come from an earlier step of the same test.
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(kHostLogger, sink);
    bool contains(const std::string& text) const {
        for (const auto& line : sink->last_formatted())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

// The bot is declared last because it is built on the loop, the fakes and the log, and so it is
// also destroyed before them.
struct BotTest : ::testing::Test {
    EventLoop loop{EventLoop::Mode::virtual_time};
    FakeRest rest;
    FakeGateway gateway;
    CapturedLog log;
    Bot bot{loop, rest, gateway, BotOptions{.loggers = {{kHostLogger, log.logger}}}};

    // Brings the bot to ready: READY names the guild as unavailable and GUILD_CREATE then fills it
    // in. Running the loop to idle is needed before a test reads the cache or adds to it, since
    // emitted events are handled on later turns of the loop.
    void start() {
        bot.connect();
        gateway.emit("READY", {{"user", user_json(kBot, "warden", true)},
                               {"guilds", json::array({{{"id", std::to_string(kGuild)}, {"unavailable", true}}})}});
        gateway.emit("GUILD_CREATE", guild_create());
        loop.run_until_idle();
    }
};

// A cog that notes what its listeners receive. Its constructor ties member functions to event
// names; they take effect when the cog is added to a bot and end when it is removed.
class Recorder : public Cog {
public:
    Recorder() : Cog("Recorder") {
        listen("guild_channel_delete", &Recorder::on_channel_delete);
        listen("message", &Recorder::on_message);
    }
    std::vector<std::string> deleted;
    std::vector<std::string> messages;

    Async<void> on_channel_delete(ChannelPtr channel) {
        deleted.push_back(channel->name);
        co_return;
    }
    Async<void> on_message(MessagePtr message) {
        // Noted before the throw below, so a failing call shows up in the list as well.
        messages.push_back(message->content);
        if (message->content == "boom") throw std::runtime_error("listener failed");
        co_return;
    }
};

}  // namespace

TEST_F(BotTest, GuildCreateBuildsTheCache) {
    start();
    ASSERT_TRUE(bot.is_ready());
    ASSERT_EQ(bot.user()->id, kBot);
    auto guild = bot.get_guild(kGuild);
    ASSERT_TRUE(guild);
    auto roles = guild->roles();
    // Sorted by position, lowest first: @everyone at 0, Bot at 1, Admin at 2, unlike the order in
    // the payload.
    ASSERT_EQ(roles.size(), 3u);
    EXPECT_TRUE(roles[0]->is_default());
    EXPECT_EQ(roles[1]->name, "Bot");
    EXPECT_EQ(roles[2]->name, "Admin");
    EXPECT_TRUE(*roles[2] > *roles[1]);

    auto me = guild->me();
    ASSERT_TRUE(me);
    EXPECT_EQ(me->top_role()->name, "Bot");
    // The payload gives the bot one role, 200; the second is @everyone, which each member has.
    EXPECT_EQ(me->roles().size(), 2u);
    EXPECT_TRUE(me->guild_permissions().manage_roles());
    EXPECT_TRUE(guild->get_member(kAdmin)->guild_permissions().ban_members());  // administrator
    // The owner has no role besides @everyone and still holds every permission, because ownership
    // alone grants them.
    EXPECT_EQ(guild->get_member(kOwner)->guild_permissions(), Permissions::all());

    EXPECT_TRUE(std::dynamic_pointer_cast<CategoryChannel>(guild->get_channel(10)));
    auto chat = std::dynamic_pointer_cast<TextChannel>(guild->get_channel(11));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->topic, "hi");
    EXPECT_EQ(chat->category()->name, "General");
    EXPECT_TRUE(std::dynamic_pointer_cast<VoiceChannel>(guild->get_channel(12)));
    auto forum = std::dynamic_pointer_cast<ForumChannel>(guild->get_channel(13));
    ASSERT_TRUE(forum);
    EXPECT_EQ(forum->available_tags.at(0).emoji_text(), "🐛");
    EXPECT_EQ(guild->channels().size(), 4u);
    EXPECT_EQ(guild->get_channel(999), nullptr);
    // The @everyone overwrite denies sending in #chat; the administrator keeps everything.
    EXPECT_TRUE(chat->permissions_for(*guild->get_member(kOwner)).send_messages());
    // @everyone may send in the guild, but the channel's overwrite takes that away from the bot,
    // whose own role does not give it back.
    EXPECT_FALSE(chat->permissions_for(*me).send_messages());
    EXPECT_FALSE(chat->permissions_for(*me).embed_links());
    EXPECT_TRUE(chat->permissions_for(*guild->get_member(kAdmin)).send_messages());

    // A cached author is a Member; a webhook post's author is a plain User.
    std::vector<MessagePtr> seen;
    bot.add_listener<MessagePtr>("message", [&seen](MessagePtr m) -> Async<void> {
        seen.push_back(m);
        co_return;
    });
    gateway.emit("MESSAGE_CREATE", {{"id", "5000000"}, {"channel_id", "11"}, {"guild_id", std::to_string(kGuild)},
                                    {"author", user_json(kAdmin, "admin")}, {"content", "hello <#12> <#12> <#77>"},
                                    {"member", {{"roles", json::array()}}}});
    gateway.emit("MESSAGE_CREATE", {{"id", "5000001"}, {"channel_id", "11"}, {"guild_id", std::to_string(kGuild)},
                                    {"webhook_id", "77"}, {"author", user_json(77, "hook", true)}, {"content", "x"}});
    loop.run_until_idle();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(std::dynamic_pointer_cast<Member>(seen[0]->author));
    // The text mentions channel 12 twice and channel 77 once. The repeat counts once and 77 is not
    // in the cache, so one channel is left.
    EXPECT_EQ(seen[0]->channel_mentions().size(), 1u);
    EXPECT_FALSE(std::dynamic_pointer_cast<Member>(seen[1]->author));
    EXPECT_EQ(seen[1]->webhook_id, 77u);
}

TEST_F(BotTest, ChannelDeleteReachesListenerAndErrorsDoNotStopDispatch) {
    start();
    auto cog = std::make_shared<Recorder>();
    loop.run_task(bot.add_cog(cog));

    // Renamed by an update first: the listener sees the last state.
    gateway.emit("CHANNEL_UPDATE", {{"id", "11"}, {"type", 0}, {"guild_id", std::to_string(kGuild)}, {"name", "renamed"}});
    gateway.emit("CHANNEL_DELETE", {{"id", "11"}, {"type", 0}, {"guild_id", std::to_string(kGuild)}, {"name", "renamed"}});
    gateway.emit("MESSAGE_CREATE", {{"id", "1"}, {"channel_id", "12"}, {"guild_id", std::to_string(kGuild)},
                                    {"author", user_json(kAdmin, "admin")}, {"content", "boom"}});
    gateway.emit("MESSAGE_CREATE", {{"id", "2"}, {"channel_id", "12"}, {"guild_id", std::to_string(kGuild)},
                                    {"author", user_json(kAdmin, "admin")}, {"content", "after"}});
    // All four events are queued before the loop runs, so the failing message is followed by one
    // that is already waiting, and "after" must still be delivered.
    loop.run_until_idle();
    EXPECT_EQ(cog->deleted, (std::vector<std::string>{"renamed"}));
    // The listener was handed the channel itself, so it can still read the name although the cache
    // no longer holds the channel.
    EXPECT_EQ(bot.get_guild(kGuild)->get_channel(11), nullptr);
    EXPECT_EQ(cog->messages, (std::vector<std::string>{"boom", "after"}));
    EXPECT_TRUE(log.contains("Ignoring exception in on_message: listener failed"));

    // Removing the cog ends its listeners.
    loop.run_task(bot.remove_cog("Recorder"));
    // Channel 12 is still cached, so this event would reach the listener if the removal had left
    // it in place. The count staying at 1 shows that it did not.
    gateway.emit("CHANNEL_DELETE", {{"id", "12"}, {"type", 2}, {"guild_id", std::to_string(kGuild)}, {"name", "voice"}});
    loop.run_until_idle();
    EXPECT_EQ(cog->deleted.size(), 1u);
}

TEST_F(BotTest, ListenersOfOneEventRunInOrderAndAFailingOneStopsNoOther) {
    start();
    std::vector<std::string> calls;
    bot.add_listener<ChannelPtr>("guild_channel_create", [&calls](ChannelPtr ch) -> Async<void> {
        calls.push_back("first " + ch->name);
        throw std::runtime_error("first failed");
        // Never reached, but the keyword makes the lambda a coroutine; without it this would be a
        // plain function with no return value. The same line ends the other listeners that only
        // throw.
        co_return;
    });
    bot.add_listener<ChannelPtr>("guild_channel_create", [&calls](ChannelPtr ch) -> Async<void> {
        calls.push_back("second " + ch->name);
        co_return;
    });
    for (const char* id : {"14", "15"})
        gateway.emit("CHANNEL_CREATE", {{"id", id}, {"type", 0}, {"guild_id", std::to_string(kGuild)}, {"name", id}});
    loop.run_until_idle();
    // Both listeners finish with channel 14 before either sees channel 15, and the first one's
    // error holds back neither the second listener nor the next event.
    EXPECT_EQ(calls, (std::vector<std::string>{"first 14", "second 14", "first 15", "second 15"}));
    EXPECT_TRUE(log.contains("Ignoring exception in on_guild_channel_create: first failed"));
}

// Over the wire the decoder's parse is what the bot reads, and the listeners start as soon as the
// cache is up to date, before the delivery returns; a delivery as text starts them on a later
// turn of the loop.
TEST_F(BotTest, AParsedDispatchUpdatesTheCacheAndStartsItsListenersAtOnce) {
    start();
    std::vector<std::string> calls;
    bot.add_listener<ChannelPtr>("guild_channel_create", [&](ChannelPtr ch) -> Async<void> {
        // The lookup happens at the listener's first step, so it tells whether the cache was
        // updated before the listener started.
        calls.push_back(ch->name + (bot.get_channel(ch->id) ? " cached" : " missing"));
        co_await loop.clock().sleep(1s);
        calls.push_back(ch->name + " done");
    });
    transport::GatewayDecoder decoder(false, 1 << 20);
    for (const char* id : {"14", "15"}) {
        const json message = {{"t", "CHANNEL_CREATE"}, {"s", 5}, {"op", 0},
                              {"d", {{"id", id}, {"type", 0}, {"guild_id", std::to_string(kGuild)}, {"name", id}}}};
        auto parsed = decoder.feed(message.dump(), false);
        ASSERT_TRUE(parsed);
        bot.receive_parsed(ParsedEvent{parsed->t, parsed->d});
    }
    // The loop has not run since the deliveries, so both listeners must have got as far as their
    // sleep inside receive_parsed. The second did not wait for the first to finish either.
    EXPECT_EQ(calls, (std::vector<std::string>{"14 cached", "15 cached"}));
    loop.run_for(2s);
    EXPECT_EQ(calls, (std::vector<std::string>{"14 cached", "15 cached", "14 done", "15 done"}));

    gateway.emit("CHANNEL_CREATE", {{"id", "16"}, {"type", 0}, {"guild_id", std::to_string(kGuild)}, {"name", "16"}});
    // The count is still 4 right after a delivery as text; only the run below lets the listener
    // start. It then stops at its sleep, since running to idle does not move the clock past it.
    EXPECT_EQ(calls.size(), 4u);
    loop.run_until_idle();
    EXPECT_EQ(calls.back(), "16 cached");

    // A payload that is no object changes nothing and is logged.
    auto list = decoder.feed(R"({"t":"CHANNEL_CREATE","s":6,"op":0,"d":[1]})", false);
    ASSERT_TRUE(list);
    bot.receive_parsed(ParsedEvent{list->t, list->d});
    EXPECT_TRUE(log.contains("Failed to handle gateway event CHANNEL_CREATE: malformed payload: not an object"));
}

namespace {
// A listener that is still waiting when its cog goes.
class SlowRecorder : public Cog {
public:
    SlowRecorder(Clock& clock, std::vector<std::string>& done) : Cog("SlowRecorder"), clock_(clock), done_(done) {
        listen("guild_channel_delete", &SlowRecorder::on_channel_delete);
    }
    // The coroutine reads clock_ and done_ through the cog, the latter after the wait, so the cog
    // must outlive every call still under way.
    Async<void> on_channel_delete(ChannelPtr channel) {
        co_await clock_.sleep(5s);
        done_.push_back(channel->name);
    }

private:
    Clock& clock_;
    std::vector<std::string>& done_;
};
}  // namespace

TEST_F(BotTest, ACogRemovedWhileItsListenerWaitsLivesUntilTheCallEnds) {
    start();
    std::vector<std::string> done;
    auto cog = std::make_shared<SlowRecorder>(loop.clock(), done);
    // A weak pointer watches the cog without keeping it alive. The only strong one is moved into
    // the bot on the next line, so what holds the cog from then on is the bot and its running
    // calls.
    std::weak_ptr<Cog> watch = cog;
    loop.run_task(bot.add_cog(std::move(cog)));
    gateway.emit("CHANNEL_DELETE", {{"id", "11"}, {"type", 0}, {"guild_id", std::to_string(kGuild)}, {"name", "chat"}});
    loop.run_until_idle();

    loop.run_task(bot.remove_cog("SlowRecorder"));
    // The bot has let go of the cog, but the listener is still in its 5 second sleep and keeps it
    // alive.
    EXPECT_FALSE(watch.expired());
    gateway.emit("CHANNEL_DELETE", {{"id", "12"}, {"type", 2}, {"guild_id", std::to_string(kGuild)}, {"name", "voice"}});
    loop.run_for(10s);
    // The 10 seconds let the waiting call end, so "chat" arrives even after the removal. "voice"
    // is missing because its event came when the cog was already out.
    EXPECT_EQ(done, (std::vector<std::string>{"chat"}));
    EXPECT_TRUE(watch.expired());
}

// Overwrites in every form Discord sends them, and a channel whose kind changes under its id.
TEST_F(BotTest, ChannelPayloadsFillTheCacheInOnePass) {
    start();
    // The first overwrite has no deny, the second gives its type as a word and a null deny, and
    // the third leaves nothing out. The fields also come in different orders, so the reader may
    // not count on the id being first.
    gateway.emit_text("CHANNEL_CREATE",
                      R"({"id":"14","type":0,"guild_id":"100","name":"new","permission_overwrites":[)"
                      R"({"id":"100","type":0,"allow":"1024"},)"
                      R"({"type":"member","id":"902","deny":null,"allow":"2048"},)"
                      R"({"id":"901","type":1,"allow":"0","deny":"8192"}]})");
    loop.run_until_idle();
    auto guild = bot.get_guild(kGuild);
    auto created = guild->get_channel(14);
    ASSERT_TRUE(created);
    // A missing or null half reads as no permissions, and the word "member" means the same as the
    // number 1.
    const Overwrites expected = {
        {OverwriteTarget(kGuild, OverwriteType::role), PermissionOverwrite::from_pair(Permissions(1024), Permissions(0))},
        {OverwriteTarget(kAdmin, OverwriteType::member), PermissionOverwrite::from_pair(Permissions(2048), Permissions(0))},
        {OverwriteTarget(kOwner, OverwriteType::member), PermissionOverwrite::from_pair(Permissions(0), Permissions(8192))},
    };
    EXPECT_EQ(created->overwrites, expected);

    gateway.emit("CHANNEL_UPDATE", {{"id", "14"}, {"type", 2}, {"guild_id", std::to_string(kGuild)}, {"name", "new"}});
    // The overwrite lacks its id, so the whole channel must be refused. Keeping it without the
    // overwrite would show a channel that denies viewing (1024) as open.
    gateway.emit_text("CHANNEL_CREATE", R"({"id":"16","type":0,"guild_id":"100","name":"raid",)"
                                        R"("permission_overwrites":[{"type":0,"allow":"0","deny":"1024"}]})");
    loop.run_until_idle();
    // A type change cannot be made in the old text channel object, so the cache has to hold a
    // voice channel under the same id afterwards.
    EXPECT_TRUE(std::dynamic_pointer_cast<VoiceChannel>(guild->get_channel(14)));
    // The four channels from the guild's start plus channel 14. Its update replaced an entry and
    // did not add one.
    EXPECT_EQ(guild->channels().size(), 5u);
    EXPECT_EQ(guild->get_channel(16), nullptr);
    EXPECT_TRUE(log.contains("Failed to handle gateway event CHANNEL_CREATE: malformed payload: field 'id': missing"));
}

TEST_F(BotTest, AnIntegerFieldOutOfRangeOrFractionalDropsTheEvent) {
    start();
    std::vector<std::string> dispatched;
    bot.add_listener<ChannelPtr>("guild_channel_create", [&dispatched](ChannelPtr ch) -> Async<void> {
        dispatched.push_back("create " + ch->name);
        co_return;
    });
    bot.add_listener<ChannelPtr, ChannelPtr>("guild_channel_update", [&dispatched](ChannelPtr, ChannelPtr ch) -> Async<void> {
        dispatched.push_back("update " + ch->name);
        co_return;
    });
    bot.add_listener<GuildPtr, GuildPtr>("guild_update", [&dispatched](GuildPtr, GuildPtr g) -> Async<void> {
        dispatched.push_back("guild " + g->name);
        co_return;
    });
    // Payloads as text, so the numbers arrive as a JSON parser reads them off the wire.
    struct Case {
        const char* event;
        const char* payload;
        const char* logged;
    };
    // The bad number sits in a channel, a guild, an overwrite nested in a channel, and a role.
    // 4294967296 is 2 to the 32nd, one more than 32 bits hold, and would become 0 if it were cut
    // down to them.
    const Case cases[] = {
        {"CHANNEL_UPDATE", R"({"id":"11","type":0,"guild_id":"100","name":"chat","position":1e300})",
         R"("position" holds 1e+300)"},
        {"CHANNEL_UPDATE", R"({"id":"11","type":0,"guild_id":"100","name":"chat","position":2.5})",
         R"("position" holds 2.5)"},
        {"GUILD_UPDATE", R"({"id":"100","name":"Test Guild","member_count":1e300})", R"("member_count" holds 1e+300)"},
        {"CHANNEL_CREATE",
         R"({"id":"14","type":0,"guild_id":"100","name":"raid","position":3,)"
         R"("permission_overwrites":[{"id":"100","type":-1e91,"allow":"0","deny":"1024"}]})",
         R"("type" holds -1e+91)"},
        {"GUILD_ROLE_UPDATE", R"({"guild_id":"100","role":{"id":"201","name":"Admin","color":4294967296}})",
         R"("color" holds 4294967296)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        gateway.emit(c.event, json::parse(c.payload));
        loop.run_until_idle();
        EXPECT_TRUE(log.contains(std::string("Failed to handle gateway event ") + c.event + ": malformed payload: " + c.logged));
    }
    // Listeners run only for events that were applied, so an empty list means that none of the
    // five got through in part.
    EXPECT_TRUE(dispatched.empty());
    auto guild = bot.get_guild(kGuild);
    EXPECT_EQ(guild->get_channel(14), nullptr);
    // Still the position from the guild's start. The member count is still unset, because that
    // payload did not carry one.
    EXPECT_EQ(guild->get_channel(11)->position, 1);
    EXPECT_EQ(guild->member_count, std::nullopt);

    // The bot goes on with the next, well-formed events.
    gateway.emit("CHANNEL_UPDATE", json::parse(R"({"id":"11","type":0,"guild_id":"100","name":"chat","position":4})"));
    gateway.emit("GUILD_UPDATE", json::parse(R"({"id":"100","name":"Renamed","member_count":3})"));
    loop.run_until_idle();
    EXPECT_EQ(dispatched, (std::vector<std::string>{"update chat", "guild Renamed"}));
    // The guild pointer was taken before these updates and shows the new values, so the cached
    // guild is changed in place.
    EXPECT_EQ(guild->get_channel(11)->position, 4);
    EXPECT_EQ(guild->member_count, std::optional<int>(3));
}

TEST_F(BotTest, PushedAuditEntryIsResolvedFromTheCacheAndDispatched) {
    start();
    using EntryPtr = std::shared_ptr<AuditLogEntry>;
    std::vector<EntryPtr> seen;
    bot.add_listener<EntryPtr>("audit_log_entry_create", [&seen](EntryPtr e) -> Async<void> {
        seen.push_back(e);
        co_return;
    });
    // Discord's payload: the entry as the audit log lists it, plus the guild's id.
    auto entry = [](const std::string& id, int action, json user, json target) {
        // Ids are passed as JSON values so that a case can pick its own. The change has an old
        // value and no new one, the form a deletion takes, and this is what fills the entry's
        // before part.
        json e;
        e["id"] = id;
        e["guild_id"] = std::to_string(kGuild);
        e["user_id"] = user;
        e["target_id"] = target;
        e["action_type"] = action;
        e["reason"] = "because";
        e["changes"] = json::array({{{"key", "name"}, {"old_value", "chat"}}});
        return e;
    };
    // The admin deletes a cached channel and kicks the owner; an unknown user bans someone; an
    // entry of a guild the bot does not know is dropped.
    gateway.emit("GUILD_AUDIT_LOG_ENTRY_CREATE", entry("7001", 12, std::to_string(kAdmin), "11"));
    gateway.emit("GUILD_AUDIT_LOG_ENTRY_CREATE", entry("7002", 20, std::to_string(kAdmin), std::to_string(kOwner)));
    gateway.emit("GUILD_AUDIT_LOG_ENTRY_CREATE", entry("7003", 22, "555", "556"));
    // A copy of the first entry with another guild's id, so the guild is the only reason for
    // dropping it.
    json elsewhere = entry("7004", 12, std::to_string(kAdmin), "11");
    elsewhere["guild_id"] = "999";
    gateway.emit("GUILD_AUDIT_LOG_ENTRY_CREATE", elsewhere);
    loop.run_until_idle();

    // Four entries went in and three come out, in the order sent.
    ASSERT_EQ(seen.size(), 3u);
    const auto& deleted = *seen[0];
    EXPECT_EQ(deleted.id, 7001u);
    EXPECT_EQ(deleted.action, AuditLogAction::channel_delete);
    EXPECT_EQ(deleted.guild, bot.get_guild(kGuild));
    ASSERT_TRUE(std::dynamic_pointer_cast<Member>(deleted.user));
    EXPECT_EQ(deleted.user->id, kAdmin);
    // No CHANNEL_DELETE was emitted, so channel 11 is still cached and the target is the full
    // channel with its name, not just an id.
    auto channel = std::dynamic_pointer_cast<GuildChannel>(deleted.target);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->name, "chat");
    EXPECT_EQ(deleted.reason, "because");
    ASSERT_TRUE(deleted.before);
    EXPECT_EQ((*deleted.before)["name"], "chat");

    auto kicked = std::dynamic_pointer_cast<Member>(seen[1]->target);
    ASSERT_TRUE(kicked);
    EXPECT_EQ(kicked->id, kOwner);

    // Nobody the cache knows: the ids stay, the objects are none or bare.
    EXPECT_EQ(seen[2]->user_id, std::optional<Snowflake>(555));
    // The two unknown ids are treated differently: the acting user is left null, while the target
    // becomes a bare object that carries the id. Code that reads user must check it first and can
    // fall back to user_id.
    EXPECT_EQ(seen[2]->user, nullptr);
    ASSERT_TRUE(seen[2]->target);
    EXPECT_EQ(seen[2]->target->id, 556u);

    // The event's signature is checked like every other.
    EXPECT_THROW(bot.add_listener<GuildPtr>("audit_log_entry_create", [](GuildPtr) -> Async<void> { co_return; }),
                 std::invalid_argument);
}

TEST(GatewaySessionTest, IdentifiesWithItsIntentsAndLogsARefusal) {
    struct Case {
        const char* what;
        intents::Intents asked;
        std::optional<int> close_code;  // Discord's answer to the identify; none: READY
    };
    // 4014 answers a privileged intent the bot may not use, and 4013 an intent bit that does not
    // exist. The first case has no close code and goes on to READY.
    const Case cases[] = {
        {"the default, no privileged intent", intents::unprivileged, std::nullopt},
        {"message content, refused", intents::guilds | intents::message_content, 4014},
        {"a bit Discord does not know", intents::guilds | (intents::Intents{1} << 40), 4013},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventLoop loop{EventLoop::Mode::virtual_time};
        FakeRest rest;
        FakeGateway gateway;
        CapturedLog log;
        Bot bot{loop, rest, gateway, BotOptions{.intents = c.asked, .loggers = {{kHostLogger, log.logger}}}};
        std::optional<std::string> waited;  // how wait_until_ready ended
        // The bot and the place for the result are parameters, not captures: a coroutine keeps its
        // parameters in its own frame, while captures stay in the lambda object.
        auto wait = [](Bot& b, std::optional<std::string>* out) -> Async<void> {
            try {
                co_await b.wait_until_ready();
                *out = "ready";
            } catch (const GatewayClosed& e) {
                *out = e.what();
            }
        };
        // The waiter is started and left waiting before the bot connects, so the refusal has to
        // wake a wait that is already under way.
        spawn(loop.executor(), wait(bot, &waited), "waiting for ready");
        loop.run_until_idle();
        bot.connect();
        EXPECT_EQ(gateway.intents, c.asked);
        if (c.close_code) {
            gateway.close(*c.close_code, *c.close_code == 4014 ? "Disallowed intent(s)." : "Invalid intent(s).");
        } else {
            gateway.emit("READY", {{"user", user_json(kBot, "warden", true)}, {"guilds", json::array()}});
        }
        loop.run_until_idle();
        ASSERT_TRUE(waited) << "nothing may hang on a refused session";
        if (!c.close_code) {
            EXPECT_EQ(*waited, "ready");
            EXPECT_FALSE(bot.gateway_close());
            // The rest of the body is about a refused session, so the accepted case ends here.
            continue;
        }
        // For 4014 the text is "gateway closed with 4014: Disallowed intent(s).", which gives the
        // waiting code the reason as well as the number.
        EXPECT_EQ(*waited, "gateway closed with " + std::to_string(*c.close_code) + ": " + bot.gateway_close()->reason);
        EXPECT_EQ(bot.gateway_close()->code, *c.close_code);
        EXPECT_TRUE(log.contains("Gateway closed by Discord with " + std::to_string(*c.close_code)));
        EXPECT_FALSE(bot.is_ready());
        // A later wait ends at once the same way.
        waited.reset();
        spawn(loop.executor(), wait(bot, &waited), "waiting for ready");
        loop.run_until_idle();
        // A match at position 0 means that the text begins with these words.
        EXPECT_TRUE(waited && waited->rfind("gateway closed", 0) == 0);
    }
}

// With the member intent the bot asks for the full member list and is ready only when every chunk
// of that answer is in. Without it, the guild's GUILD_CREATE is enough.
TEST(GatewaySessionTest, WithGuildMembersTheMembersAreAskedForBeforeReady) {
    for (bool members : {true, false}) {
        SCOPED_TRACE(members ? "with GUILD_MEMBERS" : "without");
        EventLoop loop{EventLoop::Mode::virtual_time};
        FakeRest rest;
        FakeGateway gateway;
        intents::Intents asked = intents::guilds | (members ? intents::guild_members : 0);
        Bot bot{loop, rest, gateway, BotOptions{.intents = asked}};
        bot.connect();
        gateway.emit("READY", {{"user", user_json(kBot, "warden", true)},
                               {"guilds", json::array({{{"id", std::to_string(kGuild)}, {"unavailable", true}}})}});
        json create = guild_create();
        create["members"] = json::array({member_json(kBot, "warden", {200}, true)});  // as Discord sends it
        gateway.emit("GUILD_CREATE", create);
        loop.run_until_idle();
        // At this point the guild is cached in both runs. Only the outstanding member list keeps
        // the first one from being ready.
        EXPECT_EQ(bot.is_ready(), !members);
        ASSERT_EQ(gateway.member_requests.size(), members ? 1u : 0u);
        if (!members) continue;
        const MemberRequest& asked_for = gateway.member_requests[0];
        EXPECT_EQ(asked_for.guild_id, kGuild);
        // An empty query with a limit of 0 asks for every member, as no names or ids narrow it
        // down.
        EXPECT_EQ(asked_for.query, "");
        EXPECT_EQ(asked_for.limit, 0);
        EXPECT_TRUE(asked_for.user_ids.empty());
        // The nonce is how the bot knows its own answer again, so it must be set; the chunks below
        // are told apart by it alone.
        ASSERT_TRUE(asked_for.nonce);
        // The whole answer to another request (a lookup by id, or one sent before a reconnect)
        // brings its members but does not complete the member list.
        json other = {{"guild_id", std::to_string(kGuild)}, {"chunk_index", 0}, {"chunk_count", 1}, {"nonce", "other"}};
        other["members"] = json::array({member_json(kMember, "member", {})});
        gateway.emit("GUILD_MEMBERS_CHUNK", other);
        // The same chunk again without a nonce, as an answer to a request that gave none. It must
        // not count either.
        other.erase("nonce");
        gateway.emit("GUILD_MEMBERS_CHUNK", other);
        loop.run_until_idle();
        EXPECT_FALSE(bot.is_ready()) << "chunks of another request";
        // The bot's own nonce, with two chunks announced: indexes 0 and 1 must both arrive before
        // the list is complete.
        json chunk = {{"guild_id", std::to_string(kGuild)}, {"chunk_count", 2}, {"nonce", *asked_for.nonce}};
        chunk["chunk_index"] = 0;
        chunk["members"] = json::array({member_json(kOwner, "owner", {})});
        gateway.emit("GUILD_MEMBERS_CHUNK", chunk);
        EXPECT_FALSE(bot.is_ready()) << "one chunk of two";
        chunk["chunk_index"] = 1;
        chunk["members"] = json::array({member_json(kAdmin, "admin", {201})});
        gateway.emit("GUILD_MEMBERS_CHUNK", chunk);
        loop.run_until_idle();
        EXPECT_TRUE(bot.is_ready());
        auto guild = bot.get_guild(kGuild);
        EXPECT_TRUE(guild->get_member(kOwner));
        EXPECT_TRUE(guild->get_member(kAdmin));
        EXPECT_TRUE(guild->get_member(kBot));
        // This member came only in the chunk with the other nonce. Such chunks do not count
        // towards ready, but their members are cached all the same.
        EXPECT_TRUE(guild->get_member(kMember));
    }
}

// A READY after the bot was ready is a session that identified anew, its events since the last
// session's end lost: each of its guilds is dispatched as guild_resync once its GUILD_CREATE has
// refreshed the cache (its member list may still be coming). The first READY and a resumed
// session are not.
TEST(GatewaySessionTest, EachGuildOfASessionIdentifiedAnewIsDispatchedOnceItIsBack) {
    for (bool members : {true, false}) {
        SCOPED_TRACE(members ? "with GUILD_MEMBERS" : "without");
        EventLoop loop{EventLoop::Mode::virtual_time};
        FakeRest rest;
        FakeGateway gateway;
        Bot bot{loop, rest, gateway, BotOptions{.intents = intents::guilds | (members ? intents::guild_members : 0)}};
        std::vector<std::size_t> channels_seen;  // at each dispatch, the guild's channels cached
        bot.add_listener<GuildPtr>("guild_resync", [&](GuildPtr guild) -> Async<void> {
            // Any other guild is noted as 0 channels, which matches no expectation below, so a
            // wrong guild cannot pass unseen.
            channels_seen.push_back(guild->id == kGuild ? guild->channels().size() : 0);
            co_return;
        });
        const json ready = {{"user", user_json(kBot, "warden", true)},
                            {"guilds", json::array({{{"id", std::to_string(kGuild)}, {"unavailable", true}}})}};
        json chunk = {{"guild_id", std::to_string(kGuild)}, {"chunk_index", 0}, {"chunk_count", 1}};
        chunk["members"] = json::array({member_json(kOwner, "owner", {})});
        // Plays one identified session: READY, then the guild, then the member chunk if the intent
        // asks for it. The loop runs to idle between READY and the guild, so a dispatch made too
        // early would already be in the list when it is checked.
        auto session = [&](json create) {
            gateway.emit("READY", ready);
            loop.run_until_idle();
            EXPECT_TRUE(channels_seen.empty()) << "not before its GUILD_CREATE";
            gateway.emit("GUILD_CREATE", create);
            if (members) {
                ASSERT_FALSE(gateway.member_requests.empty());
                // Each session sends a new request, so the answer takes the nonce of the latest
                // one. An older nonce would leave the member list incomplete.
                chunk["nonce"] = gateway.member_requests.back().nonce.value_or("");
                gateway.emit("GUILD_MEMBERS_CHUNK", chunk);
            }
            loop.run_until_idle();
        };
        bot.connect();
        session(guild_create());
        ASSERT_TRUE(bot.is_ready());
        EXPECT_TRUE(channels_seen.empty()) << "the first session lost nothing";
        gateway.emit("RESUMED", json::object());
        loop.run_until_idle();
        EXPECT_TRUE(channels_seen.empty()) << "a resumed session lost nothing";

        // Anew, with a channel deleted meanwhile: dispatched once, with the cache as Discord has it.
        json create = guild_create();
        // Drops the last channel, the forum, which leaves three. A dispatch made before the cache
        // was refreshed would report four.
        create["channels"].erase(create["channels"].size() - 1);
        session(create);
        EXPECT_EQ(channels_seen, std::vector<std::size_t>{create["channels"].size()});
        // The same guild once more without a new READY. The resync was owed once for the session
        // and has been delivered, so the count stays at 1.
        gateway.emit("GUILD_CREATE", create);
        loop.run_until_idle();
        EXPECT_EQ(channels_seen.size(), 1u);
    }
}

// Two shards' READYs, then their guilds in another order: the bot is ready once both shards'
// guilds are in. A shard identified anew names its guilds again; none of them is a join, while a
// guild the bot is added to afterwards is.
TEST(GatewaySessionTest, EachShardsReadyCountsItsOwnGuilds) {
    EventLoop loop{EventLoop::Mode::virtual_time};
    FakeRest rest;
    FakeGateway gateway;
    gateway.shard_count = 2;
    Bot bot{loop, rest, gateway};
    int joins = 0;
    bot.add_listener<GuildPtr>("guild_join", [&joins](GuildPtr) -> Async<void> {
        ++joins;
        co_return;
    });
    // A guild's shard of two is its id's timestamp (the bits above 22) modulo 2.
    constexpr Snowflake on0 = Snowflake{2} << 22, on1 = Snowflake{3} << 22, joined = Snowflake{4} << 22;
    // The shard field says which shard this READY belongs to. Each names just one guild, so the
    // bot has to add up what the two are waiting for.
    auto ready = [&](int shard, Snowflake guild) {
        gateway.emit("READY", {{"user", user_json(kBot, "warden", true)},
                               {"guilds", json::array({{{"id", std::to_string(guild)}, {"unavailable", true}}})},
                               {"shard", json::array({shard, 2})}});
    };
    auto create = [&](Snowflake guild) {
        gateway.emit("GUILD_CREATE", {{"id", std::to_string(guild)},
                                      {"name", "Sharded"},
                                      {"owner_id", std::to_string(kOwner)},
                                      {"roles", json::array({role_json(guild, "@everyone", 0, 0)})},
                                      {"channels", json::array()},
                                      {"members", json::array({member_json(kBot, "warden", {}, true)})}});
        loop.run_until_idle();
    };
    bot.connect();
    ready(0, on0);
    ready(1, on1);
    // Shard 1's guild comes first although shard 0 was the first to send its READY. A bot that
    // counted only the latest READY's guilds would call itself ready here.
    create(on1);
    EXPECT_FALSE(bot.is_ready()) << "shard 0's guild is still to come";
    create(on0);
    EXPECT_TRUE(bot.is_ready());

    // Only shard 1 identifies again. Its guild is already known and named in this READY, so its
    // return is not a join.
    ready(1, on1);
    create(on1);
    EXPECT_EQ(joins, 0);
    // The shifted value is 4, which is even, so this guild belongs to shard 0. No READY has named
    // it, and that is what makes it a join.
    create(joined);
    EXPECT_EQ(joins, 1);
    // One guild for each shard plus the joined one; the guild that was sent twice is held once.
    EXPECT_EQ(bot.guilds().size(), 3u);
}

TEST(HostLogTest, EachBotLogsToItsOwnHostLoggerElseToItsLoops) {
    CapturedLog loop_log;
    CapturedLog own_log;
    EventLoop loop(EventLoop::Mode::virtual_time, {}, loop_log.logger);
    FakeRest rest;
    // Each bot has a gateway of its own, so an event can be sent to one bot alone. The loop and
    // the REST side are shared, which leaves the logger option as the difference between the bots.
    FakeGateway plain_gateway;
    FakeGateway own_gateway;
    Bot plain(loop, rest, plain_gateway);
    Bot own(loop, rest, own_gateway, BotOptions{.loggers = {{kHostLogger, own_log.logger}}});
    // A bot given no host logger uses the loop's.
    EXPECT_EQ(plain.logger(kHostLogger), loop.logger());
    EXPECT_EQ(own.logger(kHostLogger), own_log.logger);

    plain.add_listener<MessagePtr>("message", [](MessagePtr) -> Async<void> {
        throw std::runtime_error("plain failed");
        co_return;
    });
    own.add_listener<MessagePtr>("message", [](MessagePtr) -> Async<void> {
        throw std::runtime_error("own failed");
        co_return;
    });
    plain.connect();
    own.connect();
    json message = {{"id", "1"}, {"channel_id", "12"}, {"author", user_json(kAdmin, "admin")}, {"content", "x"}};
    plain_gateway.emit("MESSAGE_CREATE", message);
    own_gateway.emit("MESSAGE_CREATE", message);
    loop.run_until_idle();
    EXPECT_TRUE(loop_log.contains("Ignoring exception in on_message: plain failed"));
    // Both directions are checked: neither log may hold the other bot's error, so a record written
    // to both would fail too.
    EXPECT_FALSE(loop_log.contains("own failed"));
    EXPECT_TRUE(own_log.contains("Ignoring exception in on_message: own failed"));
    EXPECT_FALSE(own_log.contains("plain failed"));
}

TEST_F(BotTest, RestAnswersApplyAtOnceAndEventsKeepBefore) {
    start();
    auto guild = bot.get_guild(kGuild);
    auto role = guild->get_role(201);
    // The fake answers the edit with the role stripped of its permissions, down from 8 to 0.
    rest.script("PATCH /guilds/100/roles/201", 200, role_json(201, "Admin", 2, 0));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> updates;
    bot.add_listener<RolePtr, RolePtr>("guild_role_update", [&updates](RolePtr b, RolePtr a) -> Async<void> {
        updates.emplace_back(b->permissions.value, a->permissions.value);
        co_return;
    });
    RoleEdit edit;
    edit.permissions = Permissions::none();
    edit.reason = "strip";
    loop.run_task(role->edit(edit));
    // The role held since before the edit shows the new value as soon as the call returns, with no
    // gateway event yet.
    EXPECT_EQ(role->permissions.value, 0u);
    EXPECT_EQ(json::parse(*rest.sent.back().body).at("permissions"), "0");
    gateway.emit("GUILD_ROLE_UPDATE", {{"guild_id", std::to_string(kGuild)}, {"role", role_json(201, "Admin", 2, 0)}});
    loop.run_until_idle();
    ASSERT_EQ(updates.size(), 1u);
    // The cache already held 0 when the event came, through the REST answer, yet the listener gets
    // 8 as the value before. Comparing the event with the cache alone would give 0 and 0 and hide
    // the change from listeners.
    EXPECT_EQ(updates[0], std::make_pair(std::uint64_t{8}, std::uint64_t{0}));

    // Sending to a category fails before any request.
    auto count = rest.sent.size();
    EXPECT_THROW(loop.run_task(guild->get_channel(10)->send(MessageSend("x"))), NotMessageable);
    // The number of sent requests is unchanged, so the error came from the channel's kind and not
    // from an answer.
    EXPECT_EQ(rest.sent.size(), count);
}

TEST_F(BotTest, WaitForReturnsMatchOrTimesOut) {
    start();
    // Waits up to 30 seconds for a message that passes the check and returns its text. It is used
    // twice, once for a match and once for the timeout.
    auto waiting = [](Bot& b) -> Async<std::string> {
        std::function<bool(const MessagePtr&)> check = [](const MessagePtr& m) { return m->content == "confirm"; };
        MessagePtr m = co_await b.wait_for<MessagePtr>("message", check, 30s);
        co_return m->content;
    };
    std::optional<std::string> got;
    // The lambda object is gone at the end of this statement, while the coroutine goes on. So it
    // captures nothing and takes everything as parameters, with the inner coroutine lambda copied
    // by value.
    spawn(loop.executor(), [](Bot& b, std::optional<std::string>& out, decltype(waiting) w) -> Async<void> {
        out = co_await w(b);
    }(bot, got, waiting), "waiter");
    // Lets the waiter register before the first message is sent; one that arrived earlier would be
    // missed.
    loop.run_until_idle();
    gateway.emit("MESSAGE_CREATE", {{"id", "1"}, {"channel_id", "12"}, {"author", user_json(kAdmin, "admin")}, {"content", "no"}});
    loop.run_for(10s);
    // A message that fails the check neither ends the wait nor uses it up, and 10 of the 30
    // seconds are not enough for the timeout.
    EXPECT_FALSE(got);
    gateway.emit("MESSAGE_CREATE", {{"id", "2"}, {"channel_id", "12"}, {"author", user_json(kAdmin, "admin")}, {"content", "confirm"}});
    loop.run_until_idle();
    EXPECT_EQ(got, "confirm");

    double t0 = loop.clock().monotonic();
    EXPECT_THROW(loop.run_task(waiting(bot)), TimeoutError);
    // Measured on the loop's clock, so the 30 seconds cost no real time. The small tolerance is
    // for floating-point rounding.
    EXPECT_NEAR(loop.clock().monotonic() - t0, 30.0, 1e-6);
}

TEST(TaskLoopTest, HourlyLoopRunsOnVirtualTimeAndStopsOnError) {
    CapturedLog log;
    EventLoop loop(EventLoop::Mode::virtual_time, {}, log.logger);
    int runs = 0;
    bool hooked = false;
    TaskLoop hourly(loop.executor(), loop.clock(), "backup_servers", 1h, [&runs]() -> Async<void> {
        ++runs;
        co_return;
    });
    hourly.before_loop([&hooked]() -> Async<void> {
        hooked = true;
        co_return;
    });
    EXPECT_FALSE(hourly.is_running());
    hourly.cancel();  // nothing to cancel
    auto real = std::chrono::steady_clock::now();
    hourly.start();
    EXPECT_TRUE(hourly.is_running());
    // A loop that is running refuses a second start, so its body cannot run twice side by side.
    EXPECT_THROW(hourly.start(), std::logic_error);
    loop.run_for(2h + 10s);
    EXPECT_TRUE(hooked);
    // The first run comes at once and the others at 1 and 2 hours, which makes three. The extra 10
    // seconds keep the third clear of the edge.
    EXPECT_EQ(runs, 3);
    // Real time is measured to show that the hours passed on the virtual clock alone.
    EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(1));
    hourly.cancel();
    // The cancelled task needs turns of the loop to end, so it is checked as stopped only after
    // this run.
    loop.run_until_idle();
    EXPECT_FALSE(hourly.is_running());
    // Two more hours in which a loop still alive would have run again.
    loop.run_for(7200s);
    EXPECT_EQ(runs, 3);

    // An escaped error ends the loop task and is logged.
    TaskLoop failing(loop.executor(), loop.clock(), "save_configs", 10min,
                     []() -> Async<void> { throw std::runtime_error("disk full"); co_return; });
    failing.start();
    loop.run_until_idle();
    EXPECT_FALSE(failing.is_running());
    EXPECT_TRUE(log.contains("disk full"));
}

// Stopping a loop waits for the run under way: a file write nothing can cut short finishes
// before stop() returns, so the loop's owner may go right after.
TEST(TaskLoopTest, StopWaitsForTheRunUnderWay) {
    EventLoop loop(EventLoop::Mode::virtual_time);
    WorkerThread files(&loop.clock());
    bool writing = false;
    bool written = false;
    TaskLoop saving(loop.executor(), loop.clock(), "save_configs", 10min, [&]() -> Async<void> {
        writing = true;
        // A real sleep on the worker thread stands in for the file write. Virtual time cannot skip
        // it, so stop() has something it must truly wait for.
        co_await files.run([] { std::this_thread::sleep_for(50ms); });
        written = true;
    });
    bool written_when_stopped = false;
    auto stop_while_writing = [&]() -> Async<void> {
        saving.start();
        // Turns of the loop, not time: the clock stands still while the write is out.
        while (!writing) co_await boost::asio::post(loop.executor(), boost::asio::use_awaitable);
        // Called only once the body has set writing, so a run is certainly under way. A stop
        // before that could end the loop with nothing to wait for.
        co_await saving.stop();
        // Copied right after stop() returns. Reading written later, once the loop had run on,
        // would also pass if stop() had not waited.
        written_when_stopped = written;
    };
    loop.run_task(stop_while_writing());
    EXPECT_TRUE(written_when_stopped);
    EXPECT_FALSE(saving.is_running());
}

TEST_F(BotTest, ExtensionLoadFailureNamesTheCause) {
    try {
        loop.run_task(bot.load_extension("surely_missing_extension"));
        FAIL();
    } catch (const ExtensionFailed& e) {
        // The name given becomes lib<name>.so, and the error must carry that file name so that the
        // log tells what was looked for.
        EXPECT_NE(std::string(e.what()).find("libsurely_missing_extension.so"), std::string::npos) << e.what();
    }
    // A name that climbs out of the directory fails with the same error type as a missing library,
    // so a caller has one kind of failure to handle.
    EXPECT_THROW(loop.run_task(bot.load_extension("../evil")), ExtensionFailed);
    EXPECT_TRUE(bot.extensions().empty());
}

TEST(PermissionsTest, FlagsAliasesAndOverwrites) {
    Permissions p = Permissions::none();
    p.view_channel(true).send_messages(true);
    // read_messages is another name for view_channel: both stand for bit 10, so setting one sets
    // the other.
    EXPECT_TRUE(p.read_messages());
    EXPECT_EQ(p.value, (1u << 10) | (1u << 11));
    EXPECT_TRUE(p.get("read_messages"));
    EXPECT_EQ(Permissions::bit_of("use_external_apps"), 50);
    EXPECT_EQ(Permissions::bit_of("create_guild_expressions"), 43);
    // An unknown name throws instead of reading as not granted, so a misspelt permission cannot go
    // unnoticed.
    EXPECT_THROW(p.get("fly"), std::invalid_argument);

    // An overwrite has three states for each permission. Those named are allowed or denied, and
    // the rest, such as connect below, stay unset and appear in neither half of the pair.
    PermissionOverwrite ow{{"send_messages", false}, {"read_messages", true}, {"speak", false}};
    auto [allow, deny] = ow.pair();
    EXPECT_EQ(allow.value, 1u << 10);
    EXPECT_EQ(deny.value, (1u << 11) | (1u << 21));
    EXPECT_EQ(ow.connect(), std::nullopt);
    // 2099200 is 2048 + 2097152, bits 11 and 21, so the two numbers give back the overwrite built
    // from names above, where read_messages is bit 10.
    EXPECT_EQ(PermissionOverwrite::from_api("1024", "2099200"), ow);
    EXPECT_EQ(title_case("manage_roles"), "Manage Roles");
}

// A time past what the clock can hold (after 2262) in a member update is a malformed payload: the
// update is logged and dropped whole, the member's timeout is never a wrapped-round time, and the
// events after it are handled as usual.
TEST_F(BotTest, AMemberUpdateWithATimeTheClockCannotHoldIsDropped) {
    start();
    std::vector<std::string> updated;
    bot.add_listener<MemberPtr, MemberPtr>("member_update", [&updated](MemberPtr, MemberPtr after) -> Async<void> {
        updated.push_back(after->nick().value_or(""));
        co_return;
    });
    struct Case {
        const char* field;
        const char* text;
    };
    // Two of the times lie after the range of a 64-bit nanosecond clock and one, in 1600, lies
    // before it. Each is in a different field, and one of them has no time zone.
    for (const Case c : {Case{"communication_disabled_until", "8025-01-01T00:00:00"},
                         Case{"joined_at", "9999-12-31T23:59:59+00:00"}, Case{"premium_since", "1600-01-01T00:00:00Z"}}) {
        SCOPED_TRACE(c.field);
        json update = member_json(kAdmin, "admin", {201});
        update["guild_id"] = std::to_string(kGuild);
        // The new nickname is valid by itself. It is sent along to show that the good part of a
        // bad update is not applied.
        update["nick"] = "renamed";
        update[c.field] = c.text;
        gateway.emit("GUILD_MEMBER_UPDATE", update);
        loop.run_until_idle();
        EXPECT_TRUE(log.contains("Failed to handle gateway event GUILD_MEMBER_UPDATE: "));
        auto admin = bot.get_guild(kGuild)->get_member(kAdmin);
        EXPECT_FALSE(admin->nick().has_value());
        // A wrapped-round time could fall in the past or the future, so the field must be empty
        // and not merely read as no longer timed out.
        EXPECT_FALSE(admin->timed_out_until().has_value());
        EXPECT_FALSE(admin->is_timed_out(std::chrono::system_clock::now()));
        EXPECT_TRUE(updated.empty());
    }
    json timeout = member_json(kAdmin, "admin", {201});
    timeout["guild_id"] = std::to_string(kGuild);
    timeout["nick"] = "timed-out";
    // This is the last day a nanosecond clock can hold, hours before its end, so the value must be
    // accepted. It shows that the limit is the clock's own and not a rounder one set earlier.
    timeout["communication_disabled_until"] = "2262-04-11T00:00:00Z";
    gateway.emit("GUILD_MEMBER_UPDATE", timeout);
    loop.run_until_idle();
    EXPECT_EQ(updated, std::vector<std::string>{"timed-out"});
    EXPECT_TRUE(bot.get_guild(kGuild)->get_member(kAdmin)->is_timed_out(std::chrono::system_clock::now()));
}
