// Refreshing a channel's cached last messages from its history.
#include "tests/dovaraze/backup/backup_support.hpp"
#include "dovaraze/backup/cached_message.hpp"
#include "dovaraze/enforcement/cache_codec.hpp"
#include "tarnlink/redis_client.hpp"
#include "tests/support/redis_server.hpp"

using namespace backup_testing;
using host::json;

namespace {

// Checks how a channel's last messages are refreshed from an emulated Discord and where the
// resulting list is kept. Tests seed history or queue faults on the history route, call refresh()
// for one channel or run_backup() for the guild, then compare the result with the cache's
// in-memory map through kept(). Waits are measured by reading the clock before and after a call.
// The last test puts Redis behind the cache, and a list is then expected either in Redis or in the
// map. Each test calls h.start() before its first refresh or backup.
host::TextChannelPtr text_channel(Harness& h, Snowflake id) {
    return std::dynamic_pointer_cast<host::TextChannel>(h.guild()->get_channel(id));
}

// Runs the refresh to its end on the harness loop and gives JSON that compares directly with
// kept(). An empty result is ambiguous, since a quiet channel and a failed fetch both give one, so
// the tests look at kept() as well to tell them apart.
std::vector<json> refresh(Harness& h, Snowflake channel_id) {
    return dovaraze::stored_forms(h.run(h.cog().backup().message_cache().backup_channel_messages(text_channel(h, channel_id))));
}

// The channel's list as the cache keeps it, in stored form.
std::vector<json> kept(Harness& h, Snowflake channel_id) {
    // at() throws for a channel with no entry, so a missing list fails the test rather than
    // passing for an empty one.
    return dovaraze::stored_forms(h.cog().backup().message_cache().message_cache().at(channel_id));
}

// Puts a list in the cache as a store would have given it back.
void keep(Harness& h, Snowflake channel_id, const json& record) {
    // The whole list is replaced, and operator[] makes the entry if there is none. The tests pass
    // a record with nothing but an id, a marker that any real refresh would visibly overwrite.
    h.cog().backup().message_cache().message_cache()[channel_id] = {dovaraze::CachedMessage(record)};
}

// The path is the route's template rather than one channel's address, so the fault hits whichever
// channel's history is read next. Once `times` requests have been answered with `status`, later
// ones get through.
emulator::Fault history_fault(int status, int times) {
    emulator::Fault fault;
    fault.method = "GET";
    fault.path = "/channels/{channel_id}/messages";
    fault.status = status;
    fault.times = times;
    return fault;
}

}  // namespace

TEST(MessageBackup, StoresTheNewestThreeNewestFirst) {
    Harness h;
    // All four are seeded with the same 10, so the seeding order alone makes "four" the newest and
    // leaves "one" outside the three that are kept.
    for (const char* text : {"one", "two", "three", "four"}) h.discord.seed_message(h.g.text, h.g.member, text, 10);
    h.start();
    auto records = refresh(h, h.g.text);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["content"], "four");
    EXPECT_EQ(records[2]["content"], "two");
    EXPECT_EQ(kept(h, h.g.text), records);

    const json& r = records[0];
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    // Comparing the keys as a list fixes their order too. The order is not alphabetical, so this
    // also relies on host::json keeping keys as they were inserted; adding, dropping or moving a
    // field of the stored form fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "author_id", "author_name", "author_avatar", "content", "timestamp",
                                              "attachments", "embeds", "is_bot"}));
    json newest = h.discord.messages(h.g.text)[0];
    // Discord's JSON carries ids as strings while the cache stores them as numbers, hence the
    // conversion before comparing.
    EXPECT_EQ(r["id"], std::stoull(newest["id"].get<std::string>()));
    EXPECT_EQ(r["author_id"], h.g.member);
    EXPECT_EQ(r["author_name"], "member");
    EXPECT_TRUE(r["author_avatar"].is_string());
    // The last six characters must be an explicit UTC offset; a time ending in "Z" or without an
    // offset would fail.
    EXPECT_EQ(r["timestamp"].get<std::string>().substr(r["timestamp"].get<std::string>().size() - 6), "+00:00");
    EXPECT_EQ(r["attachments"], json::array());
    EXPECT_EQ(r["embeds"], json::array());
    EXPECT_EQ(r["is_bot"], false);

    // A channel that has gone quiet replaces what was cached with nothing.
    keep(h, h.g.announcement, json{{"id", 1}});
    // Nothing was seeded in this channel, so the fetch succeeds with no messages. That must clear
    // the marker, whereas the failing fetches in the tests below return nothing too but must keep
    // it.
    EXPECT_TRUE(refresh(h, h.g.announcement).empty());
    EXPECT_TRUE(h.cog().backup().message_cache().message_cache().at(h.g.announcement).empty());
}

// Rate limited without a wait of its own: 1, 2 and 4 seconds, then it gives up and leaves the
// cached list alone.
TEST(MessageBackup, RateLimitsBackOffThenGiveUp) {
    Harness h;
    h.discord.seed_message(h.g.text, h.g.member, "hello", 10);
    h.start();
    const std::string id = std::to_string(h.g.text);
    keep(h, h.g.text, json{{"id", 1}});
    h.discord.add_fault(history_fault(429, 3));
    double start = now_monotonic(h);
    EXPECT_TRUE(refresh(h, h.g.text).empty());
    // The wait follows every refused attempt, the third included: 1 + 2 + 4 = 7 seconds. Exact
    // equality also needs the requests themselves to take no time on this clock.
    EXPECT_DOUBLE_EQ(now_monotonic(h) - start, 7.0);
    EXPECT_EQ(lines_starting(h, "Rate limited on channel "),
              (std::vector<std::string>{"Rate limited on channel " + id + ", waiting 1.00s (attempt 1/3)",
                                        "Rate limited on channel " + id + ", waiting 2.00s (attempt 2/3)",
                                        "Rate limited on channel " + id + ", waiting 4.00s (attempt 3/3)"}));
    EXPECT_EQ(h.logs.extension().texts(spdlog::level::err),
              std::vector<std::string>{"Failed to backup messages for channel " + id + " after 3 retries"});
    EXPECT_EQ(kept(h, h.g.text), (std::vector<json>{json{{"id", 1}}}));

    // Limited once, then answered: stored after a one-second wait.
    h.discord.add_fault(history_fault(429, 1));
    // Read afresh because the first part has already moved the clock on by seven seconds.
    start = now_monotonic(h);
    auto records = refresh(h, h.g.text);
    EXPECT_DOUBLE_EQ(now_monotonic(h) - start, 1.0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(kept(h, h.g.text), records);
}

TEST(MessageBackup, RefusalLeavesTheCacheAlone) {
    Harness h;
    h.discord.seed_message(h.g.text, h.g.member, "hello", 10);
    h.start();
    const std::string id = std::to_string(h.g.text);
    keep(h, h.g.text, json{{"id", 1}});
    h.discord.add_fault(history_fault(403, 1));
    EXPECT_TRUE(refresh(h, h.g.text).empty());
    auto errors = h.logs.extension().texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 compared to 0 is a prefix test, which leaves the rest of the error
    // text open.
    EXPECT_EQ(errors[0].rfind("HTTP error backing up messages for channel " + id + ": 403 Forbidden", 0), 0u) << errors[0];
    // A 403 is final, unlike a 429. The fault covers one request only, so a retry would have
    // succeeded, shown up here as a second GET and replaced the marker.
    EXPECT_EQ(h.discord.journal().count("GET", "/channels/{channel_id}/messages"), 1u);

    EXPECT_EQ(kept(h, h.g.text), (std::vector<json>{json{{"id", 1}}}));
}

// Inside a backup: unreadable channels are skipped without a pause, the rest are refreshed.
TEST(MessageBackup, BackupRefreshesReadableChannels) {
    Harness h;
    h.discord.seed_message(h.g.text, h.g.member, "a", 10);
    h.discord.seed_message(h.g.text, h.g.member, "b", 5);
    emulator::ChannelSpec hidden("hidden", emulator::guild_text);
    // The last field is the deny mask: the bot's role loses read_message_history in this channel
    // but can still view it.
    hidden.overwrites = {{h.g.bot_role, 0, 0, emulator::perm::read_message_history}};
    // Without Administrator, so the channel's overwrite applies to the bot.
    h.discord.set_role_permissions(h.g.guild, h.g.bot_role,
                                   emulator::perm::view_channel | emulator::perm::send_messages |
                                       emulator::perm::read_message_history);
    Snowflake hidden_id = h.discord.create_channel(h.g.guild, hidden);
    h.start();
    double start = now_monotonic(h);
    ASSERT_TRUE(run_backup(h).first);
    EXPECT_DOUBLE_EQ(now_monotonic(h) - start, 0.5 * 2);  // general and announcements
    EXPECT_TRUE(h.logs.extension().contains("No permission to read message history in hidden"));
    EXPECT_TRUE(h.logs.extension().contains("Backed up 2 messages from general"));
    // The channel total includes the skipped one: general gives 2 messages, announcements 0 and
    // hidden none, which makes 2 messages from 3 channels.
    EXPECT_EQ(lines_starting(h, "Message backup completed: "),
              std::vector<std::string>{"Message backup completed: 2 messages from 3 channels"});
    // A skipped channel gets no entry at all, not even the empty list that a quiet channel gets.
    EXPECT_FALSE(h.cog().backup().message_cache().message_cache().contains(hidden_id));
    EXPECT_EQ(h.cog().backup().message_cache().message_cache().at(h.g.text).size(), 2u);
}

// Redis in use, then killed mid-run: the backups go on caching the channel's messages in memory,
// where they can be read back; once a server answers again, Redis is used again.
TEST(MessageBackup, ARedisOutageKeepsTheMessagesInMemoryUntilRedisIsBack) {
    auto server = testing_support::RedisServer::launch();
    if (!server) GTEST_SKIP() << "redis-server is not installed";
    Harness h;
    h.discord.seed_message(h.g.text, h.g.member, "one", 30);
    h.start();
    auto client = tarnlink::RedisClient::from_url(h.loop.clock(), server->url());
    auto& redis = h.cog().redis_cache();
    // Set before connect() so that the connection goes to the server launched above. The lambda
    // hands out a raw pointer; `client` keeps the ownership.
    redis.client_source = [&](host::Clock&) { return client.get(); };
    h.run(redis.connect());
    auto& cache = h.cog().backup().message_cache();
    const std::string key = "dovaraze:messages:" + std::to_string(h.g.text);
    auto contents = [&](const std::vector<json>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r["content"]);
        return out;
    };
    // Reads the key with the client directly, past the cache, so it shows what was really stored:
    // gzip-compressed, encoded records. A missing key gives an empty list.
    auto in_redis = [&] {
        auto stored = h.run(client->get(key));
        return stored ? contents(dovaraze::decode_value(dovaraze::gzip_decompress(*stored)).get<std::vector<json>>())
                      : std::vector<std::string>{};
    };

    ASSERT_TRUE(run_backup(h).first);
    EXPECT_EQ(in_redis(), std::vector<std::string>{"one"});
    // While Redis takes the list, no second copy is left in memory.
    EXPECT_FALSE(cache.message_cache().contains(h.g.text));

    server->kill();
    h.discord.seed_message(h.g.text, h.g.member, "two", 20);
    ASSERT_TRUE(run_backup(h).first);
    EXPECT_FALSE(redis.connected);
    EXPECT_TRUE(logged(h, "Redis is unreachable; DovaRaze caches in memory until it is back"));
    // "one" had been stored only in the server that was killed. It is here because each backup
    // reads the channel's history from Discord again, so the outage loses nothing that Discord
    // still has.
    EXPECT_EQ(contents(kept(h, h.g.text)), (std::vector<std::string>{"two", "one"}));
    EXPECT_EQ(contents(h.run(cache.cached_messages(h.g.text))), (std::vector<std::string>{"two", "one"}));
    // Still down at the next try: memory again, and no line per failed try.
    h.loop.run_for(std::chrono::seconds(11));
    h.discord.seed_message(h.g.text, h.g.member, "three", 10);
    ASSERT_TRUE(run_backup(h).first);
    EXPECT_EQ(contents(kept(h, h.g.text)), (std::vector<std::string>{"three", "two", "one"}));
    EXPECT_EQ(h.logs.extension().count_lines("Redis is unreachable; DovaRaze caches in memory until it is back"), 1u);

    ASSERT_TRUE(server->restart());
    // Gets past the pause between connection tries; the next backup then finds the server
    // answering.
    h.loop.run_for(std::chrono::seconds(11));
    h.discord.seed_message(h.g.text, h.g.member, "four", 0);
    ASSERT_TRUE(run_backup(h).first);
    EXPECT_TRUE(redis.connected);
    EXPECT_TRUE(logged(h, "Redis is reachable again; DovaRaze caches in Redis again"));
    // Four messages exist by now and three are kept, so "one" drops out. "four" was never in
    // memory, which shows that the list was refreshed before being stored.
    EXPECT_EQ(in_redis(), (std::vector<std::string>{"four", "three", "two"}));
    // The list kept during the outage must go once Redis has the newer one, or two differing lists
    // would exist for the channel.
    EXPECT_FALSE(cache.message_cache().contains(h.g.text));
    EXPECT_EQ(contents(h.run(cache.cached_messages(h.g.text))), (std::vector<std::string>{"four", "three", "two"}));
}
