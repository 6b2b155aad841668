// Every text channel's last three messages, kept for the replay into a recreated channel.
#include "tests/dovaraze/messages/messages_support.hpp"

#include "dovaraze/backup/message_cache.hpp"
#include "dovaraze/enforcement/cache_codec.hpp"
#include "emulator/cdn.hpp"
#include "tests/support/redis_server.hpp"
#include "tarnlink/redis_client.hpp"

#include <algorithm>

using namespace messages_testing;

namespace {

std::vector<std::string> cached_texts(Harness& h, Snowflake channel) {
    std::vector<std::string> out;
    if (const auto* list = h.cog().backup().message_cache().message_cache().get(channel))
        for (const auto& record : *list) out.push_back(record.to_json()["content"].get<std::string>());
    return out;
}

// The server at `url` emptied, and the protection's Redis cache pointed at it and connected through
// the client returned, which has to outlive the harness's use of it.
std::unique_ptr<tarnlink::RedisClient> connect_redis(Harness& h, const std::string& url) {
    auto client = tarnlink::RedisClient::from_url(h.loop.clock(), url);
    h.run(client->command({"FLUSHDB"}));
    auto& redis = h.cog().redis_cache();
    redis.client_source = [raw = client.get()](host::Clock&) { return raw; };
    h.run(redis.connect());
    return client;
}

}  // namespace

// Members, bots and webhooks are all cached, newest first, three at most; a thread is not a text
// channel and keeps nothing.
TEST(MessageCacheUpdate, KeepsTheNewestThreeOfEveryPoster) {
    Guild guild;
    Harness& h = guild.h;
    Snowflake helper = h.discord.create_bot("helper");
    h.discord.add_bot(h.g.guild, helper, kViewChannel | kSendMessages, 1);
    Snowflake webhook = h.discord.create_webhook(h.g.text, h.g.owner, "news");
    h.actor(h.g.member).send_message(h.g.text, "one");
    h.actor(h.g.admin).send_message(h.g.text, "two");
    h.actor(helper).send_message(h.g.text, "three");
    h.actor(h.g.owner).execute_webhook(webhook, "four");
    h.actor(h.g.member).send_message(h.g.thread, "in a thread");
    pass(h);
    EXPECT_EQ(cached_texts(h, h.g.text), (std::vector<std::string>{"four", "three", "two"}));
    EXPECT_EQ(h.cog().backup().message_cache().message_cache().at(h.g.text)[1].to_json()["is_bot"], true);
    EXPECT_TRUE(cached_texts(h, h.g.thread).empty());

    // Backups off: nothing more is cached, though the messages are still scored.
    guild.config().backups_enabled = false;
    h.actor(h.g.member).send_message(h.g.text, "five");
    pass(h);
    EXPECT_EQ(cached_texts(h, h.g.text), (std::vector<std::string>{"four", "three", "two"}));
    EXPECT_EQ(h.cog().messages().recent_message_contents().at(h.g.guild).at(h.g.member).back().content, "five");
}

// With Redis connected the list lives there; a read that fails leaves what is stored alone
// instead of replacing the channel's last messages with one.
TEST(MessageCacheUpdate, FailedRedisReadNeverOverwritesTheList) {
    auto* server = RedisServer::shared();
    if (!server) GTEST_SKIP() << "redis-server is not installed";
    Guild guild;
    Harness& h = guild.h;
    auto client = connect_redis(h, server->url());
    auto& redis = h.cog().redis_cache();
    ASSERT_TRUE(redis.connected);

    for (const char* text : {"one", "two", "three", "four"}) h.actor(h.g.member).send_message(h.g.text, text);
    pass(h);
    auto stored = h.run(redis.get_cached_messages(h.g.text));
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0]["content"], "four");
    EXPECT_EQ(stored[2]["content"], "two");
    EXPECT_FALSE(h.cog().backup().message_cache().message_cache().contains(h.g.text));

    const std::string key = "dovaraze:messages:" + std::to_string(h.g.text);
    h.run(client->command({"SET", key, "not a cached list"}));
    h.actor(h.g.member).send_message(h.g.text, "five");
    pass(h);
    auto raw = h.run(client->command({"GET", key}));
    EXPECT_EQ(raw.str, "not a cached list");
    EXPECT_EQ(h.logs.extension().count_starting(spdlog::level::err, "Failed to get cached messages: "), 1u);
    h.run(redis.disconnect());
}

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Chat of every kind in two channels: a member without an avatar, a member with a display name,
// an avatar, an attachment, an embed and text beyond ASCII, a bot, and a webhook. Returns the
// values the stored forms hold that the run makes up (ids, the CDN's address), by placeholder.
std::vector<std::pair<std::string, std::string>> chat_of_every_kind(Guild& guild) {
    Harness& h = guild.h;
    emulator::UserOptions options;
    options.global_name = "Zoë Q";
    options.avatar_bytes = "zoe's avatar";
    Snowflake zoe = h.discord.create_user("zoe", options);
    h.discord.add_member(h.g.guild, zoe, {h.g.member_role});
    Snowflake helper = h.discord.create_bot("helper");
    h.discord.add_bot(h.g.guild, helper, kViewChannel | kSendMessages | kEmbedLinks, 1);
    Snowflake webhook = h.discord.create_webhook(guild.second, h.g.owner, "news");
    pass(h);

    json one = h.actor(h.g.member).send_message(h.g.text, "one");
    json body = {{"content", "héllo 👋 " + ping(h.g.member)},
                 {"attachments", json::array({{{"filename", "a.png"}, {"data", "iVBORw0KGgo="}}})},
                 {"embeds", json::array({{{"title", "Notes"},
                                          {"description", "a list"},
                                          {"color", 16711680},
                                          {"timestamp", "2026-01-01T12:00:00+00:00"},
                                          {"footer", {{"text", "by zoe"}}},
                                          {"fields", json::array({{{"name", "n"}, {"value", "v"}, {"inline", true}}})}}})}};
    json two = h.actor(zoe).send_message(h.g.text, body);
    json three = h.actor(helper).send_message(h.g.text, "beep");
    json four = h.actor(h.g.owner).execute_webhook(webhook, "news of the day", "Newsroom");
    json five = h.actor(h.g.admin).send_message(guild.second, "noted");
    pass(h);
    return {{"{cdn}", h.discord.cdn().base_url()},
            {"{one}", one["id"].get<std::string>()},
            {"{two}", two["id"].get<std::string>()},
            {"{three}", three["id"].get<std::string>()},
            {"{four}", four["id"].get<std::string>()},
            {"{five}", five["id"].get<std::string>()},
            {"{attachment}", two["attachments"][0]["id"].get<std::string>()},
            {"{member}", std::to_string(h.g.member)},
            {"{admin}", std::to_string(h.g.admin)},
            {"{zoe}", std::to_string(zoe)},
            {"{helper}", std::to_string(helper)},
            {"{webhook}", std::to_string(webhook)},
            {"{channel}", std::to_string(h.g.text)}};
}

// Each channel's list in stored form, with the run's own values back to their placeholders.
std::string as_template(const std::vector<json>& records, const std::vector<std::pair<std::string, std::string>>& values) {
    std::string text = json(records).dump();
    // Longest first, so that no id is taken for a part of a longer one.
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
    for (const auto& [name, value] : sorted) text = replace_all(text, value, name);
    return text;
}

std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values) text = replace_all(text, name, value);
    return text;
}

// What the stored forms held before messages were kept as compact records; these bytes are what
// Redis values and any reader of the cache rely on.
constexpr const char* kGeneralList =
    R"([{"id":{three},"author_id":{helper},"author_name":"helper","author_avatar":"{cdn}/embed/avatars/0.png",)"
    R"("content":"beep","timestamp":"2026-01-01T12:00:05+00:00","attachments":[],"embeds":[],"is_bot":true},)"
    R"({"id":{two},"author_id":{zoe},"author_name":"Zoë Q","author_avatar":"{cdn}/avatars/{zoe}/81b20e74cdf4d265d4ec917fa120bc8e.png",)"
    R"("content":"héllo 👋 <@{member}>","timestamp":"2026-01-01T12:00:05+00:00","attachments":["{cdn}/attachments/{channel}/{attachment}/a.png"],)"
    R"("embeds":[{"footer":{"text":"by zoe"},"fields":[{"name":"n","value":"v","inline":true}],"color":16711680,)"
    R"("timestamp":"2026-01-01T12:00:00+00:00","type":"rich","description":"a list","title":"Notes"}],"is_bot":false},)"
    R"({"id":{one},"author_id":{member},"author_name":"member","author_avatar":"{cdn}/embed/avatars/0.png",)"
    R"("content":"one","timestamp":"2026-01-01T12:00:05+00:00","attachments":[],"embeds":[],"is_bot":false}])";
constexpr const char* kSecondList =
    R"([{"id":{five},"author_id":{admin},"author_name":"admin","author_avatar":"{cdn}/embed/avatars/0.png",)"
    R"("content":"noted","timestamp":"2026-01-01T12:00:05+00:00","attachments":[],"embeds":[],"is_bot":false},)"
    R"({"id":{four},"author_id":{webhook},"author_name":"Newsroom","author_avatar":"{cdn}/embed/avatars/0.png",)"
    R"("content":"news of the day","timestamp":"2026-01-01T12:00:05+00:00","attachments":[],"embeds":[],"is_bot":true}])";

}  // namespace

// The stored form of every kind of message is what it always was, byte for byte: read back from
// memory for a replay, and as the value written to Redis.
TEST(MessageCacheUpdate, StoredFormsAreByteForByteAsBefore) {
    {
        Guild guild;
        auto values = chat_of_every_kind(guild);
        auto& cache = guild.h.cog().backup().message_cache();
        const auto general = guild.h.run(cache.cached_messages(guild.h.g.text));
        const auto second = guild.h.run(cache.cached_messages(guild.second));
        EXPECT_EQ(as_template(general, values), kGeneralList);
        EXPECT_EQ(as_template(second, values), kSecondList);
    }

    auto* server = RedisServer::shared();
    if (!server) GTEST_SKIP() << "redis-server is not installed";
    Guild guild;
    Harness& h = guild.h;
    auto client = connect_redis(h, server->url());
    auto& redis = h.cog().redis_cache();
    ASSERT_TRUE(redis.connected);
    auto values = chat_of_every_kind(guild);
    for (const auto& [channel, expected] : {std::pair{h.g.text, kGeneralList}, std::pair{guild.second, kSecondList}}) {
        auto stored = h.run(client->get("dovaraze:messages:" + std::to_string(channel)));
        ASSERT_TRUE(stored);
        const std::string cbor = dovaraze::gzip_decompress(*stored);
        const std::vector<std::uint8_t> wanted = json::to_cbor(json::parse(filled(expected, values)));
        EXPECT_EQ(cbor, std::string(wanted.begin(), wanted.end()));
        EXPECT_EQ(*stored, dovaraze::gzip_compress(cbor, 9));
    }
    h.run(redis.disconnect());
}


// Redis goes away under the message path and comes back: the messages posted meanwhile are kept
// in memory (the one whose read found Redis gone too), and the first message after the next
// reconnection try, ten seconds on, takes them to Redis, with no backup run needed.
TEST(MessageCacheUpdate, AfterARedisOutageMessagesGoBackToRedis) {
    auto server = RedisServer::launch();
    if (!server) GTEST_SKIP() << "redis-server is not installed";
    Guild guild;
    Harness& h = guild.h;
    auto client = connect_redis(h, server->url());
    auto& redis = h.cog().redis_cache();
    ASSERT_TRUE(redis.connected);
    auto in_redis = [&] {
        std::vector<std::string> out;
        for (const auto& record : h.run(redis.get_cached_messages(h.g.text))) out.push_back(record["content"]);
        return out;
    };

    h.actor(h.g.member).send_message(h.g.text, "one");
    pass(h);
    EXPECT_EQ(in_redis(), std::vector<std::string>{"one"});

    server->kill();
    for (const char* text : {"two", "three"}) {
        h.actor(h.g.member).send_message(h.g.text, text);
        pass(h, 1);
    }
    EXPECT_FALSE(redis.connected);
    EXPECT_EQ(cached_texts(h, h.g.text), (std::vector<std::string>{"three", "two"}));

    ASSERT_TRUE(server->restart());
    h.loop.run_for(host::Duration(dovaraze::RedisCache::kReconnectInterval + 1));
    h.actor(h.g.member).send_message(h.g.text, "four");
    pass(h, 1);
    EXPECT_TRUE(redis.connected);
    EXPECT_TRUE(logged(h, "Redis is reachable again; DovaRaze caches in Redis again"));
    EXPECT_TRUE(cached_texts(h, h.g.text).empty());
    EXPECT_EQ(in_redis(), (std::vector<std::string>{"four", "three", "two"}));
    h.run(redis.disconnect());
}
