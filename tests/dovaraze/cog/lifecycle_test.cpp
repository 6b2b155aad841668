// Loading the extension into a bot, its start-up lines, folders and loops, and its unload.
#include "dovaraze/cog/dovaraze.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

using namespace testing_support;

// Only the first eight info lines are compared, in order, so lines logged later in the start-up do
// not break the test.
TEST(Lifecycle, LoadsFromItsLibraryAndLogsItsStartUp) {
    Harness h;
    h.start();
    auto& cog = h.cog();
    EXPECT_EQ(cog.APP_ID(), std::optional<Snowflake>(h.bot_user));
    for (auto sub : {"config", "backups", "cache"}) EXPECT_TRUE(std::filesystem::is_directory(h.data.path() / sub));
    auto lines = h.logs.extension().texts(spdlog::level::info);
    std::vector<std::string> expected{
        "Enhanced DovaRaze system initialized - waiting for cog load...",
        "DovaRaze cog loaded - waiting for bot to be ready...",
        "DovaRaze cog loaded successfully",
        "Starting DovaRaze task loops from on_ready...",
        "Backup servers task started",
        "Clear old actions task started",
        "Save configs task started",
        "All DovaRaze task loops started successfully",
    };
    // Fatal on purpose: the next line forms begin() plus expected.size(), which would run past the
    // end of a shorter log.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected.size()), expected);
}

TEST(Lifecycle, ListenerForAChannelDeletionReceivesTheEvent) {
    Harness h;
    h.start();
    int calls = 0;
    host::ChannelPtr seen;
    // The listener captures the two locals by reference and keeps the channel pointer, so the id
    // can still be read once the event has been handled.
    h.bot->add_listener<host::ChannelPtr>("guild_channel_delete", [&](host::ChannelPtr c) -> host::Async<void> {
        ++calls;
        seen = c;
        co_return;
    });
    h.actor(h.g.admin).delete_channel(h.g.voice);
    // The deletion reaches the listener through the event loop, so the loop has to settle before
    // the counter is read.
    h.settle();
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->id, h.g.voice);
}
