// One guild's snapshot: the exact file, the icon download and its failures, the guarded webhook
// and ban fetches, the message refresh and report, and a failed write.
#include "dovaraze/backup_format/backup_document.hpp"
#include "emulator/cdn.hpp"
#include "emulator/permissions.hpp"
#include "host/time_text.hpp"
#include "tests/dovaraze/backup/backup_support.hpp"
#include "tests/support/disk_faults.hpp"

using namespace std::chrono_literals;

using namespace backup_testing;
using host::json;

namespace {

// Replaces from left to right and resumes after the inserted text, so a replacement that itself
// contains the pattern is not scanned again. The pattern must not be empty: find would match at
// the current position every time and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The CDN path of the guild's icon, as the bot sees it.
std::string icon_path(Harness& h) {
    // The guild must already have an icon, because the result is used without a check. Cutting off
    // the CDN's base address leaves a path such as "/icons/<guild>/<hash>.png", the form that the
    // emulated CDN's fail, stall and put take.
    auto icon = h.guild()->icon();
    return icon->url().substr(h.discord.cdn().base_url().size());
}

}  // namespace

namespace {

// Every kind of object the document holds, with names outside ASCII.
struct Golden {
    // Ids are known only once the emulator has created the objects, so build_golden collects them
    // here and the exact-document test puts them in place of the placeholders. A field left at 0
    // would show up as a 0 in the expected text.
    Snowflake role = 0, stranger = 0, text = 0, voice = 0, forum = 0, tag1 = 0, tag2 = 0, tag3 = 0;
    Snowflake animated_emoji = 0, emoji = 0, sticker = 0, webhook = 0, banned1 = 0, banned2 = 0;
};

// Fills the emulated guild before the bot starts and returns the new ids. The order of creation
// matters: the expected document fixes positions (the new text channel at 3, the new forum at 4)
// and the order of list entries, so moving a call here can change the text that kGoldenDocument
// has to hold.
Golden build_golden(Harness& h) {
    using namespace emulator;
    Golden o;
    auto& d = h.discord;
    d.set_guild_name(h.g.guild, "Tëst Gúild 🚀");
    d.set_guild_icon(h.g.guild, std::string("icon-bytes"));
    // The two permissions are the bits 2 and 4, which the document writes as the number 6.
    RoleSpec role("Modérateur 🛡", perm::kick_members | perm::ban_members);
    // Written in decimal in the document: 0x1A * 65536 + 0xBC * 256 + 0x9C = 1703936 + 48128 + 156
    // = 1752220.
    role.color = 0x1ABC9C;
    role.hoist = true;
    role.mentionable = true;
    role.unicode_emoji = "🛡️";
    role.icon_bytes = "role-icon";
    o.role = d.create_role(h.g.guild, role);
    // A user who is never made a member of the guild. The overwrite below that names this user
    // therefore has no member to take a name from, and the document falls back to
    // "Object(id=...)".
    o.stranger = d.create_user("stranger");

    // Sets every optional field to something other than the default that the guild's ready-made
    // channels show, so a field that was dropped or read from the wrong key cannot pass by luck.
    ChannelSpec text("général-✨", guild_text, h.g.category);
    // A newline, a tab, quotes and a backslash in one topic, next to letters outside ASCII, cover
    // the JSON escapes the writer needs.
    text.fields = {{"topic", "Règles:\nline two\t\"quoted\" \\ back"},
                   {"nsfw", true},
                   {"rate_limit_per_user", 30},
                   {"default_auto_archive_duration", 4320},
                   {"default_thread_rate_limit_per_user", 60}};
    // The values are the target's id, its kind (0 for a role, 1 for a member), the allowed bits
    // and the denied bits. The admin's 1024 | 2048 becomes "allow": 3072 together with the names
    // view_channel and send_messages, in that order.
    text.overwrites = {{h.g.member_role, 0, 0, perm::send_messages},
                       {h.g.admin, 1, perm::view_channel | perm::send_messages, 0},
                       {o.stranger, 1, 0, perm::view_channel}};
    o.text = d.create_channel(h.g.guild, text);

    // Made without a category, so category_id and category_name must both be null in the document.
    ChannelSpec voice("Voix ☕", guild_voice);
    voice.fields = {{"rtc_region", "rotterdam"}, {"bitrate", 96000}, {"user_limit", 10}, {"video_quality_mode", 2}};
    o.voice = d.create_channel(h.g.guild, voice);

    // The emojis come before the forum because the second tag below refers to the id of this one.
    o.animated_emoji = d.create_emoji(h.g.guild, "party_blob", true);
    o.emoji = d.create_emoji(h.g.guild, "blob", false);
    // Tags are not created by a call of their own but handed over inside the forum's fields, so
    // their ids have to be reserved first.
    o.tag1 = d.new_id();
    o.tag2 = d.new_id();
    o.tag3 = d.new_id();
    ChannelSpec forum("idées", guild_forum, h.g.category);
    // The tags cover the three forms a tag's emoji can take: a Unicode character, a custom emoji
    // given by id, and none at all, which the document writes as null.
    forum.fields = {{"topic", "Forum topic"},
                    {"available_tags",
                     json::array({{{"id", std::to_string(o.tag1)}, {"name", "bug 🐛"}, {"moderated", false},
                                   {"emoji_id", nullptr}, {"emoji_name", "🐛"}},
                                  {{"id", std::to_string(o.tag2)}, {"name", "party"}, {"moderated", false},
                                   {"emoji_id", std::to_string(o.animated_emoji)}, {"emoji_name", "party_blob"}},
                                  {{"id", std::to_string(o.tag3)}, {"name", "plain"}, {"moderated", false},
                                   {"emoji_id", nullptr}, {"emoji_name", nullptr}}})}};
    // An overwrite whose id equals the guild's own id belongs to the @everyone role, and the
    // document must give it that name.
    forum.overwrites = {{h.g.guild, 0, 0, perm::send_messages}};
    o.forum = d.create_channel(h.g.guild, forum);

    o.sticker = d.create_sticker(h.g.guild, "Wave");
    o.webhook = d.create_webhook(o.text, h.g.admin, "Hook ✉");
    o.banned1 = d.create_user("spammer");
    o.banned2 = d.create_user("raider");
    // The first ban has a reason with quotes to escape and the second has no reason, which must
    // come out as null rather than as an empty string.
    d.ban_quietly(h.g.guild, o.banned1, std::string("spam \"links\""));
    d.ban_quietly(h.g.guild, o.banned2);
    return o;
}

}  // namespace

// The expected file, with ids and the CDN's address as placeholders.
const char* const kGoldenDocument = R"json({
    "timestamp": "{timestamp}",
    "guild_id": {guild},
    "guild_name": "T\u00ebst G\u00faild \ud83d\ude80",
    "guild_icon": {
        "url": "{cdn}/icons/{guild}/4fc1181c062ab30751d78c3e0e969843.png",
        "hash": "4fc1181c062ab30751d78c3e0e969843",
        "animated": false,
        "data": "aWNvbi1ieXRlcw==",
        "format": "png"
    },
    "roles": [
        {
            "id": {role},
            "name": "Mod\u00e9rateur \ud83d\udee1",
            "permissions": 6,
            "color": 1752220,
            "hoist": true,
            "mentionable": true,
            "position": 1,
            "icon": "{cdn}/role-icons/{role}/ab85e5244ee8b9b3d59613d5389473e4.png",
            "unicode_emoji": "\ud83d\udee1\ufe0f"
        },
        {
            "id": {member_role},
            "name": "Members",
            "permissions": 0,
            "color": 0,
            "hoist": false,
            "mentionable": false,
            "position": 2,
            "icon": null,
            "unicode_emoji": null
        },
        {
            "id": {admin_role},
            "name": "Admin",
            "permissions": 8,
            "color": 0,
            "hoist": false,
            "mentionable": false,
            "position": 3,
            "icon": null,
            "unicode_emoji": null
        },
        {
            "id": {bot_role},
            "name": "DovaRaze",
            "permissions": 8,
            "color": 0,
            "hoist": false,
            "mentionable": false,
            "position": 4,
            "icon": null,
            "unicode_emoji": null
        }
    ],
    "categories": [
        {
            "id": {category},
            "name": "General",
            "position": 0,
            "overwrites": []
        }
    ],
    "text_channels": [
        {
            "id": {text},
            "name": "general",
            "topic": null,
            "position": 0,
            "category_id": {category},
            "category_name": "General",
            "nsfw": false,
            "slowmode_delay": 0,
            "default_auto_archive_duration": 1440,
            "default_thread_slowmode_delay": null,
            "overwrites": []
        },
        {
            "id": {announcement},
            "name": "announcements",
            "topic": null,
            "position": 1,
            "category_id": {category},
            "category_name": "General",
            "nsfw": false,
            "slowmode_delay": 0,
            "default_auto_archive_duration": 1440,
            "default_thread_slowmode_delay": null,
            "overwrites": []
        },
        {
            "id": {new_text},
            "name": "g\u00e9n\u00e9ral-\u2728",
            "topic": "R\u00e8gles:\nline two\t\"quoted\" \\ back",
            "position": 3,
            "category_id": {category},
            "category_name": "General",
            "nsfw": true,
            "slowmode_delay": 30,
            "default_auto_archive_duration": 4320,
            "default_thread_slowmode_delay": 60,
            "overwrites": [
                {
                    "id": {member_role},
                    "type": "role",
                    "name": "Members",
                    "allow": 0,
                    "deny": 2048,
                    "allow_permissions": [],
                    "deny_permissions": [
                        "send_messages"
                    ]
                },
                {
                    "id": {admin},
                    "type": "member",
                    "name": "admin",
                    "allow": 3072,
                    "deny": 0,
                    "allow_permissions": [
                        "view_channel",
                        "send_messages"
                    ],
                    "deny_permissions": []
                },
                {
                    "id": {stranger},
                    "type": "member",
                    "name": "Object(id={stranger})",
                    "allow": 0,
                    "deny": 1024,
                    "allow_permissions": [],
                    "deny_permissions": [
                        "view_channel"
                    ]
                }
            ]
        }
    ],
    "voice_channels": [
        {
            "id": {voice},
            "name": "Lounge",
            "position": 0,
            "category_id": {category},
            "category_name": "General",
            "bitrate": 64000,
            "user_limit": 0,
            "rtc_region": null,
            "video_quality_mode": null,
            "overwrites": []
        },
        {
            "id": {new_voice},
            "name": "Voix \u2615",
            "position": 2,
            "category_id": null,
            "category_name": null,
            "bitrate": 96000,
            "user_limit": 10,
            "rtc_region": "rotterdam",
            "video_quality_mode": 2,
            "overwrites": []
        }
    ],
    "thread_channels": [
        {
            "id": {thread},
            "name": "a thread",
            "parent_id": {text},
            "slowmode_delay": 0,
            "archived": false,
            "auto_archive_duration": 1440,
            "locked": false,
            "type": 11
        }
    ],
    "forum_channels": [
        {
            "id": {forum},
            "name": "forum",
            "position": 2,
            "category_id": null,
            "category_name": null,
            "nsfw": false,
            "topic": null,
            "overwrites": [],
            "available_tags": []
        },
        {
            "id": {new_forum},
            "name": "id\u00e9es",
            "position": 4,
            "category_id": {category},
            "category_name": "General",
            "nsfw": false,
            "topic": "Forum topic",
            "overwrites": [
                {
                    "id": {guild},
                    "type": "role",
                    "name": "@everyone",
                    "allow": 0,
                    "deny": 2048,
                    "allow_permissions": [],
                    "deny_permissions": [
                        "send_messages"
                    ]
                }
            ],
            "available_tags": [
                {
                    "id": {tag1},
                    "name": "bug \ud83d\udc1b",
                    "emoji": "\ud83d\udc1b"
                },
                {
                    "id": {tag2},
                    "name": "party",
                    "emoji": "<:party_blob:{animated_emoji}>"
                },
                {
                    "id": {tag3},
                    "name": "plain",
                    "emoji": null
                }
            ]
        }
    ],
    "emojis": [
        {
            "id": {animated_emoji},
            "name": "party_blob",
            "url": "{cdn}/emojis/{animated_emoji}.gif",
            "animated": true,
            "available": true,
            "managed": false
        },
        {
            "id": {emoji},
            "name": "blob",
            "url": "{cdn}/emojis/{emoji}.png",
            "animated": false,
            "available": true,
            "managed": false
        }
    ],
    "stickers": [
        {
            "id": {sticker},
            "name": "Wave",
            "description": "",
            "url": "{cdn}/stickers/{sticker}.png",
            "format": 1
        }
    ],
    "webhooks": [
        {
            "id": {webhook},
            "name": "Hook \u2709",
            "channel_id": {new_text},
            "type": 1
        }
    ],
    "bans": [
        {
            "user_id": {banned1},
            "user_name": "spammer",
            "reason": "spam \"links\""
        },
        {
            "user_id": {banned2},
            "user_name": "raider",
            "reason": null
        }
    ]
})json";

// Compares the whole file as text instead of parsing it, so key order, indentation, escapes and
// the missing final newline are all part of what is checked. A deliberate change to the format has
// to be made in kGoldenDocument as well.
TEST(Snapshot, WritesTheExactDocument) {
    // Times are formatted in the local zone. Without a fixed zone the timestamp, and the check of
    // format_local_iso8601 at the end, would depend on the machine that runs the test.
    ScopedTimeZone utc("UTC");
    Harness h;
    Golden o = build_golden(h);
    // Two messages in one channel are what the refresh of the message cache should find. They are
    // in place before the backup, which is the step that fetches them.
    h.discord.seed_message(h.g.text, h.g.member, "first", 60);
    h.discord.seed_message(h.g.text, h.g.admin, "second", 30);
    h.start();
    // The configuration lives in the protection object, so it can be set only after the start.
    // Without a log channel there would be nowhere to send the report checked below.
    h.cog().configs().get_guild_config(h.g.guild).log_channel_id = h.g.text;

    // The second value is the file's path when the backup succeeds and the error text when it
    // fails, which is why it is printed when the assertion fails.
    auto [ok, path] = run_backup(h);
    ASSERT_TRUE(ok) << path;
    EXPECT_EQ(path, backup_path(h).string());
    // Placeholder names and the ids that replace them. A name is matched with both braces, so
    // "{text}" does not touch "{new_text}" and "{role}" does not touch "{member_role}"; the order
    // of the pairs is therefore free.
    const std::vector<std::pair<std::string, Snowflake>> ids{
        {"guild", h.g.guild},          {"role", o.role},         {"member_role", h.g.member_role},
        {"admin_role", h.g.admin_role}, {"bot_role", h.g.bot_role}, {"category", h.g.category},
        {"text", h.g.text},            {"announcement", h.g.announcement}, {"new_text", o.text},
        {"admin", h.g.admin},          {"stranger", o.stranger}, {"voice", h.g.voice},
        {"new_voice", o.voice},        {"thread", h.g.thread},   {"forum", h.g.forum},
        {"new_forum", o.forum},        {"tag1", o.tag1},         {"tag2", o.tag2},
        {"tag3", o.tag3},              {"animated_emoji", o.animated_emoji}, {"emoji", o.emoji},
        {"sticker", o.sticker},        {"webhook", o.webhook},   {"banned1", o.banned1},
        {"banned2", o.banned2}};
    std::string expected = kGoldenDocument;
    for (const auto& [name, id] : ids) expected = replace_all(expected, "{" + name + "}", std::to_string(id));
    // The address comes from the running emulator, so it cannot be written into the expected text
    // beforehand.
    expected = replace_all(expected, "{cdn}", h.discord.cdn().base_url());
    // Virtual time starts at 2026-01-01T12:00:00Z, and nothing before the backup takes time.
    expected = replace_all(expected, "{timestamp}", "2026-01-01T12:00:00");
    EXPECT_EQ(read_file(backup_path(h)), expected);
    EXPECT_GT(h.g.guild, Snowflake{1} << 53);  // ids beyond a double's integers stay exact

    // The channels' last messages were refreshed, and the log channel got the report.
    EXPECT_EQ(h.cog().backup().message_cache().message_cache().at(h.g.text).size(), 2u);
    // The cache holds the newest message first: "second" was seeded after "first" and stands at
    // index 0.
    EXPECT_EQ(h.cog().backup().message_cache().message_cache().at(h.g.text)[0].to_json()["content"], "second");
    // The count takes in channels without messages. The three are the document's text channels,
    // general, announcements and the new one, although both messages are in the first.
    EXPECT_EQ(lines_starting(h, "Message backup completed: "),
              std::vector<std::string>{"Message backup completed: 2 messages from 3 channels"});
    EXPECT_EQ(lines_starting(h, "Backup for "),
              std::vector<std::string>{"Backup for Tëst Gúild 🚀 completed and saved to " + path});
    // Index 0 is the channel's newest message, here the report. It goes to the same channel that
    // holds the two seeded messages, so the cache size of 2 above also shows that the refresh ran
    // before the report was sent.
    json report = h.discord.messages(h.g.text)[0];
    ASSERT_EQ(report["embeds"].size(), 1u);
    EXPECT_EQ(report["embeds"][0]["title"], "<a:94843fireball:1415550664897069226> Server Backup Created");
    EXPECT_EQ(report["embeds"][0]["description"], "A backup of the server configuration has been created.");
    EXPECT_EQ(report["embeds"][0]["color"], 0x3498DB);
    EXPECT_TRUE(h.logs.extension().texts(spdlog::level::err).empty());

    // A fraction of a second shows as six digits; none is written when there is none.
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767268800)) + std::chrono::microseconds(120);
    // The fraction is padded to six digits: 120 microseconds give ".000120", not ".120". The
    // seconds count 1767268800 is noon UTC on 2026-01-01, which reads as 12:00 because the zone is
    // still fixed to UTC.
    EXPECT_EQ(host::format_local_iso8601(at), "2026-01-01T12:00:00.000120");
}

// Whatever goes wrong with the icon download, the backup succeeds with the short icon record,
// and no failure holds it up for longer than the download's time-outs.
TEST(Snapshot, IconFailuresKeepTheShortRecord) {
    // One way for the download to fail, with the single log record it should leave and the time it
    // may cost.
    struct Case {
        const char* name;
        std::function<void(emulator::Cdn&, const std::string& path)> fault;
        std::string expected_log;  // prefix of the one icon record
        spdlog::level::level_enum level;
        double min_wait;  // virtual seconds the download may take
    };
    // An HTTP status is an answer from the server and is logged as a warning; a broken connection,
    // a time-out and an oversized body are logged as errors. The stalled download must last at
    // least the read time-out, and the oversized icon is exactly one byte above the limit.
    const std::vector<Case> cases{
        {"404", [](emulator::Cdn& cdn, const std::string& p) { cdn.fail(p, 404); },
         "Failed to download server icon for backup: HTTP 404", spdlog::level::warn, 0},
        {"reset", [](emulator::Cdn& cdn, const std::string&) { cdn.close_on_connect(true); },
         "Error backing up server icon: ", spdlog::level::err, 0},
        {"stall", [](emulator::Cdn& cdn, const std::string& p) { cdn.stall(p); },
         "Error backing up server icon: ", spdlog::level::err, host::Duration(dovaraze::kIconReadTimeout).count()},
        {"oversize", [](emulator::Cdn& cdn, const std::string& p) { cdn.put(p, std::string(dovaraze::kIconMaxBytes + 1, 'x')); },
         "Error backing up server icon: ", spdlog::level::err, 0},
    };
    // Each case gets a harness of its own, so a fault left in the CDN or a log record from one
    // case cannot reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.discord.set_guild_icon(h.g.guild, std::string("icon-bytes"), true);
        h.start();
        // Set after the start because icon_path reads the icon from the bot's view of the guild,
        // and before the backup, which does the download.
        c.fault(h.discord.cdn(), icon_path(h));
        // Measured on the loop's virtual clock, so the stalled case can wait out its time-out
        // without holding up the test run.
        double start = now_monotonic(h);
        auto [ok, path] = run_backup(h);
        EXPECT_TRUE(ok) << path;
        double took = now_monotonic(h) - start;
        EXPECT_GE(took, c.min_wait);
        EXPECT_LT(took, c.min_wait + 60);  // the message pauses and nothing else

        json icon = read_backup(h)["guild_icon"];
        auto guild_icon = h.guild()->icon();
        // Equality with exactly these three keys also proves that "data" and "format" are left
        // out, not written as null.
        EXPECT_EQ(icon, json({{"url", guild_icon->url()}, {"hash", guild_icon->key()}, {"animated", true}}));
        // The record keeps the order in which its keys were inserted. With sorted keys, "animated"
        // would come first.
        EXPECT_EQ(icon.begin().key(), "url");
        std::vector<std::string> icon_lines;
        // Collects the records that mention the icon and checks the level of each, so a second
        // report of the same failure would break the count of one below.
        for (const auto& r : h.logs.extension().records())
            if (r.text.find("server icon") != std::string::npos) {
                icon_lines.push_back(r.text);
                EXPECT_EQ(r.level, c.level) << r.text;
            }
        ASSERT_EQ(icon_lines.size(), 1u);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. The rest of the message, such as the system's wording, is left open.
        EXPECT_EQ(icon_lines[0].rfind(c.expected_log, 0), 0u) << icon_lines[0];
    }
}

// The good counterpart to the failures above: the record gains the image as base64 and its format.
// Twelve bytes encode to sixteen characters without padding, whereas the ten bytes of the golden
// icon need "==" at the end.
TEST(Snapshot, AnimatedIconIsStoredWithItsData) {
    Harness h;
    h.discord.set_guild_icon(h.g.guild, std::string("GIF89a-bytes"), true);
    h.start();
    ASSERT_TRUE(run_backup(h).first);
    json icon = read_backup(h)["guild_icon"];
    EXPECT_EQ(icon["data"], "R0lGODlhLWJ5dGVz");
    EXPECT_EQ(icon["format"], "gif");
    EXPECT_EQ(icon["animated"], true);
    EXPECT_TRUE(h.logs.extension().contains("Backed up server icon with data for guild Test Guild"));
}

// Three answers of 429 without a wait of their own (as an edge proxy answers): the backup waits
// 5 and then 10 seconds, then gives up on webhooks and still writes the file.
TEST(Snapshot, WebhooksRateLimitedThreeTimesBackOffOnVirtualTime) {
    Harness h;
    // A real webhook exists, so the empty list expected below can come only from giving up and not
    // from a guild without webhooks.
    h.discord.create_webhook(h.g.text, h.g.admin, "hook");
    h.start();
    // No retry_after is set, which leaves the choice of the wait to the backup. The fault is added
    // after the start so that nothing done while starting uses up one of its three answers.
    emulator::Fault fault;
    fault.method = "GET";
    fault.path = "/guilds/{guild_id}/webhooks";
    fault.status = 429;
    // Equal to the backup's number of attempts. A fourth request would succeed and put the webhook
    // into the document, so an attempt too many would be noticed here as well as in the journal.
    fault.times = 3;
    h.discord.add_fault(fault);
    // Drops the requests made during the start, so that the calls found below are the backup's
    // own.
    h.discord.journal().clear();

    auto [ok, path] = run_backup(h);
    EXPECT_TRUE(ok);
    EXPECT_EQ(read_backup(h)["webhooks"], json::array());
    auto calls = h.discord.journal().find("GET", "/guilds/{guild_id}/webhooks");
    // Three requests for three attempts: the layer below the backup does not add retries when the
    // answer names no wait.
    ASSERT_EQ(calls.size(), 3u);
    // The clock is virtual, so the gaps can be compared exactly: 5 seconds after the first refusal
    // and 10 after the second.
    EXPECT_DOUBLE_EQ(calls[1]->time - calls[0]->time, 5.0);
    EXPECT_DOUBLE_EQ(calls[2]->time - calls[1]->time, 10.0);

    auto lines = lines_starting(h, "Rate limited while fetching webhooks");
    // A wait is announced only where another attempt follows, hence two lines for three attempts.
    // Whole seconds are printed without a fraction, "5s" and not "5.0s".
    EXPECT_EQ(lines, (std::vector<std::string>{"Rate limited while fetching webhooks, retrying in 5s (attempt 1/3)",
                                               "Rate limited while fetching webhooks, retrying in 10s (attempt 2/3)"}));
    auto errors = h.logs.extension().texts(spdlog::level::err);
    // Giving up leaves two errors in this order: the backup's own summary, then the HTTP error
    // that caused it, with the guild's name.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Failed to fetch webhooks after 3 attempts due to rate limiting");
    EXPECT_EQ(errors[1].rfind("HTTP error while fetching webhooks in Test Guild: 429 Too Many Requests", 0), 0u)
        << errors[1];
}

// Discord's own 429 names its wait: the host waits it out itself, and only when the limit
// persists does the backup see it, and then waits what Discord asked for.
TEST(Snapshot, PersistentRateLimitUsesDiscordsWait) {
    Harness h;
    h.start();
    emulator::Fault fault;
    fault.method = "GET";
    fault.path = "/guilds/{guild_id}/webhooks";
    fault.status = 429;
    // This wait takes the place of the backup's own 5 and 10 seconds and does not grow: both log
    // lines below say 1.5s.
    fault.retry_after = 1.5;
    // The number of times is left at its default, and the fault has to outlast the host's own
    // retries as well as the backup's three attempts for the final error to appear.
    h.discord.add_fault(fault);
    auto [ok, path] = run_backup(h);
    EXPECT_TRUE(ok);
    EXPECT_EQ(lines_starting(h, "Rate limited while fetching webhooks"),
              (std::vector<std::string>{"Rate limited while fetching webhooks, retrying in 1.5s (attempt 1/3)",
                                        "Rate limited while fetching webhooks, retrying in 1.5s (attempt 2/3)"}));
    EXPECT_TRUE(h.logs.extension().contains("Failed to fetch webhooks after 3 attempts due to rate limiting"));
}

// A 403 will not change by asking again, so unlike a 429 it ends the fetch after one request, with
// a warning and no error, and the rest of the document is still written.
TEST(Snapshot, RefusedBansAreLeftEmptyWithoutRetry) {
    Harness h;
    Snowflake banned = h.discord.create_user("banned");
    // With a ban in place, the empty list in the document must come from the refusal.
    h.discord.ban_quietly(h.g.guild, banned, std::string("spam"));
    h.start();
    emulator::Fault fault;
    fault.method = "GET";
    fault.path = "/guilds/{guild_id}/bans";
    fault.status = 403;
    h.discord.add_fault(fault);
    h.discord.journal().clear();

    auto [ok, path] = run_backup(h);
    EXPECT_TRUE(ok);
    json doc = read_backup(h);
    EXPECT_EQ(doc["bans"], json::array());
    // The same number of top-level keys as in the golden document: a refused fetch leaves its key
    // with an empty list instead of removing it. The guild has no icon here, and "guild_icon" is
    // still counted.
    EXPECT_EQ(doc.size(), 14u);
    EXPECT_EQ(h.discord.journal().count("GET", "/guilds/{guild_id}/bans"), 1u);
    EXPECT_EQ(lines_starting(h, "No permission to fetch bans in ", spdlog::level::warn),
              std::vector<std::string>{"No permission to fetch bans in Test Guild"});
    EXPECT_TRUE(h.logs.extension().texts(spdlog::level::err).empty());
}

// A write that fails part-way (the file-size limit here; a full disk alike) reports the failure
// and leaves the previous backup byte for byte, in its file and in the history, with no temporary
// file behind.
TEST(Snapshot, FailedWriteKeepsThePreviousFile) {
    Harness h;
    h.start();
    ASSERT_TRUE(run_backup(h).first);
    const std::string before = read_file(backup_path(h));
    // Makes the second snapshot differ from the first. If the guild were unchanged, an overwritten
    // file could look the same as a preserved one. Settling then lets the bot learn of the
    // channel.
    h.discord.create_channel(h.g.guild, emulator::ChannelSpec("another"));
    h.settle();
    // Leaves only the records of the failing run, so the errors can be counted and the first run's
    // "Backup for" line does not disturb the last check.
    h.logs.extension().clear();

    testing_support::FileSizeLimit full;
    auto [ok, error] = run_backup(h);
    // Lifted straight after the backup, before the checks read the history and write any output of
    // their own.
    full.lift();

    EXPECT_FALSE(ok);
    // The answer, which a channel shows, names what could not be written.
    const std::string failed = "the history dovaraze.sqlite3 could not be written: ";
    // Only the beginning is fixed; what follows is the reason for the failed write, which can
    // differ between systems.
    EXPECT_EQ(error.substr(0, failed.size()), failed) << error;
    EXPECT_EQ(read_file(backup_path(h)), before);
    // The list of versions in memory and the rows on disk must agree: both still hold the first
    // backup alone, so a failed write cannot offer a version to restore that was never stored.
    EXPECT_EQ(h.cog().backup().versions().versions(h.g.guild).size(), 1u);
    EXPECT_EQ(history_rows(h.data.path(), "SELECT id FROM backups").size(), 1u);
    int files = 0;
    // The loop checks names as well as the number, so a leftover temporary file fails the test
    // even if the backup itself had disappeared.
    for (const auto& entry : std::filesystem::directory_iterator(h.backup_dir())) {
        ++files;
        EXPECT_EQ(entry.path(), backup_path(h));
    }
    EXPECT_EQ(files, 1);
    auto errors = h.logs.extension().texts(spdlog::level::err);
    // The failure is logged once with the same text the caller received, followed by its traceback
    // as a record of its own.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Error creating backup for guild " + std::to_string(h.g.guild) + ": " + error);
    EXPECT_EQ(errors[1].rfind("Traceback (most recent call last):", 0), 0u);
    EXPECT_TRUE(lines_starting(h, "Backup for ").empty());
}

// A command's backup while the hourly one runs waits for it, so the two never write at once and
// the file ends with the later snapshot.
TEST(Snapshot, TwoBackupsOfOneGuildRunOneAfterTheOther) {
    Harness h;
    h.start();
    auto& cog = h.cog();
    auto guild = h.guild();
    // The lambda captures nothing and takes the backup and the guild as parameters, because
    // parameters are kept in the coroutine's frame while the closure is a temporary that is gone
    // before the loop runs. The guild pointer is passed by value and so stays valid across
    // suspensions.
    auto first = host::spawn(h.loop.executor(), [](dovaraze::Backup& c, host::GuildPtr g) -> host::Async<void> {
        co_await c.create_backup(g);
    }(cog.backup(), guild), "first");
    auto second = host::spawn(h.loop.executor(), [](dovaraze::Backup& c, host::GuildPtr g) -> host::Async<void> {
        co_await c.create_backup(g);
    }(cog.backup(), guild), "second");
    // Both tasks are queued before the loop moves, so the second is waiting while the first is
    // still at work. The time is long enough for the two to finish one after the other.
    h.loop.run_for(60s);
    ASSERT_TRUE(first.done() && second.done());
    // Keeps the first eight characters of each start and completion line, "Creating" or "Backup
    // f". Overlapping runs would show two "Creating" entries in a row.
    std::vector<std::string> order;
    for (const auto& text : h.logs.extension().texts())
        if (text.rfind("Creating backup for guild", 0) == 0 || text.rfind("Backup for ", 0) == 0)
            order.push_back(text.substr(0, 8));
    EXPECT_EQ(order, (std::vector<std::string>{"Creating", "Backup f", "Creating", "Backup f"}));
}
