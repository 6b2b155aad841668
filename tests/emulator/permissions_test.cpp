// Permission computation: a timed-out member keeps only View Channel and Read Message History, in
// the guild as in its channels, until the timeout ends; administrators are exempt.
#include "tests/emulator/emulator_fixture.hpp"

#include <functional>

using namespace emulator_test;

namespace {

// Holds the right behind each ban, kick, channel, role, nickname and audit-log request below, so a
// 403 there comes from the timeout and not from a missing right. Administrator is left out because
// it would lift the timeout's effect.
constexpr std::uint64_t kModerator = perm::ban_members | perm::kick_members | perm::manage_channels | perm::manage_roles |
                                     perm::moderate_members | perm::manage_nicknames | perm::view_audit_log;

// A moderator (every moderation right, no Administrator) whom the owner has timed out.
struct TimedOut : EmulatedGuild {
    // The role has to exist before the member is added with it. The timeout comes last and runs
    // 3600 seconds from the clock's present time.
    TimedOut() {
        role = discord.create_role(g.guild, emulator::RoleSpec("Moderators", kModerator, 2));
        moderator = discord.create_user("moderator");
        discord.add_member(g.guild, moderator, {role});
        discord.actor(g.owner).timeout(g.guild, moderator, 3600);
    }
    emulator::Answer as_moderator(std::string method, std::string path, std::optional<json> body = std::nullopt) {
        return discord.request(moderator, req(std::move(method), std::move(path), std::move(body)));
    }
    Snowflake role = 0, moderator = 0;
};

}  // namespace

TEST(Timeouts, ATimedOutMemberKeepsOnlyReadingRights) {
    struct Case {
        const char* what;
        // Takes the world by reference, so a case can first change it (an overwrite, the clock, a
        // role) and then make the one request whose answer is checked.
        std::function<emulator::Answer(TimedOut&)> act;
        int status;
    };
    const Case cases[] = {
        {"ban", [](TimedOut& w) { return w.as_moderator("PUT", "/guilds/" + s(w.g.guild) + "/bans/" + s(w.g.member), json::object()); }, 403},
        {"kick", [](TimedOut& w) { return w.as_moderator("DELETE", "/guilds/" + s(w.g.guild) + "/members/" + s(w.g.member)); }, 403},
        {"create a channel", [](TimedOut& w) { return w.as_moderator("POST", "/guilds/" + s(w.g.guild) + "/channels", json{{"name", "x"}}); }, 403},
        {"delete a channel", [](TimedOut& w) { return w.as_moderator("DELETE", "/channels/" + s(w.g.voice)); }, 403},
        {"create a role", [](TimedOut& w) { return w.as_moderator("POST", "/guilds/" + s(w.g.guild) + "/roles", json{{"name", "x"}}); }, 403},
        {"rename a member", [](TimedOut& w) { return w.as_moderator("PATCH", "/guilds/" + s(w.g.guild) + "/members/" + s(w.g.member), json{{"nick", "x"}}); }, 403},
        {"read the audit log", [](TimedOut& w) { return w.as_moderator("GET", "/guilds/" + s(w.g.guild) + "/audit-logs"); }, 403},
        {"send a message, even where an overwrite allows it",
         [](TimedOut& w) {
             // The 1 marks an overwrite for a member rather than a role, allowing Send Messages
             // and denying nothing. A member's own overwrite normally has the last word in a
             // channel, so the 403 shows that the timeout is applied after overwrites.
             w.discord.actor(w.g.owner).set_permissions(w.g.text, w.moderator, 1, perm::send_messages, 0);
             return w.as_moderator("POST", "/channels/" + s(w.g.text) + "/messages", json{{"content", "hi"}});
         },
         403},
        {"view a channel", [](TimedOut& w) { return w.as_moderator("GET", "/channels/" + s(w.g.text)); }, 200},
        {"read the history", [](TimedOut& w) { return w.as_moderator("GET", "/channels/" + s(w.g.text) + "/messages"); }, 200},
        {"ban once the timeout has ended",
         [](TimedOut& w) {
             // The timeout lasts 3600 seconds, so 3601 puts the clock one second past its end. The
             // same ban request that gave 403 in the first case now gives 204.
             w.loop.clock().set_wall_time(w.loop.clock().time() + 3601);
             return w.as_moderator("PUT", "/guilds/" + s(w.g.guild) + "/bans/" + s(w.g.member), json::object());
         },
         204},
        {"ban after being made an administrator",
         [](TimedOut& w) {
             // The clock is not moved here: the timeout is still running, and only the added role
             // turns the 403 into a 204.
             w.discord.actor(w.g.owner).add_role(w.g.guild, w.moderator, w.g.admin_role);
             return w.as_moderator("PUT", "/guilds/" + s(w.g.guild) + "/bans/" + s(w.g.member), json::object());
         },
         204},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new guild, since a ban, a moved clock or a granted role would change
        // the answers of the cases after it.
        TimedOut w;
        auto r = c.act(w);
        // 50013 is Discord's "Missing Permissions" code; checking it tells this refusal from other
        // 403s.
        if (c.status == 403)
            expect_error(r, 403, 50013);
        else
            EXPECT_EQ(r.status, c.status) << r.body.dump();
    }
    // Administrators and the owner cannot be timed out in the first place.
    TimedOut w;
    // The owner does the asking, so the refusal depends on the target and not on the rank of the
    // one who acts.
    for (Snowflake target : {w.g.admin, w.g.owner})
        EXPECT_THROW(w.discord.actor(w.g.owner).timeout(w.g.guild, target, 600), host::Forbidden);
}
