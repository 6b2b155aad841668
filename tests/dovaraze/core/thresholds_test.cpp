/*
 * Checks that a Thresholds map keeps its keys in insertion order through loading, saving, copying
 * and changing, while equality ignores that order. The first test sends JSON text through
 * DovaRazeConfig and back and compares the text exactly. The second applies one change per case to
 * a copy of a starting map, then compares iteration, size and lookup by key. The last compares
 * pairs of maps from both sides and checks that a copy is independent of its source.
 */
#include "dovaraze/core/config.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/core/thresholds.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using dovaraze::DovaRazeConfig;
using dovaraze::Thresholds;
using host::json;

namespace {

using Entries = std::vector<std::pair<std::string, std::int64_t>>;

// Flattens the map in iteration order, so comparing two results also compares key order, which
// Thresholds' own equality leaves out.
Entries entries(const Thresholds& thresholds) {
    Entries out;
    for (const auto& [key, value] : thresholds) out.emplace_back(key, value);
    return out;
}

// A configuration file as the store writes it, holding these thresholds.
std::string file_with(const json& thresholds) {
    // Starting from a default configuration's own output fills in every other field, so the whole
    // text can be compared after a round trip, not just the thresholds.
    json data = DovaRazeConfig{}.to_dict();
    data["thresholds"] = thresholds;
    return dovaraze::to_json_text(data);
}

}  // namespace

TEST(Thresholds, AnyKeysInAnyOrderAreSavedAgainByteForByte) {
    const char* const stored[] = {
        R"({})",
        // Known types only, some missing, in their usual order.
        R"({"channel_delete": 3, "ban": 9, "invite_create": 1})",
        // Known types out of their usual order.
        R"({"kick": 9, "ban": 1, "channel_create": 3})",
        // Keys of no known type between known ones.
        R"({"channel_create": 3, "legacy_limit": 7, "channel_delete": 3, "zzz": -1})",
        R"({"only": 1, "unknown": 2})",
        // Every known type, the first moved to the end.
        R"({"channel_delete": 3, "role_create": 3, "role_delete": 3, "ban": 4, "kick": 4, "bot_add": 1,
            "webhook_create": 3, "permissions_update": 3, "dangerous_permissions": 2, "mass_mentions": 8,
            "everyone_ping": 3, "multiple_actions": 5, "server_name_change": 2, "nickname_change": 3,
            "admin_grant": 2, "mass_timeout": 3, "invite_create": 5, "channel_create": 3})",
    };
    for (const char* limits : stored) {
        SCOPED_TRACE(limits);
        const json object = json::parse(limits);
        // The text is written by the same to_json_text used on the result, so the spacing and line
        // breaks of the literals above play no part in the comparison.
        const std::string text = file_with(object);
        const DovaRazeConfig loaded = DovaRazeConfig::from_dict(json::parse(text));
        EXPECT_EQ(dovaraze::to_json_text(loaded.to_dict()), text);
        Entries expected;
        // Expected entries come from the parsed object rather than from Thresholds, so a key
        // dropped or moved in loading shows up here as well as in the text.
        for (const auto& [key, value] : object.items()) expected.emplace_back(key, value.get<std::int64_t>());
        EXPECT_EQ(entries(loaded.thresholds), expected);
        EXPECT_EQ(loaded.thresholds.size(), expected.size());
        // A copy has to carry the key order too, not only the values.
        const DovaRazeConfig copy = loaded;
        EXPECT_EQ(dovaraze::to_json_text(copy.to_dict()), text);
    }
}

TEST(Thresholds, ChangesKeepTheOrderAMapKeepingInsertionOrderWould) {
    struct Case {
        const char* name;
        Thresholds start;
        std::function<void(Thresholds&)> change;
        Entries expected;
        // Keys that must be gone after the change, both for contains and for get.
        std::vector<std::string> absent;
    };
    // One case's lambda captures this by reference, so it has to outlive the cases.
    const Thresholds defaults = DovaRazeConfig::constructor_thresholds();
    const std::vector<Case> cases = {
        {"a known type erased and added again goes to the end",
         {{"ban", 4}, {"kick", 4}, {"bot_add", 1}},
         [](Thresholds& t) {
             // erase returns how many keys it removed, and insert_or_assign returns true when the
             // key was new. Having lost its place, kick comes back after bot_add.
             EXPECT_EQ(t.erase("kick"), 1u);
             EXPECT_TRUE(t.insert_or_assign("kick", 7));
         },
         {{"ban", 4}, {"bot_add", 1}, {"kick", 7}},
         {}},
        {"an unknown key added and erased leaves the defaults as they were",
         defaults,
         [&](Thresholds& t) {
             t.insert_or_assign("custom", 5);
             EXPECT_EQ(t.keys().back(), "custom");
             EXPECT_EQ(t.erase("custom"), 1u);
             // This equality ignores order; the case's expected entries are what prove the
             // defaults also kept their sequence.
             EXPECT_EQ(t, defaults);
         },
         entries(defaults),
         {"custom"}},
        {"an unknown key erased from the middle, then added at the end",
         {{"ban", 1}, {"x", 2}, {"kick", 3}},
         [](Thresholds& t) {
             EXPECT_EQ(t.erase("x"), 1u);
             // The first call already removed x, so the second finds nothing and returns 0.
             EXPECT_EQ(t.erase("x"), 0u);
             t.insert_or_assign("x", 9);
         },
         {{"ban", 1}, {"kick", 3}, {"x", 9}},
         {}},
        {"assigning a present key keeps its place",
         {{"kick", 1}, {"ban", 2}, {"x", 3}},
         [](Thresholds& t) {
             // False means an existing value was overwritten. Nothing moves: kick stays first, and
             // ban goes from 2 to 12 in the middle.
             EXPECT_FALSE(t.insert_or_assign("kick", 5));
             EXPECT_FALSE(t.insert_or_assign("x", 6));
             t["ban"] += 10;
         },
         {{"kick", 5}, {"ban", 12}, {"x", 6}},
         {}},
        {"indexing an absent key adds zero at the end, in or out of the usual order",
         {{"kick", 1}},
         [](Thresholds& t) {
             t["mass_timeout"] += 2;
             // Even this read inserts the key, which is why ban appears with 0 in the expected
             // entries, after mass_timeout.
             EXPECT_EQ(t["ban"], 0);
         },
         {{"kick", 1}, {"mass_timeout", 2}, {"ban", 0}},
         {}},
        {"erasing what is not there changes nothing",
         {{"ban", 1}, {"kick", 2}},
         [](Thresholds& t) {
             EXPECT_EQ(t.erase("channel_create"), 0u);
             EXPECT_EQ(t.erase("nothing"), 0u);
             // Unlike indexing, at throws for a missing key and must not add it; the absent list
             // confirms that afterwards.
             EXPECT_THROW(t.at("channel_create"), std::out_of_range);
         },
         {{"ban", 1}, {"kick", 2}},
         {"channel_create", "nothing"}},
        {"clearing forgets keys of every kind",
         {{"x", 1}, {"kick", 2}},
         [](Thresholds& t) {
             t.clear();
             EXPECT_TRUE(t.empty());
             t.insert_or_assign("ban", 1);
         },
         {{"ban", 1}},
         {"x", "kick"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const, so the change works on a copy of the starting map.
        Thresholds t = c.start;
        c.change(t);
        EXPECT_EQ(entries(t), c.expected);
        EXPECT_EQ(t.size(), c.expected.size());
        for (const auto& [key, value] : c.expected) {
            // ASSERT rather than EXPECT, because the next line dereferences the pointer; a missing
            // key ends the whole test here.
            ASSERT_NE(t.get(key), nullptr) << key;
            EXPECT_EQ(*t.get(key), value);
        }
        for (const std::string& key : c.absent) {
            EXPECT_FALSE(t.contains(key)) << key;
            EXPECT_EQ(t.get(key), nullptr) << key;
        }
    }
}

TEST(Thresholds, EqualWhenTheSameKeysHoldTheSameValuesInAnyOrder) {
    // Takes the map by value and returns it after an erase, giving a map that once held another
    // key. Such a map must equal one that never did: x, ban, kick without x equals ban, kick.
    auto without = [](Thresholds t, const char* key) {
        t.erase(key);
        return t;
    };
    struct Case {
        Thresholds a, b;
        bool equal;
    };
    // A key holding 0 differs from a missing key, so ban at 0 is unequal to an empty map. Equal
    // sizes are not enough either: x at 1 and y at 1 differ.
    const std::vector<Case> cases = {
        {DovaRazeConfig::constructor_thresholds(), DovaRazeConfig::constructor_thresholds(), true},
        {DovaRazeConfig::constructor_thresholds(), DovaRazeConfig::fallback_thresholds(), false},
        {{{"ban", 1}, {"kick", 2}}, {{"kick", 2}, {"ban", 1}}, true},
        {{{"ban", 1}, {"x", 2}}, {{"x", 2}, {"ban", 1}}, true},
        {without({{"x", 0}, {"ban", 1}, {"kick", 2}}, "x"), {{"ban", 1}, {"kick", 2}}, true},
        {without({{"ban", 1}, {"kick", 5}}, "kick"), {{"ban", 1}}, true},
        {{{"ban", 1}}, {{"ban", 2}}, false},
        {{{"ban", 1}}, {{"ban", 1}, {"kick", 1}}, false},
        {{{"ban", 0}}, {}, false},
        {{{"x", 1}}, {{"y", 1}}, false},
        {{{"x", 1}, {"ban", 1}}, {{"kick", 1}, {"ban", 1}}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Checked both ways round, since a comparison that walked only the left map's keys could
        // miss an extra key on the right.
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal);
        EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal);
    }
    // Copies share nothing a change could reach.
    Thresholds a{{"x", 1}, {"ban", 2}};
    // One value is changed and one key erased in the copy; the original must still read x 1, ban
    // 2.
    Thresholds b = a;
    b["x"] = 3;
    b.erase("ban");
    EXPECT_EQ(entries(a), (Entries{{"x", 1}, {"ban", 2}}));
}
