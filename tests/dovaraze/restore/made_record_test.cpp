// The recovery after an attack and the restoration keep one record of what they made again in
// place of the backup's items: neither makes twice what the other made, what was made stays known
// whatever backup was written since, and an entry that names an id that is none, or that no run
// could have written, is refused alone rather than trusted.
#include "tests/dovaraze/recovery/recovery_support.hpp"
#include "tests/dovaraze/restore/restore_support.hpp"

#include <fmt/format.h>

using restore_testing::backup_path;
using restore_testing::Built;
using restore_testing::id_text;
using restore_testing::names_of;
using restore_testing::restore_by_command;
using namespace testing_support;
using namespace std::chrono_literals;
using host::json;
namespace perm = emulator::perm;

namespace {

// The targets of the channel's overwrites, by id.
std::set<Snowflake> overwrite_targets(const json& channel) {
    std::set<Snowflake> out;
    for (const json& o : channel["permission_overwrites"]) out.insert(id_text(o["id"]));
    return out;
}

Snowflake id_named(const json& items, const std::string& name) {
    for (const json& item : items)
        if (item["name"] == name) return id_text(item["id"]);
    return 0;
}

}  // namespace

// An administrator wipes the guild's roles, categories and channels; the monitors ban them and the
// recovery makes everything again under new ids. The owner then restores from the backup "to be
// sure", with either command: nothing is made a second time, and the channels' overwrites name the
// roles the recovery made.
TEST(MadeRecord, ARestoreAfterTheRecoveryMakesNothingTwice) {
    for (const char* command : {"!dovaraze backup restore", "!dovaraze recover"}) {
        SCOPED_TRACE(command);
        Harness h;
        const Built b = restore_testing::build(h);
        h.start();
        protect(h);
        take_backup(h);
        auto a = h.actor(h.g.admin);
        // (Not the voice channel "lounge": the guild has another of that name, which the recovery
        // takes for it.)
        for (Snowflake channel : {b.rules, b.news, b.chat, b.info, b.games}) a.delete_channel(channel);
        for (Snowflake role : {b.alpha, b.beta, b.gamma}) a.delete_role(h.g.guild, role);
        recovery_testing::wait_for_recovery(h);
        ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
        ASSERT_EQ(names_of(h.discord.roles(h.g.guild)).count("alpha"), 1u) << "the recovery did not run";

        const json answer = restore_by_command(h, 600s, command);
        const std::string text = answer.value("description", "");
        EXPECT_NE(text.find("• Created 0 roles\n• Created 0 channels\n"), std::string::npos) << answer;

        const json roles = h.discord.roles(h.g.guild);
        const json channels = h.discord.channels(h.g.guild);
        for (const char* name : {"alpha", "beta", "gamma"}) EXPECT_EQ(names_of(roles).count(name), 1u) << name;
        for (const char* name : {"Info", "Games", "rules", "news", "chat"})
            EXPECT_EQ(names_of(channels).count(name), 1u) << name;
        // The overwrites name the roles as they are now, the recreated ones.
        json rules, info, lounge;
        for (const json& channel : channels) {
            if (channel["name"] == "rules") rules = channel;
            if (channel["name"] == "Info") info = channel;
            if (channel["name"] == "lounge") lounge = channel;
        }
        EXPECT_EQ(overwrite_targets(rules), (std::set<Snowflake>{id_named(roles, "alpha"), h.g.member})) << rules;
        EXPECT_EQ(overwrite_targets(info), (std::set<Snowflake>{id_named(roles, "beta")})) << info;
        EXPECT_EQ(overwrite_targets(lounge), (std::set<Snowflake>{id_named(roles, "gamma")})) << lounge;
        EXPECT_EQ(id_text(rules["parent_id"]), id_named(channels, "Info"));
    }
}

// The owner deletes the roles Mods and Helpers and the channel #staff, and makes a new role named
// Mods and one named Helpers. The record beside the backup names those as made again for Mods and
// Helpers, and #general (a backed-up channel itself) as made again for #staff. An entry that no
// run could have written is refused alone, with one error for every such entry: #general never
// stands for #staff, which the restore makes again, and the entry for Helpers is kept. The entry
// for Mods stands whatever backup the record was last written beside, as an entry of the record of
// an earlier backup does (what a repair made outlives the backups taken meanwhile); written with
// an id that is none, it is refused too, and Mods is made again.
TEST(MadeRecord, AnEntryNoRunCouldHaveWrittenIsRefusedAlone) {
    struct Case {
        const char* name;
        const char* key_suffix;  // after the role's id
        bool this_backup;        // the record names the backup restored
        int roles_made;          // by the first restore
    };
    const Case cases[] = {
        {"written beside an earlier backup", "", false, 0},
        {"an id with letters after it", "abc", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto& d = h.discord;
        const Snowflake mods = d.create_role(h.g.guild, emulator::RoleSpec("Mods", perm::manage_messages));
        const Snowflake helpers = d.create_role(h.g.guild, emulator::RoleSpec("Helpers"));
        emulator::ChannelSpec staff("staff");
        staff.overwrites = {emulator::Overwrite{mods, 0, perm::view_channel, 0}};
        const Snowflake staff_id = d.create_channel(h.g.guild, staff);
        h.start();
        const json backup = take_backup(h);
        auto owner = h.actor(h.g.owner);
        owner.delete_channel(staff_id);
        owner.delete_role(h.g.guild, mods);
        owner.delete_role(h.g.guild, helpers);
        const Snowflake decoy = id_of(owner.create_role(h.g.guild, "Mods"));
        const Snowflake helpers_again = id_of(owner.create_role(h.g.guild, "Helpers"));
        h.settle();

        json record = json::object();
        record["backup"] = backup_path(h).filename().string();
        record["backup_timestamp"] = c.this_backup ? backup["timestamp"] : json("2001-02-03T04:05:06");
        record["made"][std::to_string(mods) + c.key_suffix] = decoy;
        record["made"][std::to_string(staff_id)] = h.g.text;
        record["made"][std::to_string(helpers)] = helpers_again;
        write_file(backup_path(h).string() + ".restored", record.dump());

        json answer = restore_by_command(h);
        EXPECT_NE(answer.value("description", "").find(fmt::format("• Created {} roles\n• Created 1 channels\n", c.roles_made)),
                  std::string::npos)
            << answer;
        answer = restore_by_command(h);
        EXPECT_NE(answer.value("description", "").find("• Created 0 roles\n• Created 0 channels\n"),
                  std::string::npos)
            << answer;
        EXPECT_EQ(h.logs.extension().starting("Error reading the record of what was made again ").size(), 1u);
        EXPECT_FALSE(h.logs.extension().contains("belongs to the backup of"));

        const json roles = d.roles(h.g.guild);
        EXPECT_EQ(names_of(roles).count("Mods"), static_cast<std::size_t>(1 + c.roles_made));
        EXPECT_EQ(names_of(roles).count("Helpers"), 1u);
        Snowflake made_mods = decoy;
        for (const json& role : roles)
            if (role["name"] == "Mods" && id_text(role["id"]) != decoy) made_mods = id_text(role["id"]);
        const json channels = d.channels(h.g.guild);
        ASSERT_EQ(names_of(channels).count("staff"), 1u);
        json staff_now;
        for (const json& channel : channels)
            if (channel["name"] == "staff") staff_now = channel;
        EXPECT_EQ(overwrite_targets(staff_now), (std::set<Snowflake>{made_mods}));
        const json rewritten = json::parse(read_file(backup_path(h).string() + ".restored"));
        EXPECT_EQ(rewritten["backup_timestamp"], backup["timestamp"]);
        EXPECT_EQ(rewritten["made"][std::to_string(mods)], made_mods) << rewritten;
        EXPECT_EQ(rewritten["made"][std::to_string(staff_id)], id_text(staff_now["id"])) << rewritten;
        EXPECT_EQ(rewritten["made"][std::to_string(helpers)], helpers_again) << rewritten;
    }
}

// The other way round: an administrator deletes a role and a channel, below the limits; the owner
// restores them and renames what was made again. When the administrator's next deletions get them
// banned, the recovery takes what the restoration made for what they deleted first, whatever its
// name now, and makes only the rest.
TEST(MadeRecord, ARecoveryAfterARestoreMakesNothingTwice) {
    Harness h;
    auto& d = h.discord;
    const Snowflake mods = d.create_role(h.g.guild, emulator::RoleSpec("Mods", perm::manage_messages));
    const std::vector<Snowflake> rooms = recovery_testing::rooms(h, 3);
    h.start();
    protect(h);
    take_backup(h);
    auto a = h.actor(h.g.admin);
    a.delete_role(h.g.guild, mods);
    a.delete_channel(rooms[0]);
    h.settle();
    // Within the ten minutes the recovery looks back over.
    restore_by_command(h, 60s);
    auto owner = h.actor(h.g.owner);
    owner.edit_role(h.g.guild, id_named(d.roles(h.g.guild), "Mods"), json{{"name", "Moderators"}});
    owner.edit_channel(id_named(d.channels(h.g.guild), "room-0"), json{{"name", "lobby"}});
    h.settle();

    a.delete_channel(rooms[1]);
    a.delete_channel(rooms[2]);
    recovery_testing::wait_for_recovery(h);
    ASSERT_TRUE(is_banned(d, h.g.guild, h.g.admin));
    const auto roles = names_of(d.roles(h.g.guild));
    const auto channels = names_of(d.channels(h.g.guild));
    EXPECT_EQ(roles.count("Mods"), 0u);
    EXPECT_EQ(roles.count("Moderators"), 1u);
    EXPECT_EQ(channels.count("room-0"), 0u);
    EXPECT_EQ(channels.count("lobby"), 1u);
    EXPECT_EQ(channels.count("room-1"), 1u);
    EXPECT_EQ(channels.count("room-2"), 1u);
}

// The record of what the recovery made is cut in half on disk (a full disk, a crash of the
// machine), and the bot restarts: the copy of its last good save is read in its place, so the
// owner's restoration afterwards takes what the recovery made for what it stands for and makes
// nothing a second time.
TEST(MadeRecord, ARecordCutInHalfFallsBackToItsLastGoodCopy) {
    Harness h;
    const Built b = restore_testing::build(h);
    h.start();
    protect(h);
    take_backup(h);
    auto a = h.actor(h.g.admin);
    for (Snowflake channel : {b.rules, b.news, b.chat}) a.delete_channel(channel);
    a.delete_role(h.g.guild, b.alpha);
    recovery_testing::wait_for_recovery(h);
    ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    ASSERT_EQ(names_of(h.discord.channels(h.g.guild)).count("rules"), 1u) << "the recovery did not run";

    const std::string record_path = backup_path(h).string() + ".restored";
    const std::string whole = read_file(record_path);
    ASSERT_NE(json::parse(whole)["made"].size(), 0u);
    write_file(record_path, whole.substr(0, whole.size() / 2));
    h.unload_extension();
    h.load_extension();
    protect(h);

    const json answer = restore_by_command(h);
    EXPECT_NE(answer.value("description", "").find("• Created 0 roles\n• Created 0 channels\n"), std::string::npos)
        << answer;
    const auto channels = names_of(h.discord.channels(h.g.guild));
    for (const char* name : {"rules", "news", "chat"}) EXPECT_EQ(channels.count(name), 1u) << name;
    EXPECT_EQ(names_of(h.discord.roles(h.g.guild)).count("alpha"), 1u);
    EXPECT_TRUE(h.logs.extension().contains("Loaded the previous copy"));
    // The record is whole again.
    EXPECT_EQ(json::parse(read_file(record_path))["made"], json::parse(whole)["made"]);
}

// The recovery makes again what an administrator deleted (the role Mods, the category Staff with
// #staff in it, room-0 and room-1), and its record is then lost or edited on disk while the copy
// of its last good save stays: deleted, or naming for an item an item that cannot stand for it (a
// backed-up channel, which would keep #staff from being made; an item of another kind, which the
// restoration's lookups miss, so it makes room-0 a second time; the item made for another). After
// a restart, the owner deletes the #staff the recovery made and restores: the copy is read, so
// #staff alone is made again, and every item is there once.
TEST(MadeRecord, ALostOrImpossibleRecordFallsBackToItsLastGoodCopy) {
    struct Case {
        const char* name;
        const char* entry;  // the backed-up item's name whose entry is edited; none: the record deleted
        const char* made;   // what the entry then names: "general", "a voice channel", "room-0"
    };
    const Case cases[] = {
        {"the record deleted", nullptr, nullptr},
        {"#staff made again as a backed-up channel", "staff", "general"},
        {"room-0 made again as a voice channel", "room-0", "a voice channel"},
        {"#staff made again as the item made for room-0", "staff", "room-0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto& d = h.discord;
        const Snowflake mods = d.create_role(h.g.guild, emulator::RoleSpec("Mods", perm::manage_messages));
        emulator::ChannelSpec staff_category("Staff", emulator::guild_category);
        staff_category.overwrites = {emulator::Overwrite{mods, 0, perm::view_channel, 0}};
        const Snowflake category = d.create_channel(h.g.guild, staff_category);
        const Snowflake staff = d.create_channel(h.g.guild, emulator::ChannelSpec("staff", emulator::guild_text, category));
        const std::vector<Snowflake> rooms = recovery_testing::rooms(h, 2);
        h.start();
        protect(h);
        take_backup(h);
        auto a = h.actor(h.g.admin);
        for (Snowflake channel : {staff, category, rooms[0], rooms[1]}) a.delete_channel(channel);
        a.delete_role(h.g.guild, mods);
        recovery_testing::wait_for_recovery(h);
        ASSERT_TRUE(is_banned(d, h.g.guild, h.g.admin));
        const json made_channels = d.channels(h.g.guild);
        for (const char* name : {"Staff", "staff", "room-0", "room-1"})
            ASSERT_EQ(names_of(made_channels).count(name), 1u) << name << " was not made again";

        const std::string record_path = backup_path(h).string() + ".restored";
        const json whole = json::parse(read_file(record_path));
        ASSERT_EQ(whole["made"].size(), 5u) << whole;
        ASSERT_EQ(read_file(record_path + ".prev"), read_file(record_path));
        const Snowflake voice = d.create_channel(h.g.guild, emulator::ChannelSpec("after-the-backup", emulator::guild_voice));
        const std::map<std::string, Snowflake> backed_up = {{"staff", staff}, {"room-0", rooms[0]}};
        const std::map<std::string, Snowflake> named = {
            {"general", h.g.text}, {"a voice channel", voice}, {"room-0", id_named(made_channels, "room-0")}};
        if (!c.entry) {
            std::filesystem::remove(record_path);
        } else {
            json edited = whole;
            edited["made"][std::to_string(backed_up.at(c.entry))] = named.at(c.made);
            write_file(record_path, edited.dump());
        }
        h.unload_extension();
        h.load_extension();
        protect(h);
        h.actor(h.g.owner).delete_channel(id_named(made_channels, "staff"));
        h.settle();

        const json answer = restore_by_command(h);
        EXPECT_NE(answer.value("description", "").find("• Created 0 roles\n• Created 1 channels\n"), std::string::npos)
            << answer;
        const json channels = d.channels(h.g.guild);
        for (const char* name : {"Staff", "staff", "room-0", "room-1", "general", "after-the-backup"})
            EXPECT_EQ(names_of(channels).count(name), 1u) << name;
        EXPECT_EQ(names_of(d.roles(h.g.guild)).count("Mods"), 1u);
        Snowflake staff_now = 0, staff_parent = 0;
        for (const json& channel : channels)
            if (channel["name"] == "staff") {
                staff_now = id_text(channel["id"]);
                staff_parent = id_text(channel["parent_id"]);
            }
        EXPECT_EQ(staff_parent, id_named(channels, "Staff"));
        // A record gone is brought back whole from its copy; an entry refused, alone.
        EXPECT_EQ(h.logs.extension().starting("Loaded the previous copy").size(), c.entry ? 0u : 1u);
        EXPECT_EQ(h.logs.extension().count_lines(fmt::format(
                      "The entry of {} in the record of what was made again {} is taken from its last good copy",
                      c.entry ? backed_up.at(c.entry) : 0, backup_path(h).filename().string() + ".restored")),
                  c.entry ? 1u : 0u);
        EXPECT_EQ(h.logs.extension().starting("Error reading the record of what was made again ").size(),
                  c.entry ? 1u : 0u);
        // The record is whole again, with the #staff made now.
        json expected = whole["made"];
        expected[std::to_string(staff)] = staff_now;
        EXPECT_EQ(json::parse(read_file(record_path))["made"], expected);
    }
}
