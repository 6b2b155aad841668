// Discord's rules for a guild's structure and records: what features gate, how many channels a
// category holds, how stickers are uploaded, who a token deletion is put on, and the order
// audit-log pages come in.
#include "tests/emulator/emulator_fixture.hpp"
#include "host/base64.hpp"

#include "emulator/images.hpp"

using namespace emulator_test;

using namespace std::chrono_literals;

namespace {

// Checks guild rules against the emulator by sending requests and comparing each answer's status
// and error code with a table row. Most tests build a `cases` array and run it in order against
// one emulator, so what an accepted row changes is still there for the next. The fixture adds a
// second guild beside `g.guild`, so a rule can be tried where its feature is absent and where it
// is present. Setup goes through direct `discord` calls, and the behaviour under test through
// `send` as the bot or `actor` as a user.
class GuildRules : public EmulatorFixture {
protected:
    // A guild without features or boosts, owned by `plain_owner`, with the bot in it.
    GuildRules() : plain_owner(discord.create_user("plain owner")), plain(discord.create_guild("Plain", plain_owner)) {
        discord.add_bot(plain, bot);
    }
    // Members are initialised in declaration order, and `plain` is created with `plain_owner` as
    // its owner, so this must stay the first of the two.
    Snowflake plain_owner;
    Snowflake plain;
};

std::string png() { return emulator::tiny_png(7); }

}  // namespace

// ------------------------------------------------------------ features

TEST_F(GuildRules, AnnouncementAndStageChannelsNeedACommunityGuild) {
    // Made before the table because its id is part of the path in the PATCH row.
    Snowflake plain_text = discord.create_channel(plain, emulator::ChannelSpec("general"));
    struct Case {
        const char* what;
        Snowflake guild;
        std::string method, path;
        json body;
        int status, code;
    };
    // The announcement and stage bodies are each sent to both guilds. Only the guild differs
    // between 400 and 201, so the refusal can't come from the body itself. Rows that succeed carry
    // code 0.
    const Case cases[] = {
        {"an announcement channel outside Community", plain, "POST", "/guilds/" + s(plain) + "/channels",
         json{{"name", "news"}, {"type", 5}}, 400, 50035},
        {"a stage outside Community", plain, "POST", "/guilds/" + s(plain) + "/channels", json{{"name", "talks"}, {"type", 13}},
         400, 50035},
        {"a text channel anywhere", plain, "POST", "/guilds/" + s(plain) + "/channels", json{{"name", "chat"}, {"type", 0}}, 201, 0},
        {"turning a text channel into announcements outside Community", plain, "PATCH", "/channels/" + s(plain_text),
         json{{"type", 5}}, 400, 50035},
        {"an announcement channel in a Community guild", g.guild, "POST", "/guilds/" + s(g.guild) + "/channels",
         json{{"name", "news"}, {"type", 5}}, 201, 0},
        {"a stage in a Community guild", g.guild, "POST", "/guilds/" + s(g.guild) + "/channels",
         json{{"name", "talks"}, {"type", 13}}, 201, 0},
    };
    for (const auto& c : cases) expect_answer(send(req(c.method, c.path, c.body)), c.status, c.code, c.what);
    // The accepted rows depend on this feature. The exact match also shows that creating the
    // channels added no other feature to the guild.
    EXPECT_EQ(discord.guild(g.guild)["features"], json::array({"COMMUNITY"}));
}

TEST_F(GuildRules, AnimatedIconsAndRoleIconsNeedTheirFeatures) {
    Snowflake role = discord.create_role(plain, emulator::RoleSpec("Staff"));
    // This has a GIF signature but no real frames. It is accepted further down once the guild
    // qualifies, so these rows don't depend on a decodable animation.
    std::string gif = emulator::data_uri("GIF89a-frames", "image/gif");
    std::string still = emulator::data_uri(png(), "image/png");
    struct Case {
        const char* what;
        std::vector<std::string> features;
        int tier;
        std::string method, path;
        json body;
        int status, code;
    };
    const std::string gp = "/guilds/" + s(plain);
    // Each gate opens by feature or by boost tier: tier 1 is enough for an animated icon, tier 2
    // for a role icon or emoji. The role emoji row at tier 1 sits one step below its threshold and
    // is refused with 50101.
    const Case cases[] = {
        {"an animated icon without ANIMATED_ICON", {}, 0, "PATCH", gp, json{{"icon", gif}}, 400, 50101},
        {"a still icon needs nothing", {}, 0, "PATCH", gp, json{{"icon", still}}, 200, 0},
        {"an animated icon with ANIMATED_ICON", {"ANIMATED_ICON"}, 0, "PATCH", gp, json{{"icon", gif}}, 200, 0},
        {"an animated icon at boost tier 1", {}, 1, "PATCH", gp, json{{"icon", gif}}, 200, 0},
        {"a role emoji without ROLE_ICONS", {}, 1, "POST", gp + "/roles", json{{"name", "Shield"}, {"unicode_emoji", "🛡️"}}, 400, 50101},
        {"a role icon without ROLE_ICONS", {}, 0, "PATCH", gp + "/roles/" + s(role), json{{"icon", still}}, 400, 50101},
        {"a role emoji removed needs nothing", {}, 0, "PATCH", gp + "/roles/" + s(role), json{{"unicode_emoji", nullptr}}, 200, 0},
        {"a role icon with ROLE_ICONS", {"ROLE_ICONS"}, 0, "PATCH", gp + "/roles/" + s(role), json{{"icon", still}}, 200, 0},
        {"a role emoji at boost tier 2", {}, 2, "POST", gp + "/roles", json{{"name", "Shield"}, {"unicode_emoji", "🛡️"}}, 200, 0},
    };
    for (const auto& c : cases) {
        // Features and tier are both set afresh for every row, so nothing leaks from the one
        // before. The tier 1 icon row follows the ANIMATED_ICON row and must pass on its tier
        // alone.
        discord.set_guild_features(plain, c.features);
        discord.set_premium_tier(plain, c.tier);
        // Sent as the guild's owner, who holds every permission, so a refusal comes from the
        // missing feature and not from a missing right.
        expect_answer(discord.actor(plain_owner).request(c.method, c.path, c.body), c.status, c.code, c.what);
    }
}

TEST_F(GuildRules, ACategoryHoldsFiftyChannels) {
    Snowflake full = discord.create_channel(g.guild, emulator::ChannelSpec("Full", emulator::guild_category));
    // Brings the category exactly to its limit, so the next channel requested over the API is the
    // first one too many.
    for (int i = 0; i < 50; ++i) discord.create_channel(g.guild, emulator::ChannelSpec("c" + std::to_string(i), emulator::guild_text, full));
    Snowflake roomy = discord.create_channel(g.guild, emulator::ChannelSpec("Roomy", emulator::guild_category));
    // The direct call isn't held to the limit, which leaves 51 channels inside. Renaming this one
    // must still give 200, so an edit that doesn't move a channel can't be judged by the
    // category's count.
    Snowflake inside = discord.create_channel(g.guild, emulator::ChannelSpec("inside", emulator::guild_text, full));  // the 51st, by fixture
    const std::string gp = "/guilds/" + s(g.guild);
    struct Case {
        const char* what;
        std::string method, path;
        json body;
        int status, code;
    };
    // The voice channel is refused entry to the full category by both routes before the last row
    // moves it to the roomy one. The position update takes an array with one object per channel,
    // here just one.
    const Case cases[] = {
        {"a new channel in a full category", "POST", gp + "/channels", json{{"name", "more"}, {"parent_id", s(full)}}, 400, 50035},
        {"moving a channel into a full category", "PATCH", "/channels/" + s(g.voice), json{{"parent_id", s(full)}}, 400, 50035},
        {"moving one in by position update", "PATCH", gp + "/channels", json::array({{{"id", s(g.voice)}, {"parent_id", s(full)}}}), 400,
         50035},
        {"a channel already inside stays editable", "PATCH", "/channels/" + s(inside), json{{"name", "renamed"}}, 200, 0},
        {"a new channel in a roomy category", "POST", gp + "/channels", json{{"name", "more"}, {"parent_id", s(roomy)}}, 201, 0},
        {"moving into a roomy category", "PATCH", "/channels/" + s(g.voice), json{{"parent_id", s(roomy)}}, 200, 0},
    };
    for (const auto& c : cases) expect_answer(send(req(c.method, c.path, c.body)), c.status, c.code, c.what);
}

// ------------------------------------------------------------ stickers

TEST_F(GuildRules, StickersAreUploadedAsMultipartFormData) {
    auto form = [](std::vector<std::pair<std::string, std::string>> fields, std::optional<std::string> file) {
        host::MultipartForm f;
        f.fields = std::move(fields);
        // The part is always labelled as a PNG, even when its content is plain text, so the 50046
        // row is refused for its bytes and not for its declared type.
        if (file) f.files.push_back(host::FormFile{"file", "wave.png", "image/png", *file});
        return f;
    };
    const std::vector<std::pair<std::string, std::string>> good = {{"name", "Wave"}, {"description", "A wave"}, {"tags", "wave"}};
    struct Case {
        const char* what;
        std::optional<host::MultipartForm> form;
        std::optional<json> body;
        int status, code;
    };
    // Each row fills either `form` or `body` and leaves the other empty. The JSON row carries a
    // real PNG in base64, so its refusal is about the way of sending and not the image.
    const Case cases[] = {
        {"name, description, tags and a PNG part", form(good, png()), std::nullopt, 200, 0},
        {"a JSON body with the file in base64", std::nullopt,
         json{{"name", "Wave"}, {"description", ""}, {"tags", "wave"}, {"file", host::base64_encode(png())}}, 400, 50035},
        {"no file part", form(good, std::nullopt), std::nullopt, 400, 50035},
        {"a name of one character", form({{"name", "W"}, {"tags", "wave"}}, png()), std::nullopt, 400, 50035},
        {"a file that is no image", form(good, std::string("plain text")), std::nullopt, 400, 50046},
    };
    for (const auto& c : cases) {
        emulator::Request r = req("POST", "/guilds/" + s(g.guild) + "/stickers", c.body);
        r.form = c.form;
        expect_answer(send(std::move(r)), c.status, c.code, c.what);
    }
    json stickers = discord.stickers(g.guild);
    // Of the five uploads only the first is accepted, so a count of one shows that the refused
    // ones stored nothing.
    ASSERT_EQ(stickers.size(), 1u);
    EXPECT_EQ(stickers[0]["name"], "Wave");
    // Format type 1 is PNG in Discord's API.
    EXPECT_EQ(stickers[0]["format_type"], 1);
    EXPECT_EQ(discord.audit_log(g.guild)[0]["action_type"], 90);
    // An actor uploads the way Discord's client does.
    EXPECT_EQ(discord.actor(g.admin).create_sticker(g.guild, "Star", png())["name"], "Star");
    // The last journal entry is the actor's upload, so this shows that `create_sticker` itself
    // sends a multipart form.
    EXPECT_TRUE(discord.journal().entries().back().form.has_value());
}

// ------------------------------------------------------------ audit log

TEST_F(GuildRules, AWebhookDeletedWithItsTokenNamesNoActor) {
    auto admin = discord.actor(g.admin);
    struct Case {
        const char* what;
        Snowflake by;
        bool with_token;
        // Empty means the audit entry's `user_id` must be null.
        std::optional<Snowflake> actor;
    };
    const Case cases[] = {
        {"the bot deletes by id", bot, false, bot},
        {"an admin deletes by id", g.admin, false, g.admin},
        {"the bot deletes with the token", bot, true, std::nullopt},
        {"an admin deletes with the token", g.admin, true, std::nullopt},
    };
    for (const auto& c : cases) {
        // Every row deletes its webhook, so each needs a new one.
        json hook = admin.create_webhook(g.text, "relay");
        std::string path = "/webhooks/" + hook["id"].get<std::string>();
        // The token in the path is the only difference between the paired rows. The same caller is
        // named when deleting by id and left out when deleting by token.
        if (c.with_token) path += "/" + hook["token"].get<std::string>();
        auto r = c.by == bot ? send(req("DELETE", path)) : discord.actor(c.by).request("DELETE", path);
        expect_answer(r, 204, 0, c.what);
        // Index 0 is the newest entry, so it must be read straight after the deletion, before
        // anything else is logged.
        json entry = discord.audit_log(g.guild)[0];
        EXPECT_EQ(entry["action_type"], 52) << c.what;
        EXPECT_EQ(entry["target_id"], hook["id"]) << c.what;
        EXPECT_EQ(entry["user_id"], c.actor ? json(s(*c.actor)) : json(nullptr)) << c.what;
    }
}

TEST_F(GuildRules, AuditLogPagesAfterAnEntryComeOldestFirst) {
    auto admin = discord.actor(g.admin);
    std::vector<std::string> made;  // role creations, oldest first
    for (int i = 0; i < 5; ++i) {
        made.push_back(admin.create_role(g.guild, "r" + std::to_string(i))["id"]);
        // Moves the emulated clock on between creations, so the entries have distinct times and
        // their order doesn't rest on a tie.
        loop.run_for(1s);
    }
    std::vector<std::string> entry_ids;
    // The log comes newest first, and inserting each id at the front reverses it, so
    // `entry_ids[i]` records the creation of `made[i]`. This holds only while the five role
    // creations are the guild's whole log; an audited action added before them would shift every
    // index.
    for (const auto& e : discord.audit_log(g.guild)) entry_ids.insert(entry_ids.begin(), e["id"].get<std::string>());
    const std::string path = "/guilds/" + s(g.guild) + "/audit-logs";
    struct Case {
        const char* what;
        std::map<std::string, std::string> query;
        std::vector<std::string> targets;
    };
    // With `after` set to entry 0 and a limit of 3, the page is roles 1, 2, 3: the entries nearest
    // the cursor, not the newest three turned round, which would be 2, 3, 4.
    const Case cases[] = {
        {"no cursor: newest first", {{"limit", "3"}}, {made[4], made[3], made[2]}},
        {"before: newest first", {{"before", entry_ids[3]}}, {made[2], made[1], made[0]}},
        {"after: oldest first", {{"after", entry_ids[0]}, {"limit", "3"}}, {made[1], made[2], made[3]}},
        {"after, to the end", {{"after", entry_ids[2]}}, {made[3], made[4]}},
        // Discord pages by `before` alone when both are given.
        {"after and before together: after is ignored", {{"after", entry_ids[0]}, {"before", entry_ids[4]}},
         {made[3], made[2], made[1], made[0]}},
    };
    for (const auto& c : cases) {
        json page = send(req("GET", path, std::nullopt, c.query)).body["audit_log_entries"];
        std::vector<std::string> targets;
        // A role creation's target is the role, so these ids compare directly with those in
        // `made`. Comparing whole vectors checks the order and the page's extent together.
        for (const auto& e : page) targets.push_back(e["target_id"]);
        EXPECT_EQ(targets, c.targets) << c.what;
    }
}
