// A loss is one deletion: what a restoration (or an earlier repair) made again and an attacker
// deleted is owed to that attacker, whatever became of an earlier loss of the same backed-up item
// (one nobody was punished for, or one already made good).
#include "tests/dovaraze/recovery/recovery_support.hpp"

#include <map>

using namespace recovery_testing;
using restore_testing::id_text;

namespace one_loss_testing {

// A member with Manage Channels, whom the guild's limits never reach for a deletion or two.
Snowflake moderator(Harness& h) {
    const Snowflake user = h.discord.create_user("moderator");
    const Snowflake role = h.discord.create_role(h.g.guild, emulator::RoleSpec("Moderators", emulator::perm::manage_channels));
    h.discord.add_member(h.g.guild, user, {role});
    return user;
}

}  // namespace one_loss_testing

using namespace one_loss_testing;

// r-0…r-2 are deleted by someone nobody punishes (the owner, or a moderator two of them), and the
// owner restores them from the backup. An administrator then deletes the three the restoration
// made and is banned: each comes back once, and the owner's last alert says the server is
// restored, truly.
TEST(RepairDebt, WhatARestorationMadeIsOwedToTheAttackerWhoDeletesIt) {
    enum class First { owner, moderator };
    for (const First first : {First::owner, First::moderator}) {
        SCOPED_TRACE(first == First::owner ? "the owner deleted them first" : "a moderator deleted two first");
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> rooms = named_channels(h, "r", 3, names);
        const Snowflake mod = moderator(h);
        h.start();
        protect(h);
        take_backup(h);
        if (first == First::owner)
            for (Snowflake channel : rooms) h.actor(h.g.owner).delete_channel(channel);
        else
            for (std::size_t i = 0; i < 2; ++i) h.actor(mod).delete_channel(rooms[i]);
        h.loop.run_for(60s);
        const json answer = restore_testing::restore_by_command(h);
        ASSERT_FALSE(answer.is_null());
        expect_each_once(h, names);

        for (Snowflake channel : ids_named(h, names)) h.actor(h.g.admin).delete_channel(channel);
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
        wait_for_recovery(h);
        h.loop.run_for(60s);
        expect_each_once(h, names);
        EXPECT_NE(last_status(h).find("**Server Restored**"), std::string::npos) << last_status(h);
        EXPECT_FALSE(is_banned(h.discord, h.g.guild, mod));
        if (HasFailure()) return;
    }
}

// Sixty channels that only Crew may see are gone with Crew, and the owner restores them, each
// request a second slow. While the restoration works, three administrators in turn delete three of
// the channels it made, and the last also deletes the Crew it made; each is banned. At the end
// every channel is there once, Crew is there, and every channel lets Crew in under the id Crew has
// now, shutting everyone else out, as the backup has it.
TEST(RepairDebt, SmallNukesThroughARestorationEachComeBack) {
    Harness h;
    auto& d = h.discord;
    const Snowflake crew = d.create_role(h.g.guild, emulator::RoleSpec("Crew"));
    std::vector<std::string> names;
    std::vector<Snowflake> closed;
    for (int i = 0; i < 60; ++i) {
        names.push_back(fmt::format("crew-{}", i));
        emulator::ChannelSpec spec(names.back());
        spec.overwrites = {emulator::Overwrite{h.g.guild, 0, 0, emulator::perm::view_channel},
                           emulator::Overwrite{crew, 0, emulator::perm::view_channel, 0}};
        closed.push_back(d.create_channel(h.g.guild, spec));
    }
    std::vector<Snowflake> attackers;
    for (int i = 0; i < 3; ++i) attackers.push_back(second_admin(h, fmt::format("attacker-{}", i)));
    h.start();
    protect(h);
    take_backup(h);
    for (Snowflake channel : closed) h.actor(h.g.owner).delete_channel(channel);
    h.actor(h.g.owner).delete_role(h.g.guild, crew);
    h.loop.run_for(std::chrono::minutes{20});
    confirm_restore(h);
    ASSERT_TRUE(h.loop.run_until([&] { return h.logs.extension().contains("Starting restoration"); }, 60s));
    d.set_latency(1);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Three of the channels made so far, the newest first.
        ASSERT_TRUE(h.loop.run_until([&] { return present(h, names) >= static_cast<std::size_t>(12 * (round + 1)); },
                                     std::chrono::minutes{10}));
        std::vector<Snowflake> doomed;
        for (auto it = names.rbegin(); it != names.rend() && doomed.size() < 3; ++it)
            if (const json channel = channel_named(h, *it); !channel.is_null()) doomed.push_back(id_text(channel["id"]));
        auto a = h.actor(attackers[round]);
        for (Snowflake channel : doomed) a.delete_channel(channel);
        if (round == 2) a.delete_role(h.g.guild, id_text(role_named(h, "Crew")["id"]));
        ASSERT_TRUE(h.loop.run_until([&] { return is_banned(d, h.g.guild, attackers[round]); }, 120s));
    }
    ASSERT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, std::chrono::minutes{30})) << "no answer";
    d.set_latency(0);
    h.loop.run_for(std::chrono::minutes{3});
    expect_each_once(h, names);
    const json made_crew = role_named(h, "Crew");
    ASSERT_FALSE(made_crew.is_null()) << "Crew stayed gone";
    const Snowflake crew_now = id_text(made_crew["id"]);
    const std::string view = std::to_string(emulator::perm::view_channel);
    for (const std::string& name : names) {
        const json channel = channel_named(h, name);
        if (channel.is_null()) continue;
        std::map<Snowflake, std::pair<std::string, std::string>> overwrites;
        for (const json& o : channel["permission_overwrites"])
            overwrites[id_text(o["id"])] = {o["allow"].get<std::string>(), o["deny"].get<std::string>()};
        EXPECT_EQ(overwrites, (std::map<Snowflake, std::pair<std::string, std::string>>{{h.g.guild, {"0", view}},
                                                                                         {crew_now, {view, "0"}}}))
            << name;
    }
}

// An administrator deletes x-0…x-2 (the audit log five seconds behind); before the repair begins,
// the owner makes x-0 again by hand. The owner's x-0 was not made for the lost one and stands for
// nothing: the repair makes all three, and the owner's stays as it is. A second administrator then
// deletes the three the repair made: each comes back once, traced to the backup through the record
// of what the first repair made, and the owner's x-0 is still there.
TEST(RepairDebt, AChannelMadeByHandStandsForNothingAndWhatTheRepairMadeIsTraced) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> doomed = named_channels(h, "x", 3, names);
    const Snowflake second = second_admin(h);
    h.start();
    protect(h);
    take_backup(h);
    h.discord.set_audit_delay(5);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    h.loop.run_for(1s);
    const Snowflake by_hand = id_of(h.actor(h.g.owner).create_channel(h.g.guild, "x-0"));
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    h.discord.set_audit_delay(0);
    wait_for_recovery(h);
    h.loop.run_for(60s);
    // The guild's channels of each name, the owner's x-0 left out.
    auto made = [&] {
        std::multiset<std::string> out;
        for (const json& channel : h.discord.channels(h.g.guild))
            if (id_of(channel) != by_hand) out.insert(channel.value("name", ""));
        return out;
    };
    for (const std::string& name : names) EXPECT_EQ(made().count(name), 1u) << name;
    EXPECT_EQ(h.discord.channel(by_hand).value("name", ""), "x-0");
    EXPECT_FALSE(h.logs.extension().contains("already exists by name"));

    std::vector<Snowflake> repaired;
    for (const json& channel : h.discord.channels(h.g.guild))
        if (id_of(channel) != by_hand && channel.value("name", "").starts_with("x-")) repaired.push_back(id_of(channel));
    ASSERT_EQ(repaired.size(), names.size());
    for (Snowflake channel : repaired) h.actor(second).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, second); }, 60s));
    wait_for_recovery(h, 2);
    h.loop.run_for(60s);
    for (const std::string& name : names) EXPECT_EQ(made().count(name), 1u) << name;
    EXPECT_EQ(h.discord.channel(by_hand).value("name", ""), "x-0");
    EXPECT_FALSE(h.logs.extension().contains("x-0 (")) << "x-0 was named as not in the backup";
}
