// The recovery after an attack and the restoration keep one record of what they made again in
// place of the backup's items, each item a row of the history naming the backed-up item it stands
// for and the deletion it paid: neither makes twice what the other made, and what was made stays
// known after a restart, a crash the moment an item was made included.
#include "tests/dovaraze/recovery/recovery_support.hpp"
#include "tests/dovaraze/restore/restore_support.hpp"

#include <fmt/format.h>

using restore_testing::Built;
using restore_testing::id_text;
using restore_testing::made_in_history;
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

using Ids = std::map<Snowflake, Snowflake>;

// What the history records as made again in the guild: backed-up id -> the id made.
Ids made_ids(Harness& h) {
    Ids out;
    const json made = made_in_history(h);
    for (const auto& [backed_up, id] : made.items()) out[std::stoull(backed_up)] = id_text(id);
    return out;
}

// What each item made again paid: backed-up id -> the id of the deletion a recovery made it for,
// 0 for an item a restoration made.
Ids paid_ids(Harness& h) {
    Ids out;
    for (const json& row : history_rows(h.data.path(), "SELECT backed_up_id, for_loss FROM made WHERE guild_id = " +
                                                           std::to_string(h.g.guild)))
        out[id_text(row["backed_up_id"])] = id_text(row["for_loss"]);
    return out;
}

enum class Stop { unloaded, killed };

// The bot stops (unloaded as a deploy does, or killed with its folder as that moment left it) and
// starts again on the same folder.
void restart(Harness& h, Stop stop) {
    if (stop == Stop::killed)
        recovery_testing::kill_extension(h);
    else
        h.unload_extension();
    h.load_extension();
}

const char* described(Stop stop) { return stop == Stop::killed ? "killed" : "unloaded"; }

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

// The owner deletes the role Mods and the channel #staff whose overwrite names it, and makes a new
// role named Mods. The restoration makes both again (the owner's Mods stands for nothing: a name
// proves nothing), and the history records each by the backed-up id it stands for, paying no
// deletion. After a restart, the owner deletes the #staff made and restores again: #staff alone is
// made, its overwrite naming the Mods made before the restart, and its row names it now.
TEST(MadeRecord, WhatARestorationMadeIsRecordedAndKnownAfterARestart) {
    for (const Stop stop : {Stop::unloaded, Stop::killed}) {
        SCOPED_TRACE(described(stop));
        Harness h;
        auto& d = h.discord;
        const Snowflake mods = d.create_role(h.g.guild, emulator::RoleSpec("Mods", perm::manage_messages));
        emulator::ChannelSpec staff("staff");
        staff.overwrites = {emulator::Overwrite{mods, 0, perm::view_channel, 0}};
        const Snowflake staff_id = d.create_channel(h.g.guild, staff);
        h.start();
        take_backup(h);
        auto owner = h.actor(h.g.owner);
        owner.delete_channel(staff_id);
        owner.delete_role(h.g.guild, mods);
        const Snowflake decoy = id_of(owner.create_role(h.g.guild, "Mods"));
        h.settle();

        json answer = restore_by_command(h);
        EXPECT_NE(answer.value("description", "").find("• Created 1 roles\n• Created 1 channels\n"), std::string::npos)
            << answer;
        Snowflake made_mods = 0;
        for (const json& role : d.roles(h.g.guild))
            if (role["name"] == "Mods" && id_text(role["id"]) != decoy) made_mods = id_text(role["id"]);
        ASSERT_NE(made_mods, 0u);
        const Snowflake made_staff = id_named(d.channels(h.g.guild), "staff");
        EXPECT_EQ(made_ids(h), (Ids{{mods, made_mods}, {staff_id, made_staff}}));
        EXPECT_EQ(paid_ids(h), (Ids{{mods, 0}, {staff_id, 0}}));

        restart(h, stop);
        owner.delete_channel(made_staff);
        h.settle();
        answer = restore_by_command(h);
        EXPECT_NE(answer.value("description", "").find("• Created 0 roles\n• Created 1 channels\n"), std::string::npos)
            << answer;
        std::set<Snowflake> named_mods;
        for (const json& role : d.roles(h.g.guild))
            if (role["name"] == "Mods") named_mods.insert(id_text(role["id"]));
        EXPECT_EQ(named_mods, (std::set<Snowflake>{decoy, made_mods}));
        const json channels = d.channels(h.g.guild);
        ASSERT_EQ(names_of(channels).count("staff"), 1u);
        json staff_now;
        for (const json& channel : channels)
            if (channel["name"] == "staff") staff_now = channel;
        EXPECT_NE(id_of(staff_now), made_staff);
        EXPECT_EQ(overwrite_targets(staff_now), (std::set<Snowflake>{made_mods}));
        EXPECT_EQ(made_ids(h), (Ids{{mods, made_mods}, {staff_id, id_of(staff_now)}}));
        EXPECT_EQ(paid_ids(h), (Ids{{mods, 0}, {staff_id, 0}}));
        if (HasFailure()) return;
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

// An administrator deletes the role Mods, the category Staff (its overwrite naming Mods) with
// #staff in it, room-0 and room-1, and is banned; the recovery makes all five again, and the
// history records each by the backed-up id it stands for and the deletion it paid. After a restart,
// a second administrator deletes the room-0 made, and is banned in turn: that deletion is traced
// back to the backed-up room-0, which is made again. The owner then deletes the #staff made and
// restores: #staff alone is made, inside the Staff the recovery made, and every item is there once.
TEST(MadeRecord, WhatARecoveryMadeIsTracedBackAfterARestart) {
    for (const Stop stop : {Stop::unloaded, Stop::killed}) {
        SCOPED_TRACE(described(stop));
        Harness h;
        auto& d = h.discord;
        const Snowflake mods = d.create_role(h.g.guild, emulator::RoleSpec("Mods", perm::manage_messages));
        emulator::ChannelSpec staff_category("Staff", emulator::guild_category);
        staff_category.overwrites = {emulator::Overwrite{mods, 0, perm::view_channel, 0}};
        const Snowflake category = d.create_channel(h.g.guild, staff_category);
        const Snowflake staff = d.create_channel(h.g.guild, emulator::ChannelSpec("staff", emulator::guild_text, category));
        const std::vector<Snowflake> rooms = recovery_testing::rooms(h, 2);
        const Snowflake second = recovery_testing::second_admin(h);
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
        Ids made = {{mods, id_named(d.roles(h.g.guild), "Mods")},
                    {category, id_named(made_channels, "Staff")},
                    {staff, id_named(made_channels, "staff")},
                    {rooms[0], id_named(made_channels, "room-0")},
                    {rooms[1], id_named(made_channels, "room-1")}};
        // Each made for the deletion of the backed-up item itself.
        Ids paid;
        for (const auto& [backed_up, item] : made) paid[backed_up] = backed_up;
        EXPECT_EQ(made_ids(h), made);
        EXPECT_EQ(paid_ids(h), paid);

        restart(h, stop);
        protect(h).thresholds.insert_or_assign("channel_delete", 1);
        const Snowflake room_made = id_named(made_channels, "room-0");
        h.actor(second).delete_channel(room_made);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(d, h.g.guild, second); }, 60s));
        h.loop.run_for(120s);
        ASSERT_EQ(names_of(d.channels(h.g.guild)).count("room-0"), 1u) << "room-0 was not made again";
        made[rooms[0]] = id_named(d.channels(h.g.guild), "room-0");
        paid[rooms[0]] = room_made;
        EXPECT_EQ(made_ids(h), made);
        EXPECT_EQ(paid_ids(h), paid);

        h.actor(h.g.owner).delete_channel(id_named(made_channels, "staff"));
        h.settle();
        const json answer = restore_by_command(h);
        EXPECT_NE(answer.value("description", "").find("• Created 0 roles\n• Created 1 channels\n"), std::string::npos)
            << answer;
        const json channels = d.channels(h.g.guild);
        for (const char* name : {"Staff", "staff", "room-0", "room-1", "general"})
            EXPECT_EQ(names_of(channels).count(name), 1u) << name;
        EXPECT_EQ(names_of(d.roles(h.g.guild)).count("Mods"), 1u);
        json staff_now;
        for (const json& channel : channels)
            if (channel["name"] == "staff") staff_now = channel;
        EXPECT_EQ(id_text(staff_now["parent_id"]), id_named(channels, "Staff"));
        made[staff] = id_of(staff_now);
        paid[staff] = 0;
        EXPECT_EQ(made_ids(h), made);
        EXPECT_EQ(paid_ids(h), paid);
        if (HasFailure()) return;
    }
}

// An administrator deletes the role alpha, #rules, #news and #chat, and is banned; Discord answers
// each request half a second late. The bot is killed the moment the recovery has made the first of
// them, or the last: the history holds every item made by then, by the backed-up id it stands for
// and the deletion it paid. Started again, the bot makes the rest once, the owner's restoration
// afterwards makes nothing a second time, and every item is there once.
TEST(MadeRecord, TheRecordLivesThroughACrashTheMomentAnItemIsMade) {
    for (const std::size_t made_at_the_kill : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(fmt::format("killed once {} items were made", made_at_the_kill));
        Harness h;
        auto& d = h.discord;
        const Built b = restore_testing::build(h);
        h.start();
        protect(h);
        take_backup(h);
        d.set_latency(0.5);
        auto a = h.actor(h.g.admin);
        for (Snowflake channel : {b.rules, b.news, b.chat}) a.delete_channel(channel);
        a.delete_role(h.g.guild, b.alpha);
        // Backed-up id -> the id of the item of its name in the guild now, for those there.
        auto standing = [&] {
            Ids out;
            const json channels = d.channels(h.g.guild);
            for (const auto& [id, name] : {std::pair{b.rules, "rules"}, {b.news, "news"}, {b.chat, "chat"}})
                if (const Snowflake now = id_named(channels, name)) out[id] = now;
            if (const Snowflake now = id_named(d.roles(h.g.guild), "alpha")) out[b.alpha] = now;
            return out;
        };
        ASSERT_TRUE(h.loop.run_until([&] { return standing().size() >= made_at_the_kill; }, 120s))
            << "the recovery did not run";
        ASSERT_TRUE(is_banned(d, h.g.guild, h.g.admin));
        recovery_testing::kill_extension(h);
        const Ids made = made_ids(h);
        EXPECT_EQ(made, standing());
        EXPECT_GE(made.size(), made_at_the_kill);

        d.set_latency(0);
        h.load_extension();
        protect(h);
        h.loop.run_for(120s);
        const json answer = restore_by_command(h);
        EXPECT_NE(answer.value("description", "").find("• Created 0 roles\n• Created 0 channels\n"), std::string::npos)
            << answer;
        const auto channels = names_of(d.channels(h.g.guild));
        for (const char* name : {"rules", "news", "chat"}) EXPECT_EQ(channels.count(name), 1u) << name;
        EXPECT_EQ(names_of(d.roles(h.g.guild)).count("alpha"), 1u);
        EXPECT_EQ(made_ids(h), standing());
        const Ids paid = {{b.rules, b.rules}, {b.news, b.news}, {b.chat, b.chat}, {b.alpha, b.alpha}};
        EXPECT_EQ(paid_ids(h), paid);
        if (HasFailure()) return;
    }
}

// A row of the record of what was made, written into the history while the bot was away, names
// the live Members role (which every member holds, and which the bot never made) as made again for
// the deleted Mods. The start refuses it, naming it in the log: Discord does not show the bot made
// that role. The owner's restore then makes Mods again and #staff with its permissions as the
// backup holds them (View Channel for Mods alone, never for every member), while the row of the
// Helpers the bot did make stands and Helpers is not made twice.
TEST(MadeRecord, ARowNamingWhatTheBotDidNotMakeIsRefused) {
    Harness h;
    auto& d = h.discord;
    const Snowflake mods = d.create_role(h.g.guild, emulator::RoleSpec("Mods", perm::manage_messages));
    const Snowflake helpers = d.create_role(h.g.guild, emulator::RoleSpec("Helpers"));
    emulator::ChannelSpec staff("staff");
    staff.overwrites = {emulator::Overwrite{h.g.guild, 0, 0, perm::view_channel},
                        emulator::Overwrite{mods, 0, perm::view_channel, 0}};
    const Snowflake staff_id = d.create_channel(h.g.guild, staff);
    h.start();
    take_backup(h);
    auto owner = h.actor(h.g.owner);
    owner.delete_role(h.g.guild, helpers);
    h.settle();
    restore_by_command(h);
    const Snowflake helpers_made = id_named(d.roles(h.g.guild), "Helpers");
    ASSERT_NE(helpers_made, 0u);
    owner.delete_channel(staff_id);
    owner.delete_role(h.g.guild, mods);
    h.settle();

    h.unload_extension();
    history_exec(h.data.path(), fmt::format("INSERT OR REPLACE INTO made (guild_id, backed_up_id, made_id, made_at, "
                                            "for_loss) VALUES ({}, {}, {}, {}, 0)",
                                            h.g.guild, mods, h.g.member_role, h.loop.clock().time()));
    h.load_extension();
    h.loop.run_for(60s);
    EXPECT_TRUE(h.logs.extension().contains(
        fmt::format("DovaRaze: The history's row of what was made again in guild {} names {} as made for the "
                    "backed-up item {}, but the audit log does not show the bot made it",
                    h.g.guild, h.g.member_role, mods)));

    const json answer = restore_by_command(h);
    EXPECT_NE(answer.value("description", "").find("• Created 1 roles\n• Created 1 channels\n"), std::string::npos)
        << answer;
    Snowflake mods_now = 0;
    for (const json& role : d.roles(h.g.guild))
        if (role["name"] == "Mods") mods_now = id_text(role["id"]);
    ASSERT_NE(mods_now, 0u) << "Mods was not made again";
    json staff_now;
    for (const json& channel : d.channels(h.g.guild))
        if (channel["name"] == "staff") staff_now = channel;
    ASSERT_FALSE(staff_now.is_null());
    std::map<Snowflake, std::pair<std::string, std::string>> overwrites;
    for (const json& o : staff_now["permission_overwrites"])
        overwrites[id_text(o["id"])] = {o["allow"].get<std::string>(), o["deny"].get<std::string>()};
    const std::string view = std::to_string(perm::view_channel);
    EXPECT_EQ(overwrites, (std::map<Snowflake, std::pair<std::string, std::string>>{{h.g.guild, {"0", view}},
                                                                                     {mods_now, {view, "0"}}}))
        << staff_now;
    EXPECT_EQ(names_of(d.roles(h.g.guild)).count("Helpers"), 1u);
    EXPECT_EQ(made_ids(h), (Ids{{helpers, helpers_made}, {mods, mods_now}, {staff_id, id_of(staff_now)}}));
}
