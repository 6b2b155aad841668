// Rebuilding a guild that lost its structure from its backup file: what comes back matches the
// backup (names, kinds, parents, order, settings, overwrites, emojis, stickers and icon), only
// missing entries take free places, and a restoration is refused while another one runs.
#include "emulator/cdn.hpp"
#include "dovaraze/core/config.hpp"
#include "dovaraze/enforcement/enforcement.hpp"
#include "host/spawn.hpp"
#include "tests/dovaraze/restore/restore_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace restore_testing;

namespace {

using dovaraze::RestoreStatus;
using Result = dovaraze::RestoreOutcome;

Result restore(Harness& h, std::optional<std::filesystem::path> file = std::nullopt) {
    return h.run(h.cog().restore().restore_from_backup(h.guild(), std::move(file)));
}

// Text and announcement channels are backed up as text channels, voice and stage as voice.
int family(int type) { return type == 5 ? 0 : type == 13 ? 2 : type; }

std::vector<std::string> names_by_position(std::vector<json> items) {
    std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
        return std::pair(a["position"].get<long long>(), id_text(a["id"])) <
               std::pair(b["position"].get<long long>(), id_text(b["id"]));
    });
    std::vector<std::string> out;
    for (const json& item : items) out.push_back(item["name"]);
    return out;
}

// An overwrite as a comparable text: the role by name, a member by id.
std::set<std::string> overwrite_texts(const json& overwrites, const std::map<Snowflake, std::string>& role_names,
                                      bool from_backup) {
    std::set<std::string> out;
    for (const json& o : overwrites) {
        const Snowflake id = id_text(o["id"]);
        const bool role = from_backup ? o["type"] == "role" : o["type"] == 0;
        auto name = role_names.find(id);
        const std::string target = role ? (name == role_names.end() ? "?" : name->second) : std::to_string(id);
        out.insert(fmt::format("{} {} {}", target, id_text(o["allow"]), id_text(o["deny"])));
    }
    return out;
}

}  // namespace

TEST(Restore, AGuildThatLostItsStructureIsRebuiltAsBackedUp) {
    Harness h;
    Built built = build(h);
    h.start();
    const json backup = take_backup(h);
    wipe(h, built);

    auto [status, summary] = restore(h);
    EXPECT_EQ(status, RestoreStatus::restored) << summary;
    const std::string head = "Server restoration completed!\n\n• Created 3 roles\n• Created 7 channels\n• Fixed ";
    const std::string tail = fmt::format(" channel positions and categories\n\nRestoration performed from backup: backup_{}.json", h.g.guild);
    EXPECT_EQ(summary.substr(0, head.size()), head) << summary;
    EXPECT_TRUE(summary.size() > tail.size() && summary.substr(summary.size() - tail.size()) == tail) << summary;
    auto& d = h.discord;

    // Roles: the same names in the same order, below the bot's role.
    std::vector<json> backed_up_roles(backup["roles"].begin(), backup["roles"].end());
    const json live_role_list = d.roles(h.g.guild);
    std::vector<json> live_roles;
    for (const json& r : live_role_list)
        if (id_text(r["id"]) != h.g.guild) live_roles.push_back(r);
    EXPECT_EQ(names_by_position(live_roles), names_by_position(backed_up_roles));
    std::map<Snowflake, std::string> live_role_names, backed_up_role_names;
    for (const json& r : live_roles) live_role_names[id_text(r["id"])] = r["name"];
    for (const json& r : backed_up_roles) backed_up_role_names[id_text(r["id"])] = r["name"];
    for (const json& r : live_roles) {
        if (r["name"] == "beta") {
            EXPECT_TRUE(r["color"] == 0x3498db && r["hoist"] == true && r["mentionable"] == true) << r;
        }
    }

    // Channels: each backed-up one found by name and kind, in its category, with its settings and
    // overwrites, and in the same order among its siblings.
    json live = d.channels(h.g.guild);
    std::map<Snowflake, std::string> live_names;
    for (const json& c : live) live_names[id_text(c["id"])] = c["name"];
    std::map<std::pair<std::string, int>, std::vector<json>> live_siblings, backed_up_siblings;
    for (const json& c : live) {
        if (c["type"] == 11 || c["type"] == 12) continue;
        std::string parent = c.contains("parent_id") && !c["parent_id"].is_null() ? live_names[id_text(c["parent_id"])] : "";
        live_siblings[{parent, family(c["type"])}].push_back(c);
    }
    const std::vector<std::pair<const char*, int>> lists{
        {"categories", 4}, {"text_channels", 0}, {"voice_channels", 2}, {"forum_channels", 15}};
    for (const auto& [list, type] : lists)
        for (const json& record : backup[list]) {
            SCOPED_TRACE(record["name"].get<std::string>());
            const json* found = nullptr;
            for (const json& c : live)
                if (c["name"] == record["name"] && family(c["type"]) == type) found = &c;
            ASSERT_NE(found, nullptr);
            const json& c = *found;
            const std::string parent = record.value("category_name", json()).is_string() ? record["category_name"].get<std::string>() : "";
            backed_up_siblings[{parent, type}].push_back(record);
            if (type != 4) {
                EXPECT_EQ(c.contains("parent_id") && !c["parent_id"].is_null() ? live_names[id_text(c["parent_id"])] : "", parent);
            }
            if (type == 0) {
                EXPECT_EQ(c.value("topic", json()), record["topic"]);
                EXPECT_EQ(c.value("nsfw", false), record["nsfw"]);
                EXPECT_EQ(c.value("rate_limit_per_user", 0), record["slowmode_delay"]);
            }
            if (type == 2) {
                EXPECT_EQ(c["bitrate"], record["bitrate"]);
                EXPECT_EQ(c["user_limit"], record["user_limit"]);
            }
            EXPECT_EQ(overwrite_texts(c["permission_overwrites"], live_role_names, false),
                      overwrite_texts(record["overwrites"], backed_up_role_names, true));
        }
    for (auto& [key, records] : backed_up_siblings) {
        SCOPED_TRACE(key.first + "/" + std::to_string(key.second));
        EXPECT_EQ(names_by_position(live_siblings[key]), names_by_position(records));
    }

    // Emojis, the sticker and the icon.
    std::set<std::string> emoji_names, sticker_names;
    for (const json& e : d.emojis(h.g.guild)) emoji_names.insert(e["name"]);
    for (const json& s : d.stickers(h.g.guild)) sticker_names.insert(s["name"]);
    EXPECT_EQ(emoji_names, (std::set<std::string>{"wave", "party"}));
    EXPECT_EQ(sticker_names, (std::set<std::string>{"hello"}));
    EXPECT_EQ(d.guild(h.g.guild)["icon"], backup["guild_icon"]["hash"]);
}

// Every item a restoration asks Discord for carries an audit-log reason naming the backed-up item it
// stands for by its id. A name too long for Discord's 512 characters (an operator's copy of the
// backup names a channel far past any limit) is cut, never the id.
TEST(Restore, EachCreationNamesTheBackedUpItemItStandsFor) {
    Harness h;
    const Built built = build(h);
    h.start();
    json backup = take_backup(h);
    wipe(h, built);
    const Snowflake long_named = built.rules;
    for (json& record : backup["text_channels"])
        if (id_text(record["id"]) == long_named) record["name"] = std::string(600, 'n');
    const auto path = h.data.path() / "edited.json";
    write_file(path, backup.dump());
    restore(h, path);

    // Backed-up id -> what its reason says is restored.
    std::map<Snowflake, std::string> restored;
    const std::pair<const char*, const char*> lists[] = {
        {"roles", "role"},         {"categories", "category"}, {"text_channels", "text channel"},
        {"voice_channels", "voice channel"}, {"forum_channels", "forum channel"}, {"emojis", "emoji"},
        {"stickers", "sticker"}};
    for (const auto& [list, kind] : lists)
        for (const json& record : backup[list])
            restored[id_text(record["id"])] = fmt::format("{} {}", kind, record["name"].get<std::string>());
    std::map<Snowflake, std::size_t> asked;
    for (const auto& entry : h.discord.journal().entries()) {
        const bool creation = entry.method == "POST" && (entry.route == "/guilds/{guild_id}/channels" ||
                                                         entry.route == "/guilds/{guild_id}/roles" ||
                                                         entry.route == "/guilds/{guild_id}/emojis" ||
                                                         entry.route == "/guilds/{guild_id}/stickers");
        if (!entry.from_bot || !creation) continue;
        const std::string reason = entry.reason.value_or("");
        SCOPED_TRACE(reason);
        const std::size_t open = reason.rfind(" (backup id ");
        ASSERT_NE(open, std::string::npos);
        const Snowflake id = std::stoull(reason.substr(open + 12));
        ASSERT_TRUE(restored.count(id));
        ++asked[id];
        EXPECT_EQ(reason.substr(open), fmt::format(" (backup id {})", id));
        EXPECT_LE(reason.size(), 512u);
        if (id == long_named)
            EXPECT_TRUE(reason.starts_with("DovaRaze: Restoring text channel nnnnnnnnnn"));
        else
            EXPECT_EQ(reason, fmt::format("DovaRaze: Restoring {} (backup id {})", restored[id], id));
    }
    EXPECT_TRUE(asked.count(long_named));
    EXPECT_EQ(asked.size(), 3u + 7u + 2u + 1u) << "roles, channels, emojis and the sticker";
}

// A guild that lacks nothing gets nothing new, and a second restoration finds nothing to make.
TEST(Restore, AGuildThatLacksNothingIsLeftAsItIs) {
    Harness h;
    build(h);
    h.start();
    take_backup(h);
    const std::size_t channels = h.discord.channels(h.g.guild).size();
    auto [status, summary] = restore(h);
    EXPECT_EQ(status, RestoreStatus::restored);
    EXPECT_NE(summary.find("• Created 0 roles\n• Created 0 channels\n• Fixed 0 channel"), std::string::npos) << summary;
    EXPECT_EQ(h.discord.channels(h.g.guild).size(), channels);
    EXPECT_EQ(h.discord.emojis(h.g.guild).size(), 2u);
}

TEST(Restore, ARestorationIsRefusedWithAReasonWhenItCannotRun) {
    struct Case {
        const char* name;
        std::function<std::optional<std::filesystem::path>(Harness&)> prepare;
        std::string expected;  // the answer, or its beginning
    };
    const std::vector<Case> cases{
        {"no backup", [](Harness&) { return std::optional<std::filesystem::path>(); },
         "No backups found for this server."},
        {"another guild's backup",
         [](Harness& h) {
             auto path = h.data.path() / "other.json";
             write_file(path, R"({"guild_id": 1, "roles": []})");
             return std::optional<std::filesystem::path>(path);
         },
         "Backup belongs to a different server."},
        {"not JSON",
         [](Harness& h) {
             auto path = h.data.path() / "broken.json";
             write_file(path, "{not json");
             return std::optional<std::filesystem::path>(path);
         },
         "Restoration failed: "},
        // The answer is posted in a channel: the file is named, the server's folders are not.
        {"missing file",
         [](Harness& h) { return std::optional<std::filesystem::path>(h.data.path() / "gone.json"); },
         "Restoration failed: [Errno 2] No such file or directory: 'gone.json'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.start();
        const std::size_t requests = h.discord.journal().entries().size();
        auto [status, text] = restore(h, c.prepare(h));
        EXPECT_EQ(status, RestoreStatus::failed);
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
        EXPECT_EQ(h.discord.journal().entries().size(), requests);
    }
}

TEST(Restore, ASecondRestorationOfTheGuildIsRefusedWhileTheFirstRuns) {
    Harness h;
    Built built = build(h);
    h.start();
    take_backup(h);
    wipe(h, built);
    std::optional<Result> first;
    auto task = host::spawn(h.loop.executor(), [](dovaraze::Restore& r, host::GuildPtr g,
                                                  std::optional<Result>* out) -> host::Async<void> {
        *out = co_await r.restore_from_backup(g);
    }(h.cog().restore(), h.guild(), &first), "first");
    h.loop.run_for(500ms);  // inside the pause after the roles
    ASSERT_FALSE(first);
    auto [status, text] = restore(h);
    EXPECT_EQ(status, RestoreStatus::failed);
    EXPECT_EQ(text, "A restoration of this server is already running; wait for it to finish before starting another.");
    h.loop.run_until([&] { return first.has_value(); }, 600s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, RestoreStatus::restored) << first->message;
    EXPECT_EQ(h.discord.roles(h.g.guild).size(), 7u);  // @everyone, member, admin, bot and the three
    // Once it has ended, a restoration may run again.
    EXPECT_EQ(restore(h).status, RestoreStatus::restored);
}

// Free places go to missing emojis only, the icon comes from the bytes the backup kept when its
// address no longer answers, and an address that is not http(s) is never fetched.
TEST(Restore, ExpressionsFillOnlyMissingPlacesAndTheIconComesFromStoredBytes) {
    Harness h;
    Built built = build(h);
    const Snowflake third = h.discord.create_emoji(h.g.guild, "third");
    h.start();
    json backup = take_backup(h);
    // The first two backed-up emojis remain; the guild fills every other place but one.
    h.actor(h.g.owner).delete_emoji(h.g.guild, third);
    h.actor(h.g.owner).set_guild_icon(h.g.guild, emulator::tiny_png(9));
    h.settle();
    const int limit = h.guild()->emoji_limit();
    for (int i = static_cast<int>(h.discord.emojis(h.g.guild).size()); i < limit - 1; ++i)
        h.discord.create_emoji(h.g.guild, fmt::format("filler{}", i));
    h.actor(h.g.owner).delete_sticker(h.g.guild, built.sticker);
    h.settle();
    const std::string icon_url = backup["guild_icon"]["url"];
    h.discord.cdn().fail(icon_url.substr(h.discord.cdn().base_url().size()), 404);
    backup["stickers"][0]["url"] = "file:///etc/passwd";
    auto path = h.data.path() / "edited.json";
    write_file(path, backup.dump());

    auto [status, summary] = restore(h, path);
    EXPECT_EQ(status, RestoreStatus::incomplete);  // the sticker did not come back
    std::set<std::string> names;
    for (const json& e : h.discord.emojis(h.g.guild)) names.insert(e["name"]);
    EXPECT_TRUE(names.count("third"));
    EXPECT_EQ(static_cast<int>(names.size()), limit);
    EXPECT_EQ(h.discord.guild(h.g.guild)["icon"], backup["guild_icon"]["hash"]);
    EXPECT_TRUE(h.discord.stickers(h.g.guild).empty());
    EXPECT_NE(summary.find("• Encountered 1 errors (see logs for details)\n"), std::string::npos) << summary;
}

// A category moved since the backup goes back to its place though nothing was deleted, and an
// item Discord refuses is counted and logged while the rest is still made.
TEST(Restore, MovedCategoriesGoBackAndRefusedItemsAreCounted) {
    Harness h;
    Built built = build(h);
    h.start();
    const json backup = take_backup(h);
    int info_position = 0;
    for (const json& c : backup["categories"])
        if (c["name"] == "Info") info_position = c["position"];
    h.actor(h.g.owner).edit_channel(built.info, {{"position", info_position + 2}});
    h.actor(h.g.owner).delete_channel(built.chat);
    h.actor(h.g.owner).delete_channel(built.news);
    h.actor(h.g.owner).delete_role(h.g.guild, built.gamma);
    h.settle();
    ASSERT_NE(h.discord.channel(built.info)["position"], info_position);
    h.discord.add_fault(emulator::Fault{"POST", "/guilds/{guild_id}/roles", 403, 50013, std::nullopt, std::nullopt,
                                        false, 1});

    auto [status, summary] = restore(h);
    EXPECT_EQ(status, RestoreStatus::incomplete);  // the role did not come back
    EXPECT_EQ(h.discord.channel(built.info)["position"], info_position);
    EXPECT_NE(summary.find("• Created 0 roles\n• Created 2 channels\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("• Encountered 1 errors (see logs for details)\n"), std::string::npos) << summary;
    EXPECT_EQ(h.logs.extension().starting("Error restoring role gamma: ").size(), 1u);
    EXPECT_EQ(h.logs.extension().starting("Fixed position for category Info: ").size(), 1u);
    std::set<std::string> in_place;
    for (const json& c : h.discord.channels(h.g.guild))
        if (c.value("parent_id", json()).is_string() && id_text(c["parent_id"]) == built.games) in_place.insert(c["name"]);
    EXPECT_TRUE(in_place.count("chat"));
}

// A restoration that makes the log channel again moves the configuration to it, as a recovery
// does: the reports that follow land in it, after a restart too.
TEST(Restore, ARecreatedLogChannelBecomesTheConfiguredOne) {
    Harness h;
    const Snowflake log = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("dovaraze-log"));
    h.start();
    dovaraze::DovaRazeConfig& config = protect(h);
    config.log_channel_id = log;
    take_backup(h);
    h.actor(h.g.owner).delete_channel(log);
    h.settle();

    const json answer = restore_by_command(h);
    EXPECT_EQ(answer.value("title", ""), "<:check:1328304584464273449> Server Restored Successfully") << answer;
    Snowflake made = 0;
    for (const json& channel : h.discord.channels(h.g.guild))
        if (channel["name"] == "dovaraze-log") made = id_text(channel["id"]);
    ASSERT_NE(made, 0u);
    EXPECT_EQ(config.log_channel_id, std::optional<Snowflake>(made));
    const json saved = json::parse(read_file(h.config_dir() / fmt::format("{}_config.json", h.g.guild)));
    EXPECT_EQ(saved["log_channel_id"], made) << saved.dump();
    h.run(h.cog().enforcement().log_action(h.guild(), "later", "a later report"));
    bool landed = false;
    for (const json& embed : embeds(h.discord, made)) landed = landed || embed.value("title", "") == "later";
    EXPECT_TRUE(landed);
}

// The owner's `dovaraze backup restore`, confirmed, runs this very restoration.
TEST(Restore, TheConfirmedRestoreCommandRebuildsTheGuild) {
    Harness h;
    const Built b = build(h);
    h.start();
    take_backup(h);
    h.actor(h.g.owner).delete_channel(b.rules);
    h.settle();
    const std::size_t before = h.discord.channels(h.g.guild).size();
    h.actor(h.g.owner).send_message(h.g.text, "!dovaraze backup restore");
    h.settle();
    h.actor(h.g.owner).send_message(h.g.text, "confirm");
    h.loop.run_for(120s);
    EXPECT_EQ(h.discord.channels(h.g.guild).size(), before + 1);
    const json last = h.discord.messages(h.g.text).front();
    ASSERT_FALSE(last["embeds"].empty()) << last.dump();
    EXPECT_EQ(last["embeds"][0]["title"], "<:check:1328304584464273449> Server Restored Successfully");
}
