// Replaying a deleted channel's cached messages into the channel recreated in its place.
#include "tests/dovaraze/backup/backup_support.hpp"
#include "dovaraze/backup/cached_message.hpp"

using namespace backup_testing;
using host::json;

namespace {

// Replays cached messages into a fresh channel through a webhook and checks the posts, the log and
// whether the webhook is gone. replay() does the whole round: it fills the cache under the deleted
// channel's id, creates the new channel, runs the restoration and returns what was posted. It
// returns only when the restoration is over, so a fault has to be queued beforehand or added by a
// coroutine running alongside. Each test calls h.start() first.
constexpr const char* kStart =
    "<:synchronize:1413693633646825482> **DovaRaze Recovery**: Restoring recent messages from this channel...";

// Gives null when the bot does not know the channel or it is not a text channel, so replay()
// settles the loop before calling this.
host::TextChannelPtr replay_target(Harness& h, Snowflake id) {
    return std::dynamic_pointer_cast<host::TextChannel>(h.guild()->get_channel(id));
}

// A cached record as the cache keeps it (only the keys the replay reads matter).
json cached(std::string content, std::string author, bool is_bot = false, std::string avatar = "") {
    // An empty avatar means the record has none, and the replay then posts with the bot's own
    // avatar.
    return json{{"content", std::move(content)}, {"author_name", std::move(author)}, {"author_avatar", std::move(avatar)},
                {"is_bot", is_bot}};
}

// The replay of the records cached under `deleted` (newest first) into a fresh channel; its
// messages, oldest first.
json replay(Harness& h, std::vector<json> records, Snowflake deleted = 424242) {
    auto& cache = h.cog().backup().message_cache();
    if (!records.empty())
        for (auto& record : records) cache.message_cache()[deleted].emplace_back(std::move(record));
    Snowflake fresh = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("restored"));
    // Lets the bot take in the channel just created on the emulator; the lookup on the next line
    // depends on it.
    h.settle();
    h.run(cache.restore_channel_messages(replay_target(h, fresh), deleted));
    json messages = h.discord.messages(fresh);
    // The emulator lists messages newest first; reversed, index 0 is the start notice.
    std::reverse(messages.begin(), messages.end());
    return messages;
}

std::vector<std::string> posted_texts(const json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["content"]);
    return out;
}

emulator::Fault replay_fault(std::string method, std::string path, int status, int times = -1) {
    emulator::Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.status = status;
    f.times = times;
    return f;
}

}  // namespace

TEST(MessageReplay, NothingCachedPostsNothing) {
    Harness h;
    h.start();
    EXPECT_TRUE(replay(h, {}).empty());
    EXPECT_TRUE(logged(h, "No cached messages found for channel 424242"));
    // The empty cache is noticed before a webhook is created, so there is nothing to clean up.
    EXPECT_EQ(h.discord.journal().count("POST", "/channels/{channel_id}/webhooks"), 0u);
}

// Oldest first between the two notices, under each author's name, cut to Discord's 2000
// characters, blank ones passed over; no post pings anyone; the webhook is gone afterwards.
TEST(MessageReplay, PostsTheCachedMessagesOldestFirstWithoutPinging) {
    Harness h;
    h.start();
    // The text has 2001 characters but 2011 bytes, as each é takes two. The cut must count
    // characters: 1990 + 7 + 3 dots = 2000. Cutting at 1997 bytes would split an é in half.
    const std::string long_text = std::string(1990, 'a') + "éééééééééé" + "b";  // 2001 characters
    const std::string pings = fmt::format("@everyone <@&{}> <@{}> newest", h.g.member_role, h.g.member);
    json messages = replay(h, {cached(pings, "Carol", true, "https://cdn.example/carol.png"),
                               cached("   \n ", "Blank"), cached(long_text, "Bob"), cached("oldest", "Alice")});
    // The blank record is missing from the posts and from the count, so four cached records end in
    // "Restored 3 messages".
    const std::vector<std::string> expected{kStart, "oldest", std::string(1990, 'a') + "ééééééé...",
                                            pings,
                                            "<:check:1328304584464273449> **DovaRaze Recovery Complete**: Restored 3 messages"};
    EXPECT_EQ(posted_texts(messages), expected);
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[0]["author"]["username"], "DovaRaze System");
    EXPECT_EQ(messages[1]["author"]["username"], "Alice");
    EXPECT_EQ(messages[3]["author"]["username"], "Carol [BOT]");
    EXPECT_EQ(messages[3]["author"]["avatar_url"], "https://cdn.example/carol.png");
    EXPECT_EQ(messages[1]["author"]["avatar_url"], h.bot->user()->display_avatar().url());
    // The notices are checked as well. The mention text itself was posted unchanged, as the list
    // above shows, so the pings are held back by the way the message is sent and not by editing
    // it.
    for (const auto& m : messages) {
        EXPECT_FALSE(m["mention_everyone"].get<bool>());
        EXPECT_TRUE(m["mention_roles"].empty());
        EXPECT_TRUE(m["mentions"].empty());
    }
    EXPECT_TRUE(h.discord.webhooks(h.g.guild).empty());
    EXPECT_TRUE(logged(h, "Restored 3 messages to channel restored"));
}

// Whatever fails once the webhook exists, the webhook is removed; a removal that fails is logged.
TEST(MessageReplay, TheWebhookNeverOutlivesTheReplay) {
    struct Case {
        const char* name;
        emulator::Fault fault;
        std::string record;
        bool webhook_left;
    };
    // `record` is the piece of log text each case must produce. A 403 gives the same text whether
    // the creation or the start notice is refused. The two 500 cases on posting use the same fault
    // and differ only in when it strikes: on the start notice it ends the replay, on a single
    // message it costs just that message.
    const std::vector<Case> cases = {
        {"creation refused", replay_fault("POST", "/channels/{channel_id}/webhooks", 403),
         "No permission to create webhook in restored for message restoration", false},
        {"start notice refused", replay_fault("POST", "/webhooks/{webhook_id}/{webhook_token}", 403, 1),
         "No permission to create webhook in restored for message restoration", false},
        {"start notice fails", replay_fault("POST", "/webhooks/{webhook_id}/{webhook_token}", 500, 1),
         "Error restoring messages to channel ", false},
        {"one post fails", replay_fault("POST", "/webhooks/{webhook_id}/{webhook_token}", 500, 1),
         "Error restoring individual message: ", false},
        {"deletion fails", replay_fault("DELETE", "/webhooks/{webhook_id}", 500),
         "Failed to delete message recovery webhook in restored: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case keeps its faults, log lines and webhooks out of the next
        // one's checks.
        Harness h;
        h.start();
        if (std::string(c.name) == "one post fails") {
            // The start notice goes through; the first replayed post fails.
            auto later = [](Harness* h, emulator::Fault f) -> host::Async<void> {
                // The first post counted is the start notice. Adding the fault any earlier would
                // spend its single use there and repeat the case above.
                while (h->discord.journal().count("POST", "/webhooks/{webhook_id}/{webhook_token}") < 1)
                    co_await h->bot->clock().sleep(std::chrono::milliseconds(10));
                h->discord.add_fault(f);
            };
            // The lambda captures nothing and takes what it needs as arguments, which the
            // coroutine's frame keeps. Captures would be gone with the lambda at the end of this
            // block, while the coroutine is still waiting during replay().
            host::spawn(h.bot->executor(), later(&h, c.fault), "fault");
        } else {
            h.discord.add_fault(c.fault);
        }
        json messages = replay(h, {cached("two", "Bob"), cached("one", "Alice")});
        EXPECT_TRUE(h.logs.extension().contains(c.record)) << c.record;
        EXPECT_EQ(h.discord.webhooks(h.g.guild).empty(), !c.webhook_left);
        if (std::string(c.name) == "one post fails") {
            // Two records were cached and one post failed: the replay went on to its closing
            // notice, which counts only what was posted.
            EXPECT_EQ(posted_texts(messages).back(),
                      "<:check:1328304584464273449> **DovaRaze Recovery Complete**: Restored 1 messages");
        }
    }
}
