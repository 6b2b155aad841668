// Repairs of one guild that meet: a restoration asked for while the automatic recovery is still
// making things, a second account deleting what a recovery made, a category whose deletion shows
// only after its channels were made again. Each backed-up item ends up in the guild once, where
// the backup had it.
#include "tests/dovaraze/recovery/recovery_support.hpp"
#include "tests/dovaraze/restore/restore_support.hpp"

#include "host/spawn.hpp"

#include <map>
#include <set>

using namespace recovery_testing;
using restore_testing::id_text;
using restore_testing::names_of;

namespace {

// Text channels "x-0" … "x-7", by id in that order; their names into `names`.
std::vector<Snowflake> eight_channels(Harness& h, std::vector<std::string>& names) {
    std::vector<Snowflake> out;
    for (int i = 0; i < 8; ++i) {
        names.push_back(fmt::format("x-{}", i));
        out.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec(names.back())));
    }
    return out;
}

}  // namespace

// Eight channels go; the ban lands at the last deletion and the recovery makes them again, each
// request half a second slow. The owner asks for a restoration when one of the eight is back (and,
// in a second run, four): it waits for the recovery's pass, and says so, and then makes nothing
// the recovery made. Every channel is there once.
TEST(RepairTurn, ARestoreConfirmedDuringARecoveryMakesEveryItemOnce) {
    for (std::size_t back_when_asked : {1u, 4u}) {
        SCOPED_TRACE(fmt::format("asked with {} of 8 back", back_when_asked));
        Harness h;
        std::vector<std::string> names;
        const std::vector<Snowflake> doomed = eight_channels(h, names);
        h.start();
        protect(h).thresholds.insert_or_assign("channel_delete", 8);
        // Each channel's last messages go back into the one made in its place, a few requests each.
        for (Snowflake channel : doomed)
            for (int i = 0; i < 3; ++i) h.actor(h.g.member).send_message(channel, fmt::format("hello {}", i));
        h.settle();
        take_backup(h);
        auto a = h.actor(h.g.admin);
        for (Snowflake channel : doomed) a.delete_channel(channel);
        h.discord.set_latency(0.5);
        ASSERT_TRUE(h.loop.run_until([&] { return present(h, names) >= back_when_asked; }, 120s));
        ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));

        confirm_restore(h);
        ASSERT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 600s)) << "no answer";
        h.loop.run_for(60s);

        const std::multiset<std::string> now = names_of(h.discord.channels(h.g.guild));
        for (const std::string& name : names) EXPECT_EQ(now.count(name), 1u) << name;
        EXPECT_TRUE(h.logs.extension().contains(
            fmt::format("Restoration of guild {} waits for the recovery under way", h.g.guild)));
        bool said = false;
        for (const json& message : h.discord.messages(h.g.text))
            said = said || message.value("content", "").find("Waiting for the recovery under way") != std::string::npos;
        EXPECT_TRUE(said) << "the owner was not told what the restoration waits for";
    }
}

// The other way round: the owner restores four channels someone deleted, each request half a
// second slow, and Discord holds the restoration's first channel back for ten seconds with a rate
// limit. Meanwhile an administrator deletes three more and is banned. The recovery does not wait
// for the channel held back, nor for the rest of the restoration: the restoration left the guild's
// turn while it waited, so the recovery's channels are made first, and the restoration goes on
// after it, its first channel looked up and asked for again. Every channel is there once.
TEST(RepairTurn, ARecoveryDuringARestorationWaitsForNoChannelHeldBack) {
    Harness h;
    std::vector<std::string> names;
    const std::vector<Snowflake> channels = eight_channels(h, names);
    h.start();
    protect(h);
    take_backup(h);
    for (int i = 0; i < 4; ++i) h.actor(h.g.owner).delete_channel(channels[i]);
    h.settle();
    h.discord.set_latency(0.5);
    answer_429(h, "POST", "/guilds/{guild_id}/channels", 10.0);
    confirm_restore(h);
    // Until Discord has held the restoration's first channel back.
    const auto held_back = [&] { return h.discord.journal().count("POST", "/guilds/{guild_id}/channels") > 0; };
    ASSERT_TRUE(h.loop.run_until(held_back, 60s));
    for (int i = 4; i < 7; ++i) h.actor(h.g.admin).delete_channel(channels[i]);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, h.g.admin); }, 60s));
    ASSERT_TRUE(h.loop.run_until([&] { return !restore_answer(h).is_null(); }, 600s)) << "no answer";
    h.loop.run_for(120s);

    const std::multiset<std::string> now = names_of(h.discord.channels(h.g.guild));
    for (const std::string& name : names) EXPECT_EQ(now.count(name), 1u) << name;
    std::vector<std::string> made;
    for (const auto* entry : h.discord.journal().find("POST", "/guilds/{guild_id}/channels"))
        if (entry->from_bot && entry->status == 201) made.push_back(entry->response.value("name", ""));
    const std::vector<std::string> expected{"x-4", "x-5", "x-6", "x-0", "x-1", "x-2", "x-3"};
    EXPECT_EQ(made, expected);
    EXPECT_TRUE(h.logs.extension().contains(fmt::format(
        "Restoration of guild {} goes on after the recovery that asked for the guild meanwhile", h.g.guild)));
}

// An administrator deletes three channels and is banned; the recovery makes them again. A second
// administrator account then deletes the three channels the recovery made and is banned in turn:
// its recovery makes them again too, from what the backup holds of the channels they stand for,
// and its report counts them.
TEST(MadeAgain, ASecondAccountDeletingWhatARecoveryMadeGetsItBackOnce) {
    Harness h;
    const std::vector<std::string> names{"rules", "news", "chat"};
    std::vector<Snowflake> doomed;
    for (const std::string& name : names) doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec(name)));
    const Snowflake second = h.discord.create_user("second-admin");
    h.discord.add_member(h.g.guild, second, {h.g.admin_role});
    h.start();
    protect(h);
    take_backup(h);
    for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return present(h, names) == 3; }, 60s)) << "the first recovery made nothing";
    ASSERT_TRUE(is_banned(h.discord, h.g.guild, h.g.admin));
    h.loop.run_for(60s);

    std::vector<Snowflake> made;
    for (const json& channel : h.discord.channels(h.g.guild))
        if (std::find(names.begin(), names.end(), channel.value("name", "")) != names.end())
            made.push_back(id_text(channel["id"]));
    ASSERT_EQ(made.size(), 3u);
    for (Snowflake channel : made) h.actor(second).delete_channel(channel);
    ASSERT_TRUE(h.loop.run_until([&] { return is_banned(h.discord, h.g.guild, second); }, 60s));
    h.loop.run_for(120s);

    const std::multiset<std::string> now = names_of(h.discord.channels(h.g.guild));
    for (const std::string& name : names) EXPECT_EQ(now.count(name), 1u) << name;
    std::vector<json> summaries;
    for (const json& embed : embeds(h.discord, h.g.text))
        if (embed.value("title", "") == kSummaryTitle) summaries.push_back(embed);
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_NE(fields(summaries[1])["Summary"].find("• Restored 3 channels"), std::string::npos)
        << fields(summaries[1])["Summary"];
}

// A recovery makes the channels of a category again while the category is still there; the
// attacker deletes the category the moment the first of them is made, so the channels fall to the
// top level. The look again makes the category again, and every channel the backup had in it goes
// back inside, the ones made before included: also when the events that moved them out were lost
// and Discord fails the channel list meanwhile, so that the bot last knew them in the category
// that is gone.
TEST(MadeAgain, ChannelsMadeBeforeTheirCategorysDeletionWasSeenGoIntoItsReplacement) {
    struct Case {
        const char* name;
        bool over_wire;
        bool moves_unseen;
    };
    const Case cases[] = {
        {"in process", false, false},
        {"over the wire", true, false},
        {"the moves out unseen, the channel list failing", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HarnessOptions options;
        options.rest_over_wire = c.over_wire;
        Harness h(options);
        const Snowflake vault =
            h.discord.create_channel(h.g.guild, emulator::ChannelSpec("Vault", emulator::guild_category));
        std::vector<Snowflake> inside;
        for (const char* name : {"room-0", "room-1"})
            inside.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec(name, emulator::guild_text, vault)));
        inside.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("talk", emulator::guild_voice, vault)));
        h.start();
        protect(h).thresholds.insert_or_assign("channel_delete", 10);
        take_backup(h);
        auto a = h.actor(h.g.admin);
        for (Snowflake channel : inside) a.delete_channel(channel);
        h.settle();
        host::spawn(h.loop.executor(), h.cog().recovery().recover_changes(h.guild(), h.guild()->get_member(h.g.admin)),
                    "recovery");
        if (c.moves_unseen) {
            ASSERT_TRUE(h.loop.run_until([&] { return !channel_named(h, "talk").is_null(); }, 30s));
            h.settle();
            h.discord.withhold_dispatch("CHANNEL_UPDATE", h.bot_user);
            emulator::Fault listing;
            listing.method = "GET";
            listing.path = "/guilds/{guild_id}/channels";
            listing.status = 500;
            h.discord.add_fault(listing);
        } else {
            ASSERT_TRUE(h.loop.run_until([&] { return !channel_named(h, "room-0").is_null(); }, 30s));
        }
        a.delete_channel(vault);
        h.loop.run_for(120s);

        const json channels = h.discord.channels(h.g.guild);
        const std::multiset<std::string> now = names_of(channels);
        for (const char* name : {"Vault", "room-0", "room-1", "talk"}) EXPECT_EQ(now.count(name), 1u) << name;
        const json category = channel_named(h, "Vault");
        ASSERT_FALSE(category.is_null());
        for (const char* name : {"room-0", "room-1", "talk"})
            EXPECT_EQ(channel_named(h, name)["parent_id"], category["id"]) << name;
    }
}
