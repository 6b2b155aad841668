// What an administrator is told after `dovaraze backup restore`: what came back and what did not,
// never a success when something failed; a damaged backup refused before anything is made; a
// retry that makes nothing an earlier run made; and downloads that stall or grow too large given
// up on.
#include "dovaraze/backup/backup_document.hpp"
#include "emulator/cdn.hpp"
#include "tests/dovaraze/restore/restore_support.hpp"

#include <functional>

using namespace restore_testing;

namespace {

const std::string kRestored = "<:check:1328304584464273449> Server Restored Successfully";
const std::string kIncomplete = "<:warningcircle:1394409293532364900> Restoration Incomplete";
const std::string kFailed = "<:close:1328304559860482070> Restoration Failed";
constexpr int kBlue = 0x3498DB;
constexpr int kOrange = 0xE67E22;
constexpr int kRed = 0xE74C3C;
const std::string kRefused = "403 Forbidden (error code: 50013): Missing Permissions";

// The record of a backup list with this name.
json& record_named(json& backup, const char* list, const std::string& name) {
    for (json& record : backup[list])
        if (record["name"] == name) return record;
    throw std::logic_error("no such record: " + name);
}

std::string description(const json& embed) { return embed.is_object() ? embed.value("description", "") : ""; }

}  // namespace

TEST(RestoreOutcome, TheAnswerSaysWhatCameBackAndWhatDidNot) {
    struct Case {
        const char* name;
        std::function<void(Harness&)> hinder;
        std::string title;
        int colour;
        std::vector<std::string> says;
        std::size_t roles_back;
    };
    const std::vector<Case> cases{
        {"the bot lacks the permissions",
         [](Harness& h) {
             h.discord.set_role_permissions(h.g.guild, h.g.bot_role,
                                            perm::view_channel | perm::send_messages | perm::embed_links |
                                                perm::read_message_history);
         },
         kFailed,
         kRed,
         {"Server restoration failed: nothing could be restored.\n\n• Created 0 roles\n• Created 0 channels\n",
          "• Encountered 14 errors (see logs for details)\n", "role alpha: " + kRefused, "category Info: " + kRefused,
          "text channel rules: " + kRefused, "voice channel lounge: " + kRefused,
          "emoji wave: the bot lacks the Create Expressions permission", "sticker hello: ", "server icon: " + kRefused},
         0},
        {"every channel creation is refused",
         [](Harness& h) {
             h.discord.add_fault(emulator::Fault{"POST", "/guilds/{guild_id}/channels", 403, 50013});
         },
         kIncomplete,
         kOrange,
         {"Server restoration incomplete: some items could not be restored.\n\n• Created 3 roles\n• Created 0 "
          "channels\n",
          "• Restored 2 emojis\n• Restored 1 sticker\n• Restored the server icon\n",
          "• Encountered 7 errors (see logs for details)\n", "category Games: " + kRefused,
          "text channel chat: " + kRefused, "voice channel lounge: " + kRefused},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const Built built = build(h);
        h.start();
        take_backup(h);
        wipe(h, built);
        c.hinder(h);
        const json embed = restore_by_command(h);
        ASSERT_TRUE(embed.is_object());
        EXPECT_EQ(embed["title"], c.title);
        EXPECT_EQ(embed["color"], c.colour);
        const std::string text = description(embed);
        for (const std::string& said : c.says) EXPECT_NE(text.find(said), std::string::npos) << said << "\n---\n" << text;
        EXPECT_TRUE(text.ends_with(fmt::format("\n\nRestoration performed from backup: backup_{}.json", h.g.guild))) << text;
        const auto roles = names_of(h.discord.roles(h.g.guild));
        EXPECT_EQ(roles.count("alpha") + roles.count("beta") + roles.count("gamma"), c.roles_back);
    }
}

TEST(RestoreOutcome, ADamagedBackupIsRefusedBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::function<void(json&)> damage;
        std::string named;  // how the answer names the damage
    };
    const std::vector<Case> cases{
        {"a category without its position", [](json& b) { record_named(b, "categories", "Games").erase("position"); },
         R"(("Games") has no "position")"},
        {"an emoji without its address", [](json& b) { record_named(b, "emojis", "party").erase("url"); },
         R"(("party") has no "url")"},
        {"an overwrite naming no target",
         [](json& b) { record_named(b, "text_channels", "rules")["overwrites"][0].erase("id"); },
         R"(("rules"), overwrite 1 has no "id")"},
        {"a voice channel whose bitrate is text",
         [](json& b) { record_named(b, "voice_channels", "lounge")["bitrate"] = "fast"; },
         R"(("lounge") has a "bitrate" that is not a whole number)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const Built built = build(h);
        h.start();
        json backup = take_backup(h);
        wipe(h, built);
        c.damage(backup);
        write_file(backup_path(h), backup.dump(4));
        const std::size_t roles = h.discord.roles(h.g.guild).size();
        const std::size_t channels = h.discord.channels(h.g.guild).size();
        const json embed = restore_by_command(h);
        ASSERT_TRUE(embed.is_object());
        EXPECT_EQ(embed["title"], kFailed);
        EXPECT_EQ(embed["color"], kRed);
        const std::string text = description(embed);
        EXPECT_TRUE(text.starts_with("Restoration failed: ")) << text;
        EXPECT_NE(text.find(c.named), std::string::npos) << text;
        EXPECT_NE(text.find("Nothing in the server was changed."), std::string::npos) << text;
        EXPECT_EQ(h.discord.roles(h.g.guild).size(), roles);
        EXPECT_EQ(h.discord.channels(h.g.guild).size(), channels);
        EXPECT_TRUE(h.discord.emojis(h.g.guild).empty());
    }
}

// A run that stops part-way (Discord keeps failing the read of the roles after they were made)
// says what it had made by then.
TEST(RestoreOutcome, ARunThatStopsPartWaySaysWhatItMadeBefore) {
    Harness h;
    const Built built = build(h);
    h.start();
    take_backup(h);
    wipe(h, built);
    h.discord.add_fault(emulator::Fault{"GET", "/guilds/{guild_id}/roles", 500});
    const json embed = restore_by_command(h);
    EXPECT_EQ(embed.value("title", ""), kFailed);
    const std::string text = description(embed);
    EXPECT_TRUE(text.starts_with("Restoration failed: 500 ")) << text;
    EXPECT_NE(text.find("\n\nMade before it stopped:\n• Created 3 roles\n• Created 0 channels\n"), std::string::npos) << text;
    EXPECT_EQ(names_of(h.discord.roles(h.g.guild)).count("alpha"), 1u);
}

// The first run's channels are all refused; the retry makes only the channels, with their
// overwrites naming the roles the first run made, and a third run finds nothing to make. Two
// backed-up items of one name of which one went need one made again, not none.
TEST(RestoreOutcome, ARetryMakesNothingAnEarlierRunMade) {
    Harness h;
    const Built built = build(h);
    auto& d = h.discord;
    const Snowflake dup = d.create_channel(h.g.guild, emulator::ChannelSpec("dup"));
    d.create_channel(h.g.guild, emulator::ChannelSpec("dup"));
    const Snowflake twin = d.create_role(h.g.guild, emulator::RoleSpec("twin"));
    d.create_role(h.g.guild, emulator::RoleSpec("twin"));
    h.start();
    take_backup(h);
    wipe(h, built);
    h.actor(h.g.owner).delete_channel(dup);
    h.actor(h.g.owner).delete_role(h.g.guild, twin);
    h.settle();

    d.add_fault(emulator::Fault{"POST", "/guilds/{guild_id}/channels", 403, 50013});
    json answer = restore_by_command(h);
    EXPECT_EQ(answer.value("title", ""), kIncomplete);
    EXPECT_NE(description(answer).find("• Created 4 roles\n• Created 0 channels\n"), std::string::npos) << answer;

    d.clear_faults();
    answer = restore_by_command(h);
    EXPECT_EQ(answer.value("title", ""), kRestored);
    EXPECT_NE(description(answer).find("• Created 0 roles\n• Created 8 channels\n"), std::string::npos) << answer;

    answer = restore_by_command(h);
    EXPECT_EQ(answer.value("title", ""), kRestored);
    EXPECT_EQ(answer.value("color", 0), kBlue);
    EXPECT_NE(description(answer).find("• Created 0 roles\n• Created 0 channels\n"), std::string::npos) << answer;

    const auto roles = names_of(d.roles(h.g.guild));
    for (const char* name : {"alpha", "beta", "gamma"}) EXPECT_EQ(roles.count(name), 1u) << name;
    EXPECT_EQ(roles.count("twin"), 2u);
    const json channels = d.channels(h.g.guild);
    const auto channel_names = names_of(channels);
    for (const char* name : {"Info", "Games", "rules", "news", "lounge", "chat"}) EXPECT_EQ(channel_names.count(name), 1u) << name;
    EXPECT_EQ(channel_names.count("dup"), 2u);
    EXPECT_EQ(names_of(d.emojis(h.g.guild)), (std::multiset<std::string>{"party", "wave"}));
    EXPECT_EQ(names_of(d.stickers(h.g.guild)), (std::multiset<std::string>{"hello"}));

    Snowflake alpha = 0;
    for (const json& role : d.roles(h.g.guild))
        if (role["name"] == "alpha") alpha = id_text(role["id"]);
    bool alpha_overwrite = false;
    for (const json& channel : channels)
        if (channel["name"] == "rules")
            for (const json& o : channel["permission_overwrites"])
                alpha_overwrite = alpha_overwrite || id_text(o["id"]) == alpha;
    EXPECT_TRUE(alpha_overwrite);
}

// An overwrite entry that lacks "allow" and "deny" is left out when its target is gone, like any
// other entry whose target is gone; one whose target is there fails its channel, named in the
// answer.
TEST(RestoreOutcome, AnOverwriteWithoutItsBitsCountsOnlyWhenItsTargetIsThere) {
    struct Case {
        const char* name;
        bool target_there;
        std::string title;
        bool rules_back;
    };
    for (const Case& c : std::vector<Case>{{"target gone", false, kRestored, true}, {"target there", true, kFailed, false}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        const Built built = build(h);
        h.start();
        json backup = take_backup(h);
        h.actor(h.g.owner).delete_channel(built.rules);
        h.settle();
        json entry = {{"id", c.target_there ? h.g.admin : Snowflake{4242}}, {"type", "member"}, {"name", "someone"}};
        record_named(backup, "text_channels", "rules")["overwrites"].push_back(entry);
        write_file(backup_path(h), backup.dump(4));
        const json embed = restore_by_command(h);
        EXPECT_EQ(embed.value("title", ""), c.title);
        EXPECT_EQ(names_of(h.discord.channels(h.g.guild)).count("rules"), c.rules_back ? 1u : 0u);
        if (!c.target_there) continue;
        EXPECT_NE(description(embed).find("text channel rules: an overwrite entry without \"allow\""), std::string::npos)
            << embed;
    }
}

// The icon the backup names by its address only: an address that never answers is given up after
// the download's time-outs, and one whose answer is over the size cap is not taken; either way
// the icon stays as it is and the answer names it as not restored.
TEST(RestoreOutcome, AnIconDownloadThatStallsOrIsTooLargeIsGivenUp) {
    struct Case {
        const char* name;
        std::function<void(emulator::Cdn&, const std::string&)> spoil;
        std::string why;
    };
    const std::vector<Case> cases{
        {"it stalls", [](emulator::Cdn& cdn, const std::string& path) { cdn.stall(path); }, "timed out"},
        {"it is too large",
         [](emulator::Cdn& cdn, const std::string& path) { cdn.put(path, std::string(dovaraze::kIconMaxBytes + 1, 'x')); },
         "too large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        build(h);
        h.start();
        json backup = take_backup(h);
        backup["guild_icon"].erase("data");
        write_file(backup_path(h), backup.dump(4));
        h.actor(h.g.owner).set_guild_icon(h.g.guild, emulator::tiny_png(9));
        h.settle();
        const json icon_now = h.discord.guild(h.g.guild)["icon"];
        const std::string url = backup["guild_icon"]["url"];
        c.spoil(h.discord.cdn(), url.substr(h.discord.cdn().base_url().size()));

        // Well inside two minutes: the pauses of the phases and at most the download's time-outs.
        const json embed = restore_by_command(h, 120s);
        ASSERT_TRUE(embed.is_object()) << "the restoration did not end";
        EXPECT_EQ(embed["title"], kFailed);
        EXPECT_NE(description(embed).find("server icon: "), std::string::npos) << embed;
        EXPECT_NE(description(embed).find(c.why), std::string::npos) << embed;
        EXPECT_EQ(h.discord.guild(h.g.guild)["icon"], icon_now);
    }
}
