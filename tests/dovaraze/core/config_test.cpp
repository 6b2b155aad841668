/*
 * Fixes the JSON form of the configuration record in both directions: to_dict with to_json_text
 * must give exact text, and from_dict must rebuild an equal record from it or throw. Two sets of
 * defaults are kept apart here, those of a newly built record and those from_dict fills in for
 * keys that are missing. The tests build their records in memory and touch no file. The last one
 * checks the text writer on its own, with characters that need escapes.
 */
#include "dovaraze/core/config.hpp"
#include "dovaraze/core/json_file.hpp"
#include "tests/dovaraze/core/support.hpp"

using dovaraze::DovaRazeConfig;
using dovaraze::Thresholds;
using host::json;

namespace {

// Compared as a whole string, so key order, the four-space indent, the one-line empty list and the
// lack of a final line break are all part of the format.
const char* const kDefaultFile = R"({
    "enabled": false,
    "log_channel_id": null,
    "quarantine_role_id": null,
    "whitelist": [],
    "punishment": "kick",
    "backup_interval": 24,
    "backups_enabled": true,
    "thresholds": {
        "channel_create": 3,
        "channel_delete": 3,
        "role_create": 3,
        "role_delete": 3,
        "ban": 4,
        "kick": 4,
        "bot_add": 1,
        "webhook_create": 3,
        "permissions_update": 3,
        "dangerous_permissions": 2,
        "mass_mentions": 8,
        "everyone_ping": 3,
        "multiple_actions": 5,
        "server_name_change": 2,
        "nickname_change": 3,
        "admin_grant": 2,
        "mass_timeout": 3,
        "invite_create": 5
    },
    "monitor_bots": true,
    "monitor_webhooks": true,
    "monitor_integrations": true,
    "monitor_mentions": true,
    "auto_recover": true,
    "notify_staff": true
})";

}  // namespace

TEST(ConfigRecord, ANewRecordIsWrittenExactlyAsTheDefaultFile) {
    std::string text = dovaraze::to_json_text(DovaRazeConfig{}.to_dict());
    EXPECT_EQ(text, kDefaultFile);
    // The text has no line break at its end, so 34 breaks make 35 lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 35);
}

TEST(ConfigRecord, MissingKeysTakeTheFallbackDefaults) {
    DovaRazeConfig loaded = DovaRazeConfig::from_dict(json::object());
    EXPECT_EQ(loaded.punishment, "quarantine");
    EXPECT_EQ(loaded.thresholds.at("mass_mentions"), 5);
    EXPECT_EQ(loaded.thresholds.at("everyone_ping"), 2);
    // Everything else equals a new record.
    DovaRazeConfig expected;
    expected.punishment = "quarantine";
    // The fallback map differs from a new record's in at least two limits: mass_mentions is 5
    // instead of 8, everyone_ping 2 instead of 3.
    expected.thresholds = DovaRazeConfig::fallback_thresholds();
    EXPECT_EQ(loaded, expected);
    // The key lists are compared in order, so both maps must name the same thresholds in the same
    // sequence.
    EXPECT_EQ(loaded.thresholds.keys(), DovaRazeConfig{}.thresholds.keys());
}

TEST(ConfigRecord, AStoredThresholdsMapIsTakenWholeAndUnknownTopKeysAreDropped) {
    json data = json::parse(R"({"thresholds": {"ban": 2, "custom": 7}, "legacy_field": [1, 2]})");
    DovaRazeConfig loaded = DovaRazeConfig::from_dict(data);
    // A stored map replaces the fallback map and is not merged with it: "kick", for one, has no
    // entry after this load.
    EXPECT_EQ(loaded.thresholds.keys(), (std::vector<std::string>{"ban", "custom"}));
    EXPECT_EQ(loaded.thresholds.at("ban"), 2);
    json back = loaded.to_dict();
    EXPECT_FALSE(back.contains("legacy_field"));
    // The input had two top-level keys, one of them unknown, yet the full set of 14 is written,
    // with defaults for those that were missing.
    EXPECT_EQ(back.size(), 14u);
    EXPECT_EQ(back["thresholds"].dump(), R"({"ban":2,"custom":7})");
}

TEST(ConfigRecord, RoundTripKeepsEveryFieldAndExactIds) {
    DovaRazeConfig c;
    c.enabled = true;
    c.log_channel_id = 9007199254740993ULL;  // 2^53 + 1: not representable as a double
    c.quarantine_role_id = 18446744073709551615ULL;
    c.whitelist = {1, 9007199254740995ULL, 1234567890123456789ULL};
    c.punishment = "ban";
    c.backup_interval = 6;
    c.backups_enabled = false;
    // "kick" stands before "ban", the reverse of the default file, so the key check after the
    // reload proves that the stored order survives.
    c.thresholds = Thresholds{{"kick", 9}, {"ban", 1}};
    c.monitor_bots = c.monitor_webhooks = c.monitor_integrations = false;
    c.monitor_mentions = c.auto_recover = c.notify_staff = false;

    std::string text = dovaraze::to_json_text(c.to_dict());
    EXPECT_NE(text.find("\"log_channel_id\": 9007199254740993,"), std::string::npos);
    EXPECT_NE(text.find("\"whitelist\": [\n        1,\n        9007199254740995,\n        1234567890123456789\n    ],"),
              std::string::npos);
    DovaRazeConfig back = DovaRazeConfig::from_dict(json::parse(text));
    EXPECT_EQ(back, c);
    EXPECT_EQ(back.thresholds.keys(), (std::vector<std::string>{"kick", "ban"}));
    EXPECT_EQ(dovaraze::to_json_text(back.to_dict()), text);
}

TEST(ConfigRecord, RecordsDoNotShareTheirListOrMap) {
    DovaRazeConfig a, b;
    a.whitelist.push_back(42);
    a.thresholds["ban"] = 1;
    EXPECT_TRUE(b.whitelist.empty());
    EXPECT_EQ(b.thresholds.at("ban"), 4);
}

TEST(ConfigRecord, ValuesOfTheWrongTypeAreRefused) {
    // The readers rely on the field types, so such a map does not load (the store then logs it,
    // keeps the file aside and uses defaults).
    const char* cases[] = {
        R"([])",
        R"(5)",
        R"(null)",
        R"({"enabled": "yes"})",
        R"({"enabled": 1})",
        R"({"log_channel_id": "123"})",
        R"({"log_channel_id": -5})",
        R"({"log_channel_id": 1.5})",
        R"({"whitelist": null})",
        R"({"whitelist": ["1"]})",
        R"({"punishment": null})",
        R"({"backup_interval": "24"})",
        R"({"thresholds": []})",
        R"({"thresholds": {"ban": "2"}})",
        R"({"notify_staff": null})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        // The texts are all valid JSON, so the exception comes from from_dict and not from the
        // parser. Near misses are refused, not converted: 1 is no boolean, and -5 or 1.5 is no id.
        EXPECT_THROW(DovaRazeConfig::from_dict(json::parse(text)), std::invalid_argument);
    }
    // Null is the stored form of an unset optional id.
    EXPECT_FALSE(DovaRazeConfig::from_dict(json::parse(R"({"log_channel_id": null})")).log_channel_id);
}

TEST(JsonText, EscapesEverythingOutsideAsciiAndDel) {
    json value = json::object();
    // Covers escapes of several kinds: a character beyond 16 bits comes out as the surrogate pair
    // d83d de00, DEL as 007f, and a line break in its short form. The slash stays as it is.
    value["k"] = std::string("a\xc3\xa9") + "\x7f" + "\x01\n\t\"\\/" + "\xf0\x9f\x98\x80" + "\xe2\x82\xac";
    value["empty_list"] = json::array();
    value["empty_map"] = json::object();
    EXPECT_EQ(dovaraze::to_json_text(value),
              "{\n"
              "    \"k\": \"a\\u00e9\\u007f\\u0001\\n\\t\\\"\\\\/\\ud83d\\ude00\\u20ac\",\n"
              "    \"empty_list\": [],\n"
              "    \"empty_map\": {}\n"
              "}");
}
