// A nuke while the owner restores a guild. The bot's REST goes over the wire, where it keeps
// Discord's per-route limits itself, on virtual time, and the restoration keeps limits full for
// minutes (the channel-creation limit, the guild's emoji limit, ...). The recovery does not wait
// for what the restoration's own requests wait for: it goes between two of the restoration's
// items, or while a request of the restoration waits; the restoration, going on from the guild as
// the recovery left it, makes nothing twice and counts nothing the recovery made as not restored.
#include "tests/dovaraze/recovery/recovery_support.hpp"
#include "tests/dovaraze/restore/restore_support.hpp"

#include "emulator/rate_limits.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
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

// The bot's channels made since the nuker's ban, in the order Discord made them, and how long after
// the ban the last of `names` came back among them (none when one did not, or nobody was banned).
struct AfterTheBan {
    std::vector<const emulator::JournalEntry*> made;
    const emulator::JournalEntry* last_back = nullptr;
    std::optional<double> ban_to_back;
};

AfterTheBan after_the_ban(Harness& h, const std::vector<std::string>& names) {
    AfterTheBan out;
    auto& d = h.discord;
    const auto bans = d.journal().find("PUT", fmt::format("/guilds/{}/bans/{}", h.g.guild, h.g.admin));
    if (bans.empty()) return out;
    for (const auto* entry : d.journal().find("POST", "/guilds/{guild_id}/channels"))
        if (entry->from_bot && entry->status == 201 && entry > bans.front()) out.made.push_back(entry);
    for (const std::string& name : names) {
        auto back = std::find_if(out.made.begin(), out.made.end(),
                                 [&](const auto* entry) { return entry->response.value("name", "") == name; });
        if (back == out.made.end()) return out;
        if (!out.last_back || *back > out.last_back) out.last_back = *back;
    }
    out.ban_to_back = out.last_back->time - bans.front()->time;
    return out;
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
    const AfterTheBan after = after_the_ban(h, kNuked);
    if (!after.ban_to_back) return out;
    out.ban_to_back = after.ban_to_back;
    out.back_before_the_restoration_went_on = std::all_of(after.made.begin(), after.made.end(), [&](const auto* entry) {
        const std::string name = entry->response.value("name", "");
        return std::count(kNuked.begin(), kNuked.end(), name) > 0 || entry > after.last_back;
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

namespace {

// A guild with something for every phase of a restoration to make: roles, categories, text
// channels in them, emojis past the guild's emoji limit of 30 a minute, and stickers (a tier-1
// guild has room for 15), besides three channels the owner never deletes, which the nuker does.
constexpr int kRoles = 20;
constexpr int kCategories = 12;
constexpr int kRooms = 30;
constexpr int kEmojis = 45;
constexpr int kStickers = 15;
const std::vector<std::string> kKept{"keep-0", "keep-1", "keep-2"};

std::size_t named_from(const json& items, const std::string& prefix) {
    std::size_t count = 0;
    for (const json& item : items) count += item.value("name", "").starts_with(prefix);
    return count;
}

// The names the restoration brings back (and the kept channels), each of which the guild must hold
// exactly once at the end.
std::vector<std::string> restored_names() {
    std::vector<std::string> out = kKept;
    for (int i = 0; i < kRoles; ++i) out.push_back(fmt::format("role-{}", i));
    for (int i = 0; i < kCategories; ++i) out.push_back(fmt::format("cat-{}", i));
    for (int i = 0; i < kRooms; ++i) out.push_back(fmt::format("room-{}", i));
    for (int i = 0; i < kEmojis; ++i) out.push_back(fmt::format("emo_{}", i));
    for (int i = 0; i < kStickers; ++i) out.push_back(fmt::format("sticker-{}", i));
    return out;
}

// What a phase's nuke comes to.
struct PhaseNuke {
    bool nuked = false;  // the phase was under way when the nuker struck
    std::optional<double> ban_to_back;
    json answer;
    std::multiset<std::string> names;  // the guild's roles, channels, emojis and stickers at the end
};

// The owner deletes everything but the kept channels and restores the backup; the Administrator
// deletes the kept channels once `under_way` holds, and is banned.
PhaseNuke nuke_during(const std::function<bool(Harness&)>& under_way) {
    HarnessOptions options;
    options.rest_over_wire = true;
    Harness h(options);
    auto& d = h.discord;
    const Snowflake guild = h.g.guild;
    d.set_premium_tier(guild, 1);
    std::vector<Snowflake> roles, categories, rooms, emojis, stickers;
    for (int i = 0; i < kRoles; ++i) roles.push_back(d.create_role(guild, emulator::RoleSpec(fmt::format("role-{}", i))));
    for (int i = 0; i < kCategories; ++i)
        categories.push_back(
            d.create_channel(guild, emulator::ChannelSpec(fmt::format("cat-{}", i), emulator::guild_category)));
    for (int i = 0; i < kRooms; ++i)
        rooms.push_back(d.create_channel(
            guild, emulator::ChannelSpec(fmt::format("room-{}", i), emulator::guild_text, categories[i % kCategories])));
    for (const std::string& name : kKept) d.create_channel(guild, emulator::ChannelSpec(name));
    for (int i = 0; i < kEmojis; ++i) emojis.push_back(d.create_emoji(guild, fmt::format("emo_{}", i)));
    for (int i = 0; i < kStickers; ++i) stickers.push_back(d.create_sticker(guild, fmt::format("sticker-{}", i)));
    h.start();
    take_backup(h);
    auto owner = h.actor(h.g.owner);
    for (Snowflake id : rooms) owner.delete_channel(id);
    for (Snowflake id : categories) owner.delete_channel(id);
    for (Snowflake id : roles) owner.delete_role(guild, id);
    for (Snowflake id : emojis) owner.delete_emoji(guild, id);
    for (Snowflake id : stickers) owner.delete_sticker(guild, id);
    h.settle();
    protect(h);
    d.rate_limits() = emulator::RateLimits::discord_defaults();
    owner.send_message(h.g.text, "!dovaraze backup restore");
    h.loop.run_for(3s);
    owner.send_message(h.g.text, "confirm");

    PhaseNuke out;
    out.nuked = h.loop.run_until([&] { return under_way(h); }, 600s);
    if (!out.nuked) return out;
    for (const std::string& name : kKept) h.actor(h.g.admin).delete_channel(id_text(channel_named(h, name)["id"]));
    const std::string ban = fmt::format("/guilds/{}/bans/{}", guild, h.g.admin);
    EXPECT_TRUE(h.loop.run_until([&] { return d.journal().count("PUT", ban) > 0; }, 60s)) << "the nuker was not banned";
    EXPECT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 900s)) << "no answer";
    h.loop.run_for(60s);
    out.ban_to_back = after_the_ban(h, kKept).ban_to_back;
    out.answer = restore_answer(h);
    const json kinds[] = {d.roles(guild), d.channels(guild), d.emojis(guild), d.stickers(guild)};
    for (const json& items : kinds)
        for (const std::string& name : names_of(items)) out.names.insert(name);
    return out;
}

}  // namespace

// A nuke in each phase of a restoration (it has no phase for messages: a backup's messages go
// back only through a recovery): the nuker's three channels come back within one window of the
// channel-creation limit from the ban (5 s, and the 50 ms the transport adds to every reset),
// whatever the restoration's own requests are waiting for meanwhile, and the restoration makes
// nothing twice.
TEST(NukeDuringRestore, TheNukersChannelsComeBackWithinAChannelWindowInEveryPhase) {
    struct Case {
        const char* phase;
        std::function<bool(Harness&)> under_way;
    };
    const Case cases[] = {
        {"roles", [](Harness& h) { return named_from(h.discord.roles(h.g.guild), "role-") >= kRoles / 2; }},
        {"categories", [](Harness& h) { return named_from(h.discord.channels(h.g.guild), "cat-") >= kCategories / 2; }},
        {"channels", [](Harness& h) { return named_from(h.discord.channels(h.g.guild), "room-") >= kRooms / 2; }},
        {"emojis", [](Harness& h) { return named_from(h.discord.emojis(h.g.guild), "emo_") >= 30; }},
        {"stickers", [](Harness& h) { return named_from(h.discord.stickers(h.g.guild), "sticker-") >= 7; }},
        {"positions",
         [](Harness& h) { return h.logs.extension().contains("Fine-tuning channel positions within categories"); }},
    };
    const double within = 5.0 + 0.05 + 1e-6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.phase);
        const PhaseNuke n = nuke_during(c.under_way);
        ASSERT_TRUE(n.nuked) << "the restoration never reached the phase";
        ASSERT_TRUE(n.ban_to_back) << "a nuked channel did not come back";
        std::printf("[ figures  ] nuke during the %s phase: the channels back %.3f s after the ban\n", c.phase,
                    *n.ban_to_back);
        ::testing::Test::RecordProperty(fmt::format("ban_to_back_ms_{}", c.phase),
                                        static_cast<int>(*n.ban_to_back * 1000));
        EXPECT_LE(*n.ban_to_back, within);
        for (const std::string& name : restored_names()) EXPECT_EQ(n.names.count(name), 1u) << name;
        ASSERT_FALSE(n.answer.is_null());
        const std::string text = n.answer.value("description", "");
        EXPECT_EQ(text.find("Not restored"), std::string::npos) << text;
    }
}

namespace {

// How many times the bot made an item of this name through `route` ("/guilds/{guild_id}/roles").
std::size_t made_by_bot(Harness& h, const std::string& route, const std::string& name) {
    std::size_t count = 0;
    for (const auto* entry : h.discord.journal().find("POST", route))
        count += entry->from_bot && entry->status / 100 == 2 && entry->response.value("name", "") == name;
    return count;
}

}  // namespace

// The restoration's role waits long for something the recovery does not need: Discord answers it
// 429, to be tried again in 30 s, or the download of its icon stalls until the download gives up
// (30 s; the role is then made without it). The nuker strikes meanwhile. The recovery does not
// wait for the restoration: the channels are back before the restoration's role, and the role is
// made once.
TEST(NukeDuringRestore, ARecoveryGoesFirstWhileTheRestorationWaits) {
    struct Case {
        const char* waits_for;
        // Makes the restoration's first role wait; returns whether it waits now.
        std::function<std::function<bool()>(Harness&, const json& backup)> hold;
    };
    const Case cases[] = {
        {"a 429's retry",
         [](Harness& h, const json&) -> std::function<bool()> {
             recovery_testing::answer_429(h, "POST", "/guilds/{guild_id}/roles", 30.0);
             return [&h] {
                 for (const auto* entry : h.discord.journal().find("POST", "/guilds/{guild_id}/roles"))
                     if (entry->from_bot && entry->status == 429) return true;
                 return false;
             };
         }},
        {"its icon's download",
         [](Harness& h, const json& backup) -> std::function<bool()> {
             std::string path;
             for (const json& role : backup["roles"])
                 if (role.value("name", "") == "role-0")
                     path = role["icon"].get<std::string>().substr(h.discord.cdn().base_url().size());
             h.discord.cdn().stall(path);
             return [&h, path] { return h.discord.cdn().requests(path) > 0; };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waits_for);
        HarnessOptions options;
        options.rest_over_wire = true;
        Harness h(options);
        auto& d = h.discord;
        // Role icons need the second boost level.
        d.set_premium_tier(h.g.guild, 2);
        emulator::RoleSpec spec("role-0");
        spec.icon_bytes = emulator::tiny_png(3);
        const Snowflake role = d.create_role(h.g.guild, spec);
        for (const std::string& name : kKept) d.create_channel(h.g.guild, emulator::ChannelSpec(name));
        h.start();
        const json backup = take_backup(h);
        auto owner = h.actor(h.g.owner);
        owner.delete_role(h.g.guild, role);
        h.settle();
        protect(h);
        d.rate_limits() = emulator::RateLimits::discord_defaults();
        const std::function<bool()> waiting = c.hold(h, backup);
        owner.send_message(h.g.text, "!dovaraze backup restore");
        h.loop.run_for(3s);
        owner.send_message(h.g.text, "confirm");
        ASSERT_TRUE(h.loop.run_until(waiting, 120s)) << "the restoration's role did not wait";
        for (const std::string& name : kKept) h.actor(h.g.admin).delete_channel(id_text(channel_named(h, name)["id"]));
        const std::string ban = fmt::format("/guilds/{}/bans/{}", h.g.guild, h.g.admin);
        ASSERT_TRUE(h.loop.run_until([&] { return d.journal().count("PUT", ban) > 0; }, 60s)) << "not banned";
        ASSERT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 600s)) << "no answer";
        h.loop.run_for(60s);

        const AfterTheBan after = after_the_ban(h, kKept);
        ASSERT_TRUE(after.ban_to_back) << "a nuked channel did not come back";
        EXPECT_LE(*after.ban_to_back, 1.0);
        const auto made_roles = d.journal().find("POST", "/guilds/{guild_id}/roles");
        const auto made = std::find_if(made_roles.begin(), made_roles.end(),
                                       [](const auto* entry) { return entry->from_bot && entry->status == 200; });
        ASSERT_NE(made, made_roles.end()) << "the restoration made no role";
        EXPECT_LT(after.last_back->time, (*made)->time) << "the recovery waited for the restoration";
        EXPECT_EQ(names_of(d.roles(h.g.guild)).count("role-0"), 1u);
        EXPECT_EQ(made_by_bot(h, "/guilds/{guild_id}/roles", "role-0"), 1u);
        const std::string text = restore_answer(h).value("description", "");
        EXPECT_EQ(text.find("Not restored"), std::string::npos) << text;
    }
}

// The case a withdrawn request is for. An attacker deletes the channel "x" (below the guild's limit
// of three); the owner's restoration, having just spent the channel-creation limit on five other
// channels, finds "x" missing and asks Discord for it, a request that waits for the limit. The
// attacker deletes two more channels meanwhile and is banned, and the recovery, owing "x", makes
// it while the restoration's request still waits. That request is not sent after the recovery:
// the restoration looks "x" up again and finds it, and "x" is there once.
TEST(NukeDuringRestore, AChannelTheRecoveryMadeWhileTheRestorationsRequestWaitedIsNotMadeAgain) {
    HarnessOptions options;
    options.rest_over_wire = true;
    Harness h(options);
    auto& d = h.discord;
    std::vector<Snowflake> first;
    for (int i = 0; i < 5; ++i) first.push_back(d.create_channel(h.g.guild, emulator::ChannelSpec(fmt::format("a-{}", i))));
    const Snowflake x = d.create_channel(h.g.guild, emulator::ChannelSpec("x"));
    const Snowflake y = d.create_channel(h.g.guild, emulator::ChannelSpec("y"));
    const Snowflake z = d.create_channel(h.g.guild, emulator::ChannelSpec("z"));
    h.start();
    take_backup(h);
    auto owner = h.actor(h.g.owner);
    for (Snowflake channel : first) owner.delete_channel(channel);
    h.settle();
    protect(h);
    d.rate_limits() = emulator::RateLimits::discord_defaults();
    auto attacker = h.actor(h.g.admin);
    attacker.delete_channel(x);
    h.settle();
    owner.send_message(h.g.text, "!dovaraze backup restore");
    h.loop.run_for(3s);
    owner.send_message(h.g.text, "confirm");
    ASSERT_TRUE(h.loop.run_until([&] { return !channel_named(h, "a-4").is_null(); }, 120s)) << "no channel made";
    // The restoration has asked for "x" by now, and waits for the channel-creation limit.
    h.loop.run_for(1s);
    ASSERT_TRUE(channel_named(h, "x").is_null()) << "the restoration's request did not wait";
    attacker.delete_channel(y);
    attacker.delete_channel(z);
    const std::string ban = fmt::format("/guilds/{}/bans/{}", h.g.guild, h.g.admin);
    ASSERT_TRUE(h.loop.run_until([&] { return d.journal().count("PUT", ban) > 0; }, 60s)) << "the nuker was not banned";
    ASSERT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 600s)) << "no answer";
    h.loop.run_for(60s);

    EXPECT_TRUE(h.logs.extension().contains("POST /guilds/" + std::to_string(h.g.guild) +
                                            "/channels was withdrawn after its wait"))
        << "the restoration's request for \"x\" was not withdrawn";
    const std::multiset<std::string> names = names_of(d.channels(h.g.guild));
    for (const std::string name : {"a-0", "a-1", "a-2", "a-3", "a-4", "x", "y", "z"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
        EXPECT_EQ(made_by_bot(h, "/guilds/{guild_id}/channels", name), 1u) << name;
    }
    const std::string text = restore_answer(h).value("description", "");
    EXPECT_EQ(text.find("Not restored"), std::string::npos) << text;
}
