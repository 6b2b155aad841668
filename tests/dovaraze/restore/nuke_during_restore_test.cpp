// A nuke while the owner restores a large guild. The bot's REST goes over the wire, where it keeps
// Discord's per-route limits itself, on virtual time, and the restoration's channels keep the
// channel-creation limit full for minutes. The recovery goes between two of the restoration's
// channels, and the restoration, going on from the guild as the recovery left it, counts nothing
// the recovery made as not restored.
#include "tests/dovaraze/restore/restore_support.hpp"

#include "emulator/rate_limits.hpp"

#include <algorithm>
#include <optional>

using namespace restore_testing;

namespace {

constexpr int kChannels = 150;
// The nuker's deletions: the third reaches the guild's channel_delete threshold.
const std::vector<std::string> kNuked{"big-0", "big-1", "big-2"};

json channel_named(Harness& h, const std::string& name) {
    for (const json& channel : h.discord.channels(h.g.guild))
        if (channel.value("name", "") == name) return channel;
    return nullptr;
}

std::size_t big_channels(Harness& h) {
    std::size_t count = 0;
    for (const json& channel : h.discord.channels(h.g.guild)) count += channel.value("name", "").starts_with("big-");
    return count;
}

// The embed the progress message of the restoration ended with; null while none.
json restore_answer(Harness& h) {
    for (const json& message : h.discord.messages(h.g.text)) {
        if (id_text(message["author"]["id"]) != h.bot_user) continue;
        if (message.value("content", "").find("Restoring from backup") != std::string::npos)
            return message["embeds"].empty() ? json(nullptr) : message["embeds"][0];
    }
    return nullptr;
}

struct Nuke {
    // The nuker's ban to the last of the nuked channels made again, seconds; none when one of them
    // did not come back.
    std::optional<double> ban_to_back;
    // Whether Discord made the nuked channels again before any channel the restoration made after
    // the ban.
    bool back_before_the_restoration_went_on = false;
    // The restoration's answer: null when none ran.
    json answer;
    // The guild's channels by name at the end.
    std::multiset<std::string> names;
};

// A guild of 150 text channels "big-0" … "big-149", backed up. With `restoring`, the owner deletes
// them all and restores the backup, and the Administrator nukes once ten are back; else the owner
// deletes all but the first ten, which leaves the guild as the restoration has it then, and the
// Administrator nukes that. Discord's per-route limits bind from the backup on.
Nuke nuke(bool restoring) {
    HarnessOptions options;
    options.rest_over_wire = true;
    Harness h(options);
    auto& d = h.discord;
    std::vector<Snowflake> channels;
    for (int i = 0; i < kChannels; ++i)
        channels.push_back(d.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("big-{}", i))));
    h.start();
    take_backup(h);
    auto owner = h.actor(h.g.owner);
    for (std::size_t i = restoring ? 0 : 10; i < channels.size(); ++i) owner.delete_channel(channels[i]);
    h.settle();
    protect(h);
    d.rate_limits() = emulator::RateLimits::discord_defaults();
    if (restoring) {
        owner.send_message(h.g.text, "!dovaraze backup restore");
        h.loop.run_for(3s);
        owner.send_message(h.g.text, "confirm");
        EXPECT_TRUE(h.loop.run_until([&] { return big_channels(h) >= 10; }, 120s)) << "the restoration made nothing";
    }
    for (const std::string& name : kNuked) {
        const json channel = channel_named(h, name);
        EXPECT_FALSE(channel.is_null()) << name;
        if (!channel.is_null()) h.actor(h.g.admin).delete_channel(id_text(channel["id"]));
    }
    const std::string ban = fmt::format("/guilds/{}/bans/{}", h.g.guild, h.g.admin);
    EXPECT_TRUE(h.loop.run_until([&] { return d.journal().count("PUT", ban) > 0; }, 60s)) << "the nuker was not banned";
    if (restoring) EXPECT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 900s)) << "no answer";
    h.loop.run_for(60s);

    Nuke out;
    out.answer = restoring ? restore_answer(h) : json(nullptr);
    out.names = names_of(d.channels(h.g.guild));
    const auto bans = d.journal().find("PUT", ban);
    if (bans.empty()) return out;
    // The bot's channels made since the ban, in the order Discord made them.
    std::vector<const emulator::JournalEntry*> made;
    for (const auto* entry : d.journal().find("POST", "/guilds/{guild_id}/channels"))
        if (entry->from_bot && entry->status == 201 && entry > bans.front()) made.push_back(entry);
    const emulator::JournalEntry* last = nullptr;
    for (const std::string& name : kNuked) {
        auto back = std::find_if(made.begin(), made.end(),
                                 [&](const auto* entry) { return entry->response.value("name", "") == name; });
        if (back == made.end()) return out;
        if (!last || *back > last) last = *back;
    }
    out.ban_to_back = last->time - bans.front()->time;
    out.back_before_the_restoration_went_on = std::all_of(made.begin(), made.end(), [&](const auto* entry) {
        const std::string name = entry->response.value("name", "");
        return std::count(kNuked.begin(), kNuked.end(), name) > 0 || entry > last;
    });
    return out;
}

}  // namespace

// The nuker's three channels come back within a second of the ban with no restoration running.
// With a restoration of 150 channels under way they come back before the restoration makes its
// next channel, within one window of the channel-creation limit (5 s, and the 50 ms the transport
// adds to every reset): the restoration shares that limit with the recovery, and may have spent
// the window the ban falls in. Every channel is there once, and the restoration's answer names none
// of what the recovery made again.
TEST(NukeDuringRestore, TheNukersChannelsComeBackBeforeTheRestorationGoesOnAndAreNotNamedInItsAnswer) {
    struct Case {
        const char* name;
        bool restoring;
        double within;  // seconds after the ban
    };
    const Case cases[] = {
        {"no restoration", false, 1.0},
        {"a restoration under way", true, 5.0 + 0.05 + 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Nuke n = nuke(c.restoring);
        ASSERT_TRUE(n.ban_to_back) << "a nuked channel did not come back";
        EXPECT_LE(*n.ban_to_back, c.within);
        EXPECT_TRUE(n.back_before_the_restoration_went_on);
        for (int i = 0; i < (c.restoring ? kChannels : 10); ++i)
            EXPECT_EQ(n.names.count(fmt::format("big-{}", i)), 1u) << i;
        if (!c.restoring) continue;
        ASSERT_FALSE(n.answer.is_null());
        const std::string text = n.answer.value("description", "");
        EXPECT_EQ(text.find("Not restored"), std::string::npos) << text;
        for (const std::string& name : kNuked) EXPECT_EQ(text.find(name), std::string::npos) << text;
    }
}

// The restoration has made the role "alpha" and the first of six channels whose overwrites name it
// when the Administrator deletes that role and is banned; the recovery makes it again, and the
// overwrites of the channels there go to the new role. The channels the restoration makes after it
// name the role the recovery made, not the one the restoration made and the nuker deleted: every
// channel ends with its backed-up overwrite for the guild's "alpha". (Discord keeps an overwrite of
// a deleted role, so the first channel also keeps the one for the role deleted.)
TEST(NukeDuringRestore, ChannelsMadeAfterTheRecoveryNameTheRoleItMadeAgain) {
    Harness h;
    auto& d = h.discord;
    const Snowflake alpha = d.create_role(h.g.guild, emulator::RoleSpec("alpha"));
    std::vector<Snowflake> rooms;
    for (int i = 0; i < 6; ++i) {
        emulator::ChannelSpec room(fmt::format("room-{}", i));
        room.overwrites = {emulator::Overwrite{alpha, 0, perm::send_messages, 0}};
        rooms.push_back(d.create_channel(h.g.guild, room));
    }
    h.start();
    take_backup(h);
    auto owner = h.actor(h.g.owner);
    for (Snowflake room : rooms) owner.delete_channel(room);
    owner.delete_role(h.g.guild, alpha);
    h.settle();
    protect(h).thresholds.insert_or_assign("role_delete", 1);
    d.set_latency(0.5);
    owner.send_message(h.g.text, "!dovaraze backup restore");
    h.loop.run_for(3s);
    owner.send_message(h.g.text, "confirm");
    ASSERT_TRUE(h.loop.run_until([&] { return !channel_named(h, "room-0").is_null(); }, 120s));
    const json made = [&] {
        for (const json& role : d.roles(h.g.guild))
            if (role.value("name", "") == "alpha") return role;
        return json(nullptr);
    }();
    ASSERT_FALSE(made.is_null()) << "the restoration made no role";
    h.actor(h.g.admin).delete_role(h.g.guild, id_text(made["id"]));
    ASSERT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 600s)) << "no answer";
    h.loop.run_for(60s);

    std::vector<Snowflake> alphas;
    for (const json& role : d.roles(h.g.guild))
        if (role.value("name", "") == "alpha") alphas.push_back(id_text(role["id"]));
    ASSERT_EQ(alphas.size(), 1u);
    ASSERT_NE(alphas[0], id_text(made["id"])) << "the recovery did not make the role again";
    for (int i = 0; i < 6; ++i) {
        const std::string name = fmt::format("room-{}", i);
        const json room = channel_named(h, name);
        ASSERT_FALSE(room.is_null()) << name;
        bool named = false;
        for (const json& overwrite : room.value("permission_overwrites", json::array()))
            named = named ||
                    (id_text(overwrite["id"]) == alphas[0] && id_text(overwrite["allow"]) == perm::send_messages);
        EXPECT_TRUE(named) << name << ": " << room.value("permission_overwrites", json::array()).dump();
    }
}
