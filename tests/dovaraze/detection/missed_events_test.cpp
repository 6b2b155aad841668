// A gateway session that had to identify anew: the events of the gap never come, so what members
// did meanwhile is read back from the audit log and counted as it would have been live, once.
#include "tests/dovaraze/detection/detection_support.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

using namespace detection_tests;
using namespace std::chrono_literals;

namespace {

constexpr auto kGap = 5s;

// Channels made by the owner beforehand, already seen by the bot (their creations' runs over).
std::vector<Snowflake> channels(Harness& h, int n) {
    std::vector<Snowflake> out;
    for (int i = 0; i < n; ++i)
        out.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("room-" + std::to_string(i))));
    h.loop.run_for(dovaraze::Attribution::kPatience + 1s);
    return out;
}

// Discord invalidates the bot's session; `in_gap` runs a second later, while nothing reaches the
// bot, and the session identifies anew once the gap is over.
template <class F>
void session_gap(Harness& h, F in_gap) {
    h.discord.invalidate_sessions(h.bot_user, kGap);
    h.loop.run_for(1s);
    in_gap();
    h.loop.run_for(kGap);
}

std::size_t deletion_events(Harness& h) {
    std::size_t n = 0;
    for (const auto& name : h.discord.dispatched_names(h.bot_user)) n += name == "CHANNEL_DELETE";
    return n;
}

}  // namespace

TEST(MissedEvents, ThreeDeletionsInTheGapAreCountedAndTheAttackerPunishedAndUndone) {
    for (bool pushes : {true, false}) {
        SCOPED_TRACE(pushes ? "pushed" : "read only");
        Harness h;
        h.start();
        auto& config = testing_support::protect(h, "ban");
        if (!pushes) without_pushes(h);
        const auto doomed = channels(h, 3);
        testing_support::take_backup(h);
        const std::size_t seen = deletion_events(h);

        session_gap(h, [&] {
            for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        });
        h.loop.run_until([&] { return banned(h, h.g.admin); }, 10s);

        EXPECT_EQ(deletion_events(h), seen) << "the gap's events are lost";
        EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
        EXPECT_TRUE(banned(h, h.g.admin));
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} in guild {} exceeded channel_delete threshold (3/3)",
                                          h.g.admin, h.g.guild)));
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Counted 3 actions in guild {} whose events were lost while "
                                          "the gateway session was renewed",
                                          h.g.guild)));
        const auto titles = embed_titles(h, h.g.text);
        EXPECT_EQ(std::count(titles.begin(), titles.end(), kPunishmentTitle), 1);
        // The recovery that follows the punishment brings the channels back.
        ASSERT_TRUE(config.auto_recover);
        h.loop.run_for(60s);
        for (int i = 0; i < 3; ++i) {
            const std::string name = "room-" + std::to_string(i);
            const auto list = h.discord.channels(h.g.guild);
            EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const json& c) { return c["name"] == name; }))
                << name;
        }
    }
}

// Discord ends the bot's session and lets it identify anew only twenty minutes later; five minutes
// into the gap an administrator deletes three channels. The look-back after the new session reads
// back to the last event the old session delivered, however long ago: the administrator is banned
// once and the three come back.
TEST(MissedEvents, AGapOfTwentyMinutesIsReadBackToItsStart) {
    for (bool pushes : {true, false}) {
        SCOPED_TRACE(pushes ? "pushed" : "read only");
        Harness h;
        h.start();
        testing_support::protect(h, "ban");
        if (!pushes) without_pushes(h);
        const auto doomed = channels(h, 3);
        testing_support::take_backup(h);
        h.discord.invalidate_sessions(h.bot_user, 20min);
        h.loop.run_for(5min);
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
        h.loop.run_for(15min);
        h.loop.run_until([&] { return banned(h, h.g.admin); }, 60s);
        EXPECT_TRUE(banned(h, h.g.admin));
        EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
        h.loop.run_for(60s);
        for (int i = 0; i < 3; ++i) {
            const std::string name = "room-" + std::to_string(i);
            const auto list = h.discord.channels(h.g.guild);
            EXPECT_EQ(std::count_if(list.begin(), list.end(), [&](const json& c) { return c["name"] == name; }), 1)
                << name;
        }
        if (HasFailure()) return;
    }
}

TEST(MissedEvents, WhatWasSeenLiveIsNotCountedAgainNorAreTrustedMembers) {
    Harness h;
    h.start();
    monitor(h);
    const auto doomed = channels(h, 5);
    // Two deletions seen live: counted, below the limit of three.
    h.actor(h.g.admin).delete_channel(doomed[0]);
    h.actor(h.g.admin).delete_channel(doomed[1]);
    h.loop.run_for(3s);
    ASSERT_EQ(counted(h, h.g.admin, "channel_delete"), 2u);

    // In the gap the owner deletes two and the attacker one more.
    session_gap(h, [&] {
        h.actor(h.g.owner).delete_channel(doomed[2]);
        h.actor(h.g.owner).delete_channel(doomed[3]);
        h.actor(h.g.admin).delete_channel(doomed[4]);
    });
    h.loop.run_until([&] { return banned(h, h.g.admin); }, 10s);
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
    EXPECT_EQ(counted(h, h.g.owner, "channel_delete"), 0u);
    EXPECT_TRUE(banned(h, h.g.admin));
    EXPECT_FALSE(banned(h, h.g.owner));

    // A second renewal, once the punishment's own lookups are over, finds nothing new to count.
    h.loop.run_for(dovaraze::Attribution::kPatience + 5s);
    const std::size_t reads = audit_reads(h);
    session_gap(h, [] {});
    h.loop.run_for(3s);
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 3u);
    EXPECT_EQ(audit_reads(h), reads + 1);
}

TEST(MissedEvents, AnUnprotectedGuildReadsNothingAndARefusedReadIsOneWarning) {
    Harness h;
    h.start();
    auto& config = monitor(h);
    config.enabled = false;
    const auto doomed = channels(h, 3);
    std::size_t reads = audit_reads(h);
    session_gap(h, [&] {
        for (Snowflake channel : doomed) h.actor(h.g.admin).delete_channel(channel);
    });
    h.loop.run_for(3s);
    EXPECT_EQ(audit_reads(h), reads);
    EXPECT_EQ(counted(h, h.g.admin, "channel_delete"), 0u);

    config.enabled = true;
    deny_audit_log(h);
    const std::size_t warned = count_logged(h, missing_permission_line(h));
    session_gap(h, [] {});
    h.loop.run_for(3s);
    EXPECT_EQ(count_logged(h, missing_permission_line(h)), warned + 1);
    EXPECT_FALSE(banned(h, h.g.admin));
}

// In the gap an administrator does what the monitors and the change listeners watch, up to their
// limits: the look-back counts each action as its watcher would have, punishes them, and undoes
// what that watcher would have undone.
TEST(MissedEvents, ChangesInTheGapAreCountedPunishedAndPutBack) {
    namespace perm = emulator::perm;
    struct World {
        std::vector<Snowflake> alts;       // three members besides the attacker
        std::vector<Snowflake> alt_roles;  // the first two alts' own roles
        std::string guild_name;
        std::vector<Snowflake> made;       // bots or webhooks the attacker brought in, in order
        std::vector<std::string> invites;  // the attacker's invite codes, in order
    };
    struct Case {
        const char* name;
        const char* type;
        std::size_t count;
        std::function<void(Harness&, World&)> in_gap;
        std::function<void(Harness&, const World&)> put_back;
        std::int64_t limit = 0;  // the type's limit, when not the default
    };
    auto reports = [](Harness& h, const std::string& title) {
        const auto titles = embed_titles(h, h.g.text);
        return std::count(titles.begin(), titles.end(), "<a:94843fireball:1415550664897069226> DovaRaze: " + title);
    };
    auto role_permissions = [](Harness& h, Snowflake role) {
        return std::stoull(h.discord.role(h.g.guild, role)["permissions"].get<std::string>());
    };
    const Case cases[] = {
        {"Administrator granted to two alts", "admin_grant", 2,
         [](Harness& h, const World& w) {
             for (Snowflake role : w.alt_roles)
                 h.actor(h.g.admin).edit_role(h.g.guild, role,
                                              json{{"permissions", std::to_string(perm::administrator)}});
         },
         [&](Harness& h, const World& w) {
             for (Snowflake role : w.alt_roles) EXPECT_EQ(role_permissions(h, role) & perm::administrator, 0u) << role;
         }},
        {"mention everyone granted to two roles", "dangerous_permissions", 2,
         [](Harness& h, const World& w) {
             for (Snowflake role : w.alt_roles)
                 h.actor(h.g.admin).edit_role(h.g.guild, role,
                                              json{{"permissions", std::to_string(perm::mention_everyone)}});
         },
         [&](Harness& h, const World& w) {
             for (Snowflake role : w.alt_roles)
                 EXPECT_EQ(role_permissions(h, role) & perm::mention_everyone, 0u) << role;
         }},
        {"the server renamed twice", "server_name_change", 2,
         [](Harness& h, const World&) {
             h.actor(h.g.admin).rename_guild(h.g.guild, "pwned");
             h.actor(h.g.admin).rename_guild(h.g.guild, "pwned again");
         },
         [](Harness& h, const World& w) { EXPECT_EQ(h.discord.guild(h.g.guild)["name"], w.guild_name); }},
        {"three members timed out", "mass_timeout", 3,
         [](Harness& h, const World& w) {
             for (Snowflake alt : w.alts) h.actor(h.g.admin).timeout(h.g.guild, alt, 600);
         },
         // As live: the timeout that reached the limit is lifted.
         [](Harness& h, const World& w) {
             EXPECT_TRUE(h.discord.member(h.g.guild, w.alts[2])["communication_disabled_until"].is_null());
         }},
        {"three members renamed", "nickname_change", 3,
         [](Harness& h, const World& w) {
             for (Snowflake alt : w.alts) h.actor(h.g.admin).set_nick(h.g.guild, alt, "pwned");
         },
         [](Harness& h, const World& w) { EXPECT_TRUE(h.discord.member(h.g.guild, w.alts[2])["nick"].is_null()); }},
        {"three channel overwrites opened", "permissions_update", 3,
         [](Harness& h, const World& w) {
             for (Snowflake alt : w.alts)
                 h.actor(h.g.admin).set_permissions(h.g.text, alt, 1, perm::manage_messages, 0);
         },
         [](Harness&, const World&) {}},
        {"two bots added", "bot_add", 2,
         [](Harness& h, World& w) {
             for (const char* name : {"intruder-0", "intruder-1"}) {
                 w.made.push_back(h.discord.create_bot(name));
                 h.actor(h.g.admin).add_bot(h.g.guild, w.made.back(), perm::administrator);
             }
         },
         // As live: the bot whose addition reached the limit is kicked, and the kick reported.
         [&](Harness& h, const World& w) {
             EXPECT_TRUE(h.discord.member(h.g.guild, w.made[1]).is_null());
             EXPECT_EQ(reports(h, "Suspicious Bot Removed"), 1);
         },
         2},
        {"three webhooks created", "webhook_create", 3,
         [](Harness& h, World& w) {
             w.made.push_back(id_of(h.actor(h.g.admin).create_webhook(h.g.text, "spam-0")));
             for (const char* name : {"spam-1", "spam-2"})
                 w.made.push_back(id_of(h.actor(h.g.admin).create_webhook(h.g.announcement, name)));
         },
         // As live: the attacker's webhooks in the channel of the one that reached the limit.
         [&](Harness& h, const World& w) {
             std::vector<Snowflake> left;
             for (const auto& webhook : h.discord.webhooks(h.g.guild)) left.push_back(id_of(webhook));
             EXPECT_EQ(left, std::vector<Snowflake>{w.made[0]});
             EXPECT_EQ(reports(h, "Suspicious Webhook Removed"), 2);
         }},
        {"five invites created", "invite_create", 5,
         [](Harness& h, World& w) {
             for (int i = 0; i < 5; ++i)
                 w.invites.push_back(h.actor(h.g.admin).create_invite(h.g.text).at("code").get<std::string>());
         },
         // As live: the invite that reached the limit is deleted, the ones before it stay.
         [&](Harness& h, const World& w) {
             std::vector<std::string> left;
             for (const auto& invite : h.discord.invites(h.g.guild))
                 left.push_back(invite.at("code").get<std::string>());
             std::sort(left.begin(), left.end());
             std::vector<std::string> kept(w.invites.begin(), w.invites.end() - 1);
             std::sort(kept.begin(), kept.end());
             EXPECT_EQ(left, kept);
             EXPECT_EQ(reports(h, "Mass Invite Creation Detected"), 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        World w;
        for (int i = 0; i < 3; ++i) {
            w.alts.push_back(h.discord.create_user("alt-" + std::to_string(i)));
            if (i < 2)
                w.alt_roles.push_back(h.discord.create_role(h.g.guild, emulator::RoleSpec("alt-" + std::to_string(i))));
            std::vector<Snowflake> roles{h.g.member_role};
            if (i < 2) roles.push_back(w.alt_roles.back());
            h.discord.add_member(h.g.guild, w.alts.back(), roles);
        }
        w.guild_name = h.discord.guild(h.g.guild)["name"].get<std::string>();
        h.start();
        auto& config = monitor(h);
        if (c.limit) config.thresholds[c.type] = c.limit;
        testing_support::take_backup(h);
        h.loop.run_for(dovaraze::Attribution::kPatience + 1s);

        session_gap(h, [&] { c.in_gap(h, w); });
        h.loop.run_until([&] { return banned(h, h.g.admin); }, 10s);
        h.loop.run_for(5s);
        EXPECT_TRUE(banned(h, h.g.admin));
        EXPECT_EQ(counted(h, h.g.admin, c.type), c.count);
        c.put_back(h, w);
    }
}

// The guild allows three renames of the server; the administrator renames it twice, each put back,
// and a third time as the bot's session identifies anew, while Discord's log makes entries readable
// half a second after their events. A moment before the identify, the rename's event is lost with
// the old session and its entry is readable only after the look-back has read the log; the moment
// after, its event comes on the new session while the look-back is still watching for late
// entries, and either may find the entry. Whichever does, the rename is counted once, the
// administrator banned and the name put back, as when all three are seen live; as soon as live
// when the entry is pushed.
TEST(MissedEvents, ARenameAsTheSessionIdentifiesAnewIsCountedOnce) {
    enum class When { live, before_identify, at_identify };
    struct Case {
        const char* what;
        When when;
    };
    const Case cases[] = {{"all three seen live", When::live},
                          {"the third a moment before the identify", When::before_identify},
                          {"the third the moment it identified", When::at_identify}};
    for (const Case& c : cases) {
        for (bool pushes : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.what, pushes ? "pushed" : "read only"));
            Harness h;
            h.start();
            monitor(h).thresholds["server_name_change"] = 3;
            if (!pushes) without_pushes(h);
            h.discord.set_audit_delay(0.5);
            const std::string name = h.discord.guild(h.g.guild)["name"].get<std::string>();
            h.loop.run_for(dovaraze::Attribution::kPatience + 1s);
            for (const char* renamed : {"pwned", "pwned again"}) {
                h.actor(h.g.admin).rename_guild(h.g.guild, renamed);
                h.loop.run_for(3s);
            }
            ASSERT_EQ(counted(h, h.g.admin, "server_name_change"), 2u);
            ASSERT_EQ(h.discord.guild(h.g.guild)["name"], name);

            if (c.when != When::live) {
                h.discord.invalidate_sessions(h.bot_user, kGap);
                h.loop.run_for(c.when == When::before_identify ? kGap - 1ms : kGap);
            }
            h.actor(h.g.admin).rename_guild(h.g.guild, "pwned for good");
            const double renamed = h.loop.clock().monotonic();
            h.loop.run_until([&] { return banned(h, h.g.admin); }, dovaraze::Attribution::kPatience + 5s);
            // Pushed, its entry is taken as it comes, as a live event's would be; read only, by
            // the look-back's last read at the latest.
            EXPECT_LE(h.loop.clock().monotonic() - renamed,
                      pushes ? 2.0 : dovaraze::Attribution::kPatience.count() + 1.0);
            h.loop.run_for(dovaraze::Attribution::kPatience + 5s);
            EXPECT_TRUE(banned(h, h.g.admin));
            EXPECT_EQ(counted(h, h.g.admin, "server_name_change"), 3u);
            EXPECT_EQ(h.discord.guild(h.g.guild)["name"], name);
        }
    }
}
