// Every text channel's last three messages, kept for the replay into a recreated channel.
#include "tests/dovaraze/messages/messages_support.hpp"

#include "dovaraze/backup/message_cache.hpp"
#include "tests/support/redis_server.hpp"
#include "tarnlink/redis_client.hpp"

using namespace messages_testing;

namespace {

std::vector<std::string> cached_texts(Harness& h, Snowflake channel) {
    std::vector<std::string> out;
    if (const auto* list = h.cog().backup().message_cache().message_cache().get(channel))
        for (const auto& record : *list) out.push_back(record["content"].get<std::string>());
    return out;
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
    EXPECT_EQ(h.cog().backup().message_cache().message_cache().at(h.g.text)[1]["is_bot"], true);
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
    auto client = tarnlink::RedisClient::from_url(h.loop.clock(), server->url());
    h.run(client->command({"FLUSHDB"}));
    auto& redis = h.cog().redis_cache();
    redis.client_source = [&](host::Clock&) { return client.get(); };
    h.run(redis.connect());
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

// Redis goes away under the message path and comes back: the messages posted meanwhile are kept
// in memory (the one whose read found Redis gone too), and the first message after the next
// reconnection try, ten seconds on, takes them to Redis, with no backup run needed.
TEST(MessageCacheUpdate, AfterARedisOutageMessagesGoBackToRedis) {
    auto server = RedisServer::launch();
    if (!server) GTEST_SKIP() << "redis-server is not installed";
    Guild guild;
    Harness& h = guild.h;
    auto client = tarnlink::RedisClient::from_url(h.loop.clock(), server->url());
    auto& redis = h.cog().redis_cache();
    redis.client_source = [&](host::Clock&) { return client.get(); };
    h.run(redis.connect());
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
