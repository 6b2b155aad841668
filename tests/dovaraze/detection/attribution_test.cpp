// Finding each destructive event's audit entry when Discord's log lags the gateway, and at what
// cost in reads: channel deletions by an attacker, with and without GUILD_AUDIT_LOG_ENTRY_CREATE.
#include "tests/dovaraze/detection/detection_support.hpp"

#include "host/errors.hpp"

using namespace detection_tests;

using namespace std::chrono_literals;

namespace {

constexpr int kChannelDeleteAction = 12;

// Channels made by the owner beforehand, already seen by the bot (and their creations' runs over:
// the fixture writes no entries for them, so those runs wait in vain).
std::vector<Snowflake> doomed_channels(Harness& h, int n) {
    std::vector<Snowflake> out;
    for (int i = 0; i < n; ++i)
        out.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed-" + std::to_string(i))));
    h.loop.run_for(dovaraze::Attribution::kPatience + 1s);
    return out;
}

// The attacker deletes the channels `pause` seconds apart; returns how many Discord carried out
// (a punished attacker is refused the rest).
int delete_all(Harness& h, const std::vector<Snowflake>& channels, double pause) {
    int done = 0;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        if (i > 0 && pause > 0) h.loop.run_for(host::Duration(pause));
        try {
            h.actor(h.g.admin).delete_channel(channels[i]);
            ++done;
        } catch (const host::HTTPException&) {
        }
    }
    return done;
}

// The attacker's deletions the audit log holds.
std::size_t deletions_logged(Harness& h) {
    std::size_t n = 0;
    for (const auto& e : h.discord.audit_log(h.g.guild))
        if (e["action_type"] == kChannelDeleteAction && e["user_id"] == std::to_string(h.g.admin)) ++n;
    return n;
}

std::size_t alerts(Harness& h) {
    auto titles = embed_titles(h, h.g.text);
    return static_cast<std::size_t>(std::count(titles.begin(), titles.end(), kPunishmentTitle));
}

std::size_t warnings_or_worse(Harness& h) {
    std::size_t n = 0;
    for (auto level : {testing_support::Level::warn, testing_support::Level::err, testing_support::Level::critical})
        n += h.logs.extension().count(level) + h.logs.host().count(level);
    return n;
}

}  // namespace

TEST(Attribution, LateEntriesAreWaitedForAndEveryDeletionIsCounted) {
    for (bool pushes : {true, false}) {
        for (double delay : {0.0, 0.5, 1.1, 2.0, 5.0, 9.0}) {
            SCOPED_TRACE(fmt::format("audit delay {} s, {}", delay, pushes ? "pushed" : "read only"));
            Harness h;
            h.start();
            monitor(h);
            if (!pushes) without_pushes(h);
            const auto channels = doomed_channels(h, 6);
            h.discord.set_audit_delay(delay);
            const int done = delete_all(h, channels, 0.3);
            h.loop.run_for(dovaraze::Attribution::kPatience + 3s);

            // Once the log lags by a second or more, all six are made before the first is found;
            // sooner, the attacker is stopped after the third.
            if (delay >= 1.1) {
                EXPECT_EQ(done, 6);
            }
            EXPECT_GE(done, 3);
            ASSERT_EQ(deletions_logged(h), static_cast<std::size_t>(done));
            EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), static_cast<std::size_t>(done));
            EXPECT_TRUE(banned(h, h.g.admin));
            EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} in guild {} exceeded channel_delete threshold (3/3)",
                                              h.g.admin, h.g.guild)));
            EXPECT_EQ(alerts(h), 1u);
        }
    }
}

TEST(Attribution, ABurstIsCountedWholeWithAFewSharedReads) {
    struct Case {
        int deletions;
        bool pushes;
        std::size_t max_reads;  // while the burst is counted
    };
    // Pushed entries need no read; otherwise one read (two pages beyond a hundred entries), a
    // quarter of a second after the events, serves every deletion.
    const Case cases[] = {{50, true, 0}, {50, false, 1}, {150, false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} deletions, {}", c.deletions, c.pushes ? "pushed" : "read only"));
        Harness h;
        h.start();
        monitor(h);
        if (!c.pushes) without_pushes(h);
        const auto channels = doomed_channels(h, c.deletions);
        const std::size_t reads = feed_reads(h);
        ASSERT_EQ(delete_all(h, channels, 0), c.deletions);
        h.loop.run_for(host::Duration(0.3));
        EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), static_cast<std::size_t>(c.deletions));
        EXPECT_LE(feed_reads(h) - reads, c.max_reads);
        EXPECT_TRUE(banned(h, h.g.admin));
        EXPECT_EQ(alerts(h), 1u);

        // The punishment's own events cost at most eight reads more: its ban entry (one), and the
        // attacker's departure, no kick, waited for over the patience (seven on the schedule).
        h.loop.run_for(dovaraze::Attribution::kPatience + 3s);
        EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), static_cast<std::size_t>(c.deletions));
        EXPECT_LE(feed_reads(h) - reads, c.max_reads + 8);
    }
}

// The log lags by just under the patience and nothing is pushed: each lookup's last read, at its
// limit, still finds its entry, even when another lookup read a moment earlier. The attacker is
// banned as soon as the third deletion's entry can be read, not at some later event.
TEST(Attribution, AnEntryReadableJustBeforeThePatienceIsFoundByTheLastRead) {
    for (double delay : {9.8, 9.9, 9.99}) {
        for (double pause : {0.1, 0.2}) {
            SCOPED_TRACE(fmt::format("audit delay {} s, deletions {} s apart", delay, pause));
            Harness h;
            h.start();
            monitor(h);
            without_pushes(h);
            const auto channels = doomed_channels(h, 3);
            h.discord.set_audit_delay(delay);
            const double start = h.loop.clock().monotonic();
            ASSERT_EQ(delete_all(h, channels, pause), 3);
            h.loop.run_until([&] { return banned(h, h.g.admin); }, dovaraze::Attribution::kPatience + 1s);
            EXPECT_TRUE(banned(h, h.g.admin));
            EXPECT_LE(h.loop.clock().monotonic() - start, 2 * pause + dovaraze::Attribution::kPatience.count() + 0.1);
            EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
        }
    }
}

TEST(Attribution, AnEntryLaterThanThePatienceCountsNothingAndWarnsNobody) {
    for (bool pushes : {true, false}) {
        SCOPED_TRACE(pushes ? "pushed" : "read only");
        Harness h;
        h.start();
        monitor(h);
        if (!pushes) without_pushes(h);
        const auto channels = doomed_channels(h, 6);
        h.discord.set_audit_delay(20);
        EXPECT_EQ(delete_all(h, channels, 0.3), 6);
        h.loop.run_for(30s);
        EXPECT_EQ(deletions_logged(h), 6u);
        EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 0u);
        EXPECT_FALSE(banned(h, h.g.admin));
        EXPECT_EQ(warnings_or_worse(h), 0u);
    }
}

TEST(Attribution, APushedEntryWhoseActorTheBotNeverSawIsCompletedByARead) {
    Harness h;
    h.start();
    monitor(h);
    const Snowflake victim = h.discord.create_user("victim");
    h.discord.add_member(h.g.guild, victim, {h.g.member_role});
    const Snowflake stranger = h.discord.create_user("stranger");  // never met by the bot
    h.loop.run_for(dovaraze::Attribution::kPatience + 1s);
    const std::size_t reads = feed_reads(h);

    // The entry arrives by push naming an actor the cache cannot resolve; the read that follows
    // lists the actor.
    h.discord.write_audit_entry(h.g.guild, 20, stranger, victim);
    h.discord.remove_member(h.g.guild, victim);
    h.loop.run_for(dovaraze::Attribution::kPatience + 3s);
    EXPECT_EQ(counted(h, stranger, "kick"), 1u);
    EXPECT_GE(feed_reads(h) - reads, 1u);
    EXPECT_EQ(warnings_or_worse(h), 0u);
}

TEST(Attribution, EntriesTheFeedLetsGoLeaveItsLookupsToo) {
    // The feed keeps a guild's entries for 75 s and a thousand at most. A webhook event looks at
    // every recent entry of its action, so an entry let go but still filed under its action would
    // be handed to it.
    struct Case {
        const char* what;
        int newer_entries;
        double quiet_seconds;
    };
    const Case cases[] = {{"a thousand newer entries", 1000, 0}, {"75 s later", 0, 80}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.start();
        monitor(h);
        h.actor(h.g.admin).create_webhook(h.g.text, "first");
        h.loop.run_for(3s);
        ASSERT_EQ(counted(h, h.g.admin, "webhook_create"), 1u);
        for (int i = 0; i < c.newer_entries; ++i)
            h.discord.write_audit_entry(h.g.guild, kChannelDeleteAction, h.g.owner, Snowflake{1000} + i);
        h.loop.run_for(host::Duration(c.quiet_seconds));

        h.actor(h.g.admin).create_webhook(h.g.text, "second");
        h.loop.run_for(3s);
        EXPECT_EQ(counted(h, h.g.admin, "webhook_create"), 2u);
        EXPECT_EQ(warnings_or_worse(h), 0u);
    }
}

// Ten thousand renames in one second while Discord's log lags two seconds behind: the lookups
// waiting for their entries stay within the guild's bound (the oldest renames' given up, said
// once), their reads are paced to half of Discord's allowance, and a nuke in the middle of the
// flood is still caught when its entries come: a flood of one kind crowds out no other.
TEST(Attribution, ARenameFloodKeepsItsLookupsBoundedAndCrowdsOutNoDeletion) {
    using dovaraze::PendingLookups;
    Harness h;
    std::vector<Snowflake> members;
    for (int i = 0; i < 1000; ++i) {
        members.push_back(h.discord.create_user("member-" + std::to_string(i)));
        h.discord.add_member(h.g.guild, members.back(), {h.g.member_role});
    }
    h.start();
    monitor(h);
    const auto channels = doomed_channels(h, 3);
    h.discord.set_audit_delay(2);
    const std::size_t reads = feed_reads(h);
    const double began = h.loop.clock().monotonic();
    std::size_t most = 0;
    for (int step = 0; step < 1000; ++step) {
        for (int k = 0; k < 10; ++k) {
            const Snowflake member = members[static_cast<std::size_t>(step * 10 + k) % members.size()];
            h.actor(member).set_nick(h.g.guild, member, "flood-" + std::to_string(step));
        }
        if (step == 500) {
            ASSERT_EQ(delete_all(h, channels, 0), 3);
        }
        h.loop.run_for(1ms);
        most = std::max(most, h.cog().attribution().pending_lookups());
    }
    EXPECT_EQ(most, PendingLookups::kPerGuild);
    h.loop.run_until([&] { return banned(h, h.g.admin); }, dovaraze::Attribution::kPatience + 3s);
    EXPECT_TRUE(banned(h, h.g.admin));
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
    // Until then the flood's lookups crowded the guild: its reads were paced.
    const double span = h.loop.clock().monotonic() - began;
    EXPECT_LE(static_cast<double>(feed_reads(h) - reads),
              PendingLookups::kReadBurst + PendingLookups::kReadsPerSecond * span + 1);
    h.loop.run_for(dovaraze::Attribution::kPatience + 3s);
    EXPECT_EQ(h.cog().attribution().pending_lookups(), 0u);
    const std::string crowded = fmt::format(
        "DovaRaze: {} audit lookups are waiting in guild {}; those least likely to be an attack are given up "
        "to make room",
        PendingLookups::kPerGuild, h.g.guild);
    EXPECT_EQ(count_logged(h, crowded), 1u);
}

// An administrator kicks four members and some four thousand alts leave right after, while the
// bot only reads the log or hears of its entries late. A departure has no entry, so each waits its
// whole patience and the guild's lookups fill with them; what is given up to make room must be
// departures, never the kicks before them: the administrator is charged all four and banned at
// the guild's limit. Kicks that come a moment after the flood, into a full guild, keep their
// place too: the departures a read has found nothing for make room for them.
TEST(Attribution, DeparturesFloodingTheLookupsLeaveTheKicksBeforeThemCounted) {
    using dovaraze::PendingLookups;
    struct Case {
        const char* what;
        bool pushes;
        double delay;
        bool kicks_first;
    };
    const Case cases[] = {{"read only", false, 0, true},
                          {"read only, the log 2 s behind", false, 2, true},
                          {"pushed 2 s late", true, 2, true},
                          {"read only, the log 2 s behind, the kicks after the flood", false, 2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        std::vector<Snowflake> victims, alts;
        for (int i = 0; i < 4; ++i) {
            victims.push_back(h.discord.create_user("victim-" + std::to_string(i)));
            h.discord.add_member(h.g.guild, victims.back(), {h.g.member_role});
        }
        for (std::size_t i = 0; i < PendingLookups::kPerGuild + 4; ++i) {
            alts.push_back(h.discord.create_user("alt-" + std::to_string(i)));
            h.discord.add_member(h.g.guild, alts.back());
        }
        h.start();
        monitor(h);
        if (!c.pushes) without_pushes(h);
        h.discord.set_audit_delay(c.delay);
        auto kicks = [&] {
            for (Snowflake victim : victims) h.actor(h.g.admin).kick(h.g.guild, victim);
        };
        if (c.kicks_first) kicks();
        for (Snowflake alt : alts) h.discord.remove_member(h.g.guild, alt);
        if (!c.kicks_first) {
            h.loop.run_for(1.5s);
            ASSERT_EQ(h.cog().attribution().pending_lookups(), PendingLookups::kPerGuild);
            kicks();
        }
        std::size_t most = 0;
        h.loop.run_until(
            [&] {
                most = std::max(most, h.cog().attribution().pending_lookups());
                return banned(h, h.g.admin);
            },
            dovaraze::Attribution::kPatience + 5s);
        EXPECT_EQ(counted(h, h.g.admin, "kick"), 4u);
        EXPECT_TRUE(banned(h, h.g.admin));
        EXPECT_EQ(most, PendingLookups::kPerGuild);
    }
}

// An administrator renames three members (the guild's limit) beside a flood of lookups. A rename's
// lookup cannot tell whether the member renamed themselves, which nothing counts, or was renamed,
// which the limit counts, until its entry shows which; so it keeps its place like any lookup of
// what the limits count, and one whose entry came and showed a self-rename ends at once, whatever
// its settle pause, instead of holding a place. Four thousand alts leave right after the renames
// while the bot only reads the log: the departures make room among themselves. Ten thousand
// members rename themselves in one second, pushed at once, with the renames in the middle: those
// lookups end as their entries come and never fill the guild. Either way the administrator is
// charged all three and banned, as without a flood.
TEST(Attribution, RenamesOfOthersAreNeverGivenUpForAFlood) {
    using dovaraze::PendingLookups;
    enum class Flood { none, departures, self_renames };
    struct Case {
        const char* what;
        Flood flood;
        bool pushes;
        double delay;
    };
    const Case cases[] = {{"without a flood", Flood::none, false, 0},
                          {"departures after them, read only", Flood::departures, false, 0},
                          {"departures after them, read only, the log 2 s behind", Flood::departures, false, 2},
                          {"self-renames around them, pushed at once", Flood::self_renames, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        std::vector<Snowflake> renamed, others;
        for (int i = 0; i < 3; ++i) {
            renamed.push_back(h.discord.create_user("renamed-" + std::to_string(i)));
            h.discord.add_member(h.g.guild, renamed.back(), {h.g.member_role});
        }
        const std::size_t flooders = c.flood == Flood::departures     ? PendingLookups::kPerGuild + 4
                                     : c.flood == Flood::self_renames ? 1000
                                                                      : 0;
        for (std::size_t i = 0; i < flooders; ++i) {
            others.push_back(h.discord.create_user("other-" + std::to_string(i)));
            h.discord.add_member(h.g.guild, others.back(), {h.g.member_role});
        }
        h.start();
        monitor(h);
        if (!c.pushes) without_pushes(h);
        h.discord.set_audit_delay(c.delay);
        auto renames = [&] {
            for (Snowflake member : renamed) h.actor(h.g.admin).set_nick(h.g.guild, member, "pwned");
        };
        std::size_t most = 0;
        if (c.flood == Flood::self_renames) {
            for (int step = 0; step < 1000; ++step) {
                for (int k = 0; k < 10; ++k) {
                    const Snowflake member = others[static_cast<std::size_t>(step * 10 + k) % others.size()];
                    h.actor(member).set_nick(h.g.guild, member, "flood-" + std::to_string(step));
                }
                if (step == 500) renames();
                h.loop.run_for(1ms);
                most = std::max(most, h.cog().attribution().pending_lookups());
            }
        } else {
            renames();
            for (Snowflake other : others) h.discord.remove_member(h.g.guild, other);
        }
        h.loop.run_until(
            [&] {
                most = std::max(most, h.cog().attribution().pending_lookups());
                return banned(h, h.g.admin);
            },
            dovaraze::Attribution::kPatience + 5s);
        EXPECT_EQ(counted(h, h.g.admin, "nickname_change"), 3u);
        EXPECT_TRUE(banned(h, h.g.admin));
        // The rename that reached the limit is set back.
        auto set_back = [&](Snowflake member) { return h.discord.member(h.g.guild, member)["nick"].is_null(); };
        EXPECT_EQ(std::count_if(renamed.begin(), renamed.end(), set_back), 1);
        if (c.flood == Flood::departures) {
            EXPECT_EQ(most, PendingLookups::kPerGuild);
        }
        if (c.flood == Flood::self_renames) {
            EXPECT_LT(most, PendingLookups::kPerGuild);
        }
    }
}
