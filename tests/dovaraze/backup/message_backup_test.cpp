// Refreshing a channel's cached last messages from its history.
#include "tests/dovaraze/backup/backup_support.hpp"
#include "dovaraze/backup/cached_message.hpp"

using namespace backup_testing;
using host::json;

namespace {

host::TextChannelPtr text_channel(Harness& h, Snowflake id) {
    return std::dynamic_pointer_cast<host::TextChannel>(h.guild()->get_channel(id));
}

std::vector<json> refresh(Harness& h, Snowflake channel_id) {
    return h.run(h.cog().backup().message_cache().backup_channel_messages(text_channel(h, channel_id)));
}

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
    for (const char* text : {"one", "two", "three", "four"}) h.discord.seed_message(h.g.text, h.g.member, text, 10);
    h.start();
    auto records = refresh(h, h.g.text);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["content"], "four");
    EXPECT_EQ(records[2]["content"], "two");
    EXPECT_EQ(h.cog().backup().message_cache().message_cache().at(h.g.text), records);

    const json& r = records[0];
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "author_id", "author_name", "author_avatar", "content", "timestamp",
                                              "attachments", "embeds", "is_bot"}));
    json newest = h.discord.messages(h.g.text)[0];
    EXPECT_EQ(r["id"], std::stoull(newest["id"].get<std::string>()));
    EXPECT_EQ(r["author_id"], h.g.member);
    EXPECT_EQ(r["author_name"], "member");
    EXPECT_TRUE(r["author_avatar"].is_string());
    EXPECT_EQ(r["timestamp"].get<std::string>().substr(r["timestamp"].get<std::string>().size() - 6), "+00:00");
    EXPECT_EQ(r["attachments"], json::array());
    EXPECT_EQ(r["embeds"], json::array());
    EXPECT_EQ(r["is_bot"], false);

    // A channel that has gone quiet replaces what was cached with nothing.
    h.cog().backup().message_cache().message_cache()[h.g.announcement] = {json{{"id", 1}}};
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
    h.cog().backup().message_cache().message_cache()[h.g.text] = {json{{"id", 1}}};
    h.discord.add_fault(history_fault(429, 3));
    double start = now_monotonic(h);
    EXPECT_TRUE(refresh(h, h.g.text).empty());
    EXPECT_DOUBLE_EQ(now_monotonic(h) - start, 7.0);
    EXPECT_EQ(lines_starting(h, "Rate limited on channel "),
              (std::vector<std::string>{"Rate limited on channel " + id + ", waiting 1.00s (attempt 1/3)",
                                        "Rate limited on channel " + id + ", waiting 2.00s (attempt 2/3)",
                                        "Rate limited on channel " + id + ", waiting 4.00s (attempt 3/3)"}));
    EXPECT_EQ(h.logs.extension().texts(spdlog::level::err),
              std::vector<std::string>{"Failed to backup messages for channel " + id + " after 3 retries"});
    EXPECT_EQ(h.cog().backup().message_cache().message_cache().at(h.g.text), (std::vector<json>{json{{"id", 1}}}));

    // Limited once, then answered: stored after a one-second wait.
    h.discord.add_fault(history_fault(429, 1));
    start = now_monotonic(h);
    auto records = refresh(h, h.g.text);
    EXPECT_DOUBLE_EQ(now_monotonic(h) - start, 1.0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(h.cog().backup().message_cache().message_cache().at(h.g.text), records);
}

TEST(MessageBackup, RefusalLeavesTheCacheAlone) {
    Harness h;
    h.discord.seed_message(h.g.text, h.g.member, "hello", 10);
    h.start();
    const std::string id = std::to_string(h.g.text);
    h.cog().backup().message_cache().message_cache()[h.g.text] = {json{{"id", 1}}};
    h.discord.add_fault(history_fault(403, 1));
    EXPECT_TRUE(refresh(h, h.g.text).empty());
    auto errors = h.logs.extension().texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("HTTP error backing up messages for channel " + id + ": 403 Forbidden", 0), 0u) << errors[0];
    EXPECT_EQ(h.discord.journal().count("GET", "/channels/{channel_id}/messages"), 1u);

    EXPECT_EQ(h.cog().backup().message_cache().message_cache().at(h.g.text), (std::vector<json>{json{{"id", 1}}}));
}

// Inside a backup: unreadable channels are skipped without a pause, the rest are refreshed.
TEST(MessageBackup, BackupRefreshesReadableChannels) {
    Harness h;
    h.discord.seed_message(h.g.text, h.g.member, "a", 10);
    h.discord.seed_message(h.g.text, h.g.member, "b", 5);
    emulator::ChannelSpec hidden("hidden", emulator::guild_text);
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
    EXPECT_EQ(lines_starting(h, "Message backup completed: "),
              std::vector<std::string>{"Message backup completed: 2 messages from 3 channels"});
    EXPECT_FALSE(h.cog().backup().message_cache().message_cache().contains(hidden_id));
    EXPECT_EQ(h.cog().backup().message_cache().message_cache().at(h.g.text).size(), 2u);
}
