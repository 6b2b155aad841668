/*
 * Checks how pruning by age shrinks the records of recent actions and recent messages, both nested
 * by guild and then user, and what the insertion-ordered map promises its callers. The pruning
 * tests hand the current time in as a plain number, so the boundary can be hit exactly without a
 * clock. Emptiness travels upwards: a list left empty takes its key with it, then its user, then
 * its guild. The map test covers key order, stable references, and copies and moves.
 */
#include "dovaraze/core/ordered_map.hpp"
#include "dovaraze/cog/pruning.hpp"

#include <gtest/gtest.h>

using namespace dovaraze;

namespace {

constexpr double kNow = 1'767'268'800.0;
// One day of 86400 s before kNow. Both values and the half-second offsets used below are exact in
// a double, so the tests can compare for equality right at the boundary.
constexpr double kCutoff = kNow - 86400.0;

// The channel is the same for every entry, so two entries built from equal content and time
// compare equal in the expected lists.
RecentMessageEntry entry(const std::string& content, double timestamp) {
    RecentMessageEntry e;
    e.content = content;
    e.timestamp = timestamp;
    e.channel_id = 1;
    return e;
}

}  // namespace

TEST(Pruning, DropsTimestampsAtOrBeforeTheCutoffAndWhatIsLeftEmpty) {
    RecentActions actions;
    RecentMessageContents messages;

    // Guild 1, user 10: a mixed history; the kept items keep their order.
    ActionHistory& h = actions[1][10];
    // The first two are dropped and the other three stay. kCutoff + 1 stands before kCutoff + 0.5
    // to show that the list is filtered item by item, neither sorted nor assumed to be sorted.
    h["channel_delete"] = TimestampList{kCutoff - 5, kCutoff, kCutoff + 1, kCutoff + 0.5, kNow};
    h["ban"] = TimestampList{kCutoff};              // exactly 86400 s old: dropped, key removed
    h["kick"] = TimestampList{};                     // empty before the run: removed
    h["mentions"] = TimestampList{kNow - 86399};     // 86399 s old: kept
    h[kChannelIdsKey] = ChannelIdSet{};              // kept beside a non-empty list, even empty
    h[kBotStatusKey] = BotStatus{true, false};
    // User 11: only old lists beside the exempt keys: removed with them.
    ActionHistory& g = actions[1][11];
    g["everyone_pings"] = TimestampList{kCutoff - 100};
    g[kChannelIdsKey] = ChannelIdSet{5, 6};
    g[kBotStatusKey] = BotStatus{};
    // Guild 2: every user emptied; guild 3: no user at all.
    actions[2][20]["role_create"] = TimestampList{kCutoff};
    // Indexing alone creates the guild with no users, so pruning must also remove entries that
    // were empty before it ran.
    actions[3];

    messages[1][10] = {entry("old", kCutoff), entry("a", kCutoff + 1), entry("b", kNow)};
    messages[1][11] = {entry("gone", kCutoff - 1)};
    // Guilds 4 and 5 appear only in the messages, which shows that this map is cleaned up
    // independently of the actions.
    messages[4][40] = {entry("gone", kCutoff)};
    messages[5];

    prune_action_history(actions, messages, kNow);

    EXPECT_EQ(actions.keys(), std::vector<Snowflake>{1});
    EXPECT_EQ(actions.at(1).keys(), std::vector<Snowflake>{10});
    const ActionHistory& kept = actions.at(1).at(10);
    EXPECT_EQ(kept.keys(), (std::vector<std::string>{"channel_delete", "mentions", kChannelIdsKey, kBotStatusKey}));
    EXPECT_EQ(std::get<TimestampList>(kept.at("channel_delete")), (TimestampList{kCutoff + 1, kCutoff + 0.5, kNow}));
    EXPECT_EQ(std::get<TimestampList>(kept.at("mentions")), TimestampList{kNow - 86399});
    EXPECT_EQ(std::get<BotStatus>(kept.at(kBotStatusKey)), (BotStatus{true, false}));

    EXPECT_EQ(messages.keys(), std::vector<Snowflake>{1});
    EXPECT_EQ(messages.at(1).keys(), std::vector<Snowflake>{10});
    EXPECT_EQ(messages.at(1).at(10), (std::vector<RecentMessageEntry>{entry("a", kCutoff + 1), entry("b", kNow)}));
}

// The exempt keys have no age of their own and live as long as a timestamp list beside them. At
// kNow + 86399 the cutoff is kNow - 1, so the mention at kNow holds the user; one second later the
// cutoff equals kNow, the mention goes, and the ids, user and guild go with it.
TEST(Pruning, ChannelIdsAndBotStatusAreNeverPrunedByAge) {
    RecentActions actions;
    RecentMessageContents messages;
    ActionHistory& h = actions[1][10];
    h[kChannelIdsKey] = ChannelIdSet{1, 2, 3};
    h["reply_mentions"] = TimestampList{kNow};
    prune_action_history(actions, messages, kNow + 86399);
    EXPECT_EQ(std::get<ChannelIdSet>(actions.at(1).at(10).at(kChannelIdsKey)), (ChannelIdSet{1, 2, 3}));
    prune_action_history(actions, messages, kNow + 86400);
    EXPECT_TRUE(actions.empty());
}

TEST(OrderedMapTest, KeepsInsertionOrderAndStableReferences) {
    OrderedMap<int, std::string> m;
    // This reference is held across the 990 insertions and erasures below; storage that moved its
    // values while growing would leave it dangling.
    std::string& first = m[3];
    first = "three";
    m[1] = "one";
    m[2] = "two";
    for (int i = 10; i < 1000; ++i) m[i] = "x";
    EXPECT_EQ(&m.at(3), &first);
    for (int i = 10; i < 1000; ++i) m.erase(i);

    m.insert_or_assign(3, "THREE");  // a replaced value keeps its place
    EXPECT_EQ(m.keys(), (std::vector<int>{3, 1, 2}));
    // Read through the old reference: replacing a value assigns into the existing slot rather than
    // making a new one.
    EXPECT_EQ(first, "THREE");
    m.erase(1);
    m[1] = "again";  // a removed key comes back at the end
    EXPECT_EQ(m.keys(), (std::vector<int>{3, 2, 1}));

    OrderedMap<int, std::string> copy = m;
    // Changing the copy must leave the original alone, so the copy owns its values.
    copy[2] = "changed";
    EXPECT_EQ(m.at(2), "two");
    EXPECT_EQ(copy.keys(), m.keys());
    OrderedMap<int, std::string> moved = std::move(copy);
    EXPECT_EQ(moved.at(2), "changed");
    EXPECT_TRUE(moved.contains(3));
    // Erasing and looking up after the move shows that the new map's lookup refers to its own
    // entries.
    moved.erase(3);
    EXPECT_EQ(moved.find(3), moved.end());
}
