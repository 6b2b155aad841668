// What an administrator is told after `dovaraze backup restore`: what came back and what did not,
// never a success when something failed; a damaged backup refused before anything is made; a
// retry that makes nothing an earlier run made; and downloads that stall or grow too large given
// up on.
#include "dovaraze/backup_format/backup_document.hpp"
#include "emulator/cdn.hpp"
#include "tests/dovaraze/restore/restore_support.hpp"

#include <functional>
#include <set>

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
          "• Encountered 11 errors (see logs for details)\n", "role alpha: " + kRefused, "category Info: " + kRefused,
          "text channel rules: " + kRefused, "voice channel lounge: " + kRefused, "server icon: " + kRefused},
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
        backed_up_then_wiped(h);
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
        {"a backup without its roles", [](json& b) { b.erase("roles"); }, R"(the backup has no "roles")"},
        {"a text channel without its id", [](json& b) { record_named(b, "text_channels", "rules").erase("id"); },
         R"(("rules") has no "id")"},
        {"an emoji list that is no list", [](json& b) { b["emojis"] = "wave"; }, R"("emojis" is not a list)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        json backup = backed_up_then_wiped(h);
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

// A fault inside one entry (a forum without "nsfw", an emoji without its address, an overwrite
// naming no target, a bitrate that is text) fails that entry alone, counted and named; the rest
// of the backup is restored.
TEST(RestoreOutcome, AnEntryLevelFaultFailsThatEntryAlone) {
    struct Case {
        const char* name;
        std::function<void(json&)> damage;
        std::string line;     // the answer's line for the entry
        std::string missing;  // the entry's name, not made
    };
    const std::vector<Case> cases{
        {"a forum without nsfw", [](json& b) { record_named(b, "forum_channels", "forum").erase("nsfw"); },
         R"(forum channel forum: it has no "nsfw")", "forum"},
        {"an emoji without its address", [](json& b) { record_named(b, "emojis", "party").erase("url"); },
         R"(emoji party: it has no "url")", "party"},
        {"an overwrite naming no target",
         [](json& b) { record_named(b, "text_channels", "rules")["overwrites"][0].erase("id"); },
         R"(text channel rules: its overwrite 1 has no "id")", "rules"},
        {"a voice channel whose bitrate is text",
         [](json& b) { record_named(b, "voice_channels", "lounge")["bitrate"] = "fast"; },
         R"(voice channel lounge: it has a "bitrate" that is not a whole number)", "lounge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        json backup = backed_up_then_wiped(h);
        c.damage(backup);
        write_file(backup_path(h), backup.dump(4));
        const json embed = restore_by_command(h);
        ASSERT_TRUE(embed.is_object());
        EXPECT_EQ(embed["title"], kIncomplete);
        const std::string text = description(embed);
        EXPECT_NE(text.find("• Encountered 1 errors (see logs for details)\n"), std::string::npos) << text;
        EXPECT_NE(text.find("• " + c.line + "\n"), std::string::npos) << text;
        auto all = names_of(h.discord.channels(h.g.guild));
        for (const json& e : h.discord.emojis(h.g.guild)) all.insert(e["name"].get<std::string>());
        for (const json& r : h.discord.roles(h.g.guild)) all.insert(r["name"].get<std::string>());
        for (const char* back : {"alpha", "beta", "gamma", "Info", "Games", "rules", "news", "lounge", "chat", "forum",
                                 "wave", "party"})
            EXPECT_EQ(all.count(back), back == c.missing ? 0u : 1u) << back;
        EXPECT_EQ(names_of(h.discord.stickers(h.g.guild)).count("hello"), 1u);
    }
}

// What the restoration cannot make and skips is no error: without the Create Expressions
// permission the emojis and stickers are not looked at; an image the address no longer serves is
// left out; entries beyond the guild's free places are not looked at. The answer is a success.
TEST(RestoreOutcome, WhatARestorationSkipsIsNoError) {
    struct Case {
        const char* name;
        std::function<void(Harness&, const json&)> hinder;
    };
    const std::vector<Case> cases{
        {"no Create Expressions permission",
         [](Harness& h, const json&) {
             h.discord.set_role_permissions(h.g.guild, h.g.bot_role,
                                            perm::all & ~(perm::administrator | perm::create_guild_expressions |
                                                          perm::manage_guild_expressions));
             h.settle();
         }},
        {"images the addresses no longer serve",
         [](Harness& h, const json& backup) {
             for (const char* list : {"emojis", "stickers"})
                 for (const json& record : backup[list]) {
                     const std::string url = record["url"];
                     h.discord.cdn().fail(url.substr(h.discord.cdn().base_url().size()), 404);
                 }
         }},
        {"no free places",
         [](Harness& h, const json&) {
             for (int i = 0; i < h.guild()->emoji_limit(); ++i)
                 h.discord.create_emoji(h.g.guild, fmt::format("filler{}", i));
             for (int i = 0; i < h.guild()->sticker_limit(); ++i)
                 h.discord.create_sticker(h.g.guild, fmt::format("filler{}", i));
             h.settle();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const json backup = backed_up_then_wiped(h);
        c.hinder(h, backup);
        h.discord.journal().clear();
        const json embed = restore_by_command(h);
        ASSERT_TRUE(embed.is_object());
        EXPECT_EQ(embed["title"], kRestored) << embed;
        const std::string text = description(embed);
        EXPECT_EQ(text.find("Encountered"), std::string::npos) << text;
        EXPECT_NE(text.find("• Created 3 roles\n• Created 7 channels\n"), std::string::npos) << text;
        const auto emojis = names_of(h.discord.emojis(h.g.guild));
        EXPECT_EQ(emojis.count("wave") + emojis.count("party"), 0u);
        EXPECT_EQ(names_of(h.discord.stickers(h.g.guild)).count("hello"), 0u);
        EXPECT_EQ(h.discord.journal().count("POST", "/guilds/{guild_id}/emojis"), 0u);
    }
}

// The attacker deletes the role "Mods" and #staff, seen by Mods alone, and makes a new role named
// "Mods" for an accomplice. The restoration makes the backed-up role again and gives #staff's
// overwrite to it; the decoy keeps what it had and gets nothing. A first run cut short (every
// channel refused) and a retry make nothing twice.
TEST(RestoreOutcome, ADecoyOfTheSameNameIsNotTakenForTheDeletedRole) {
    Harness h;
    auto& d = h.discord;
    const Snowflake mods = d.create_role(h.g.guild, emulator::RoleSpec("Mods", perm::manage_messages));
    emulator::ChannelSpec staff("staff");
    staff.overwrites = {emulator::Overwrite{h.g.guild, 0, 0, perm::view_channel},
                        emulator::Overwrite{mods, 0, perm::view_channel, 0}};
    const Snowflake staff_id = d.create_channel(h.g.guild, staff);
    h.start();
    take_backup(h);
    auto owner = h.actor(h.g.owner);
    owner.delete_channel(staff_id);
    owner.delete_role(h.g.guild, mods);
    const Snowflake decoy = id_of(owner.create_role(h.g.guild, "Mods"));
    h.settle();
    const json decoy_before = d.role(h.g.guild, decoy);

    d.add_fault(emulator::Fault{"POST", "/guilds/{guild_id}/channels", 403, 50013});
    json answer = restore_by_command(h);
    EXPECT_EQ(answer.value("title", ""), kIncomplete);
    EXPECT_NE(description(answer).find("• Created 1 roles\n• Created 0 channels\n"), std::string::npos) << answer;
    d.clear_faults();
    answer = restore_by_command(h);
    EXPECT_EQ(answer.value("title", ""), kRestored) << answer;
    EXPECT_NE(description(answer).find("• Created 0 roles\n• Created 1 channels\n"), std::string::npos) << answer;

    std::vector<Snowflake> named_mods;
    for (const json& role : d.roles(h.g.guild))
        if (role["name"] == "Mods") named_mods.push_back(id_text(role["id"]));
    ASSERT_EQ(named_mods.size(), 2u);
    const Snowflake restored = named_mods[0] == decoy ? named_mods[1] : named_mods[0];
    // The decoy keeps all it had; only its place moves as the recreated role takes its own.
    json decoy_now = d.role(h.g.guild, decoy);
    decoy_now.erase("position");
    json decoy_then = decoy_before;
    decoy_then.erase("position");
    EXPECT_EQ(decoy_now, decoy_then);
    EXPECT_EQ(d.role(h.g.guild, restored)["permissions"], std::to_string(perm::manage_messages));
    json staff_now;
    for (const json& channel : d.channels(h.g.guild))
        if (channel["name"] == "staff") staff_now = channel;
    ASSERT_FALSE(staff_now.is_null());
    std::set<Snowflake> targets;
    for (const json& o : staff_now["permission_overwrites"]) targets.insert(id_text(o["id"]));
    EXPECT_EQ(targets, (std::set<Snowflake>{h.g.guild, restored}));

    // What the runs made is recorded in the history, by the backed-up ids.
    const json made = made_in_history(h);
    EXPECT_EQ(made[std::to_string(mods)], restored) << made;
    EXPECT_EQ(made[std::to_string(staff_id)], id_of(staff_now)) << made;
}

// A run that stops part-way (Discord keeps failing the read of the roles after they were made)
// says what it had made by then.
TEST(RestoreOutcome, ARunThatStopsPartWaySaysWhatItMadeBefore) {
    Harness h;
    backed_up_then_wiped(h);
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
