// The invite monitor: each new invite is weighed by what its creator did in the guild over the
// last five minutes and by how many invites they made; suspicious invites are deleted and
// reported, and the creator punished when the evidence is heavy or the limit is reached.
#include "tests/dovaraze/detection/detection_support.hpp"

#include "host/color.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

using namespace detection_tests;

namespace {

// Reports and the punishment's alert are read from the same channel, and invite_reports matches
// these titles whole. A report whose title changes by one character therefore shows up in these
// tests as a missing report, not as a wrong title.
const std::string kMaliciousTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Malicious Invite Deleted";
const std::string kMassTitle = "<a:94843fireball:1415550664897069226> DovaRaze: Mass Invite Creation Detected";
const std::string kCannotDeleteTitle = "🚨 DovaRaze: Suspicious Invite Creation - Cannot Delete";

// Every run started so far gets past its pause, its reads and its punishment.
void finish_invite_runs(Harness& h) { h.loop.run_for(4s); }

// Creates the invite as the given user and returns its code, the key that invite_exists and
// deletion_reason look it up by. The loop is not run here, so a test can still act before the
// monitor does.
std::string make_invite(Harness& h, Snowflake user, Snowflake channel) {
    return h.actor(user).create_invite(channel).at("code").get<std::string>();
}

// Asks the emulated guild itself, not the bot's logs or reports, so a deletion that was merely
// announced does not pass for a real one.
bool invite_exists(Harness& h, const std::string& code) {
    for (const auto& i : h.discord.invites(h.g.guild))
        if (i.at("code") == code) return true;
    return false;
}

// Seeds the user's history: key -> ages in seconds of the recorded actions.
void seed(Harness& h, Snowflake user, const std::map<std::string, std::vector<double>>& ages) {
    // Ages count back from the bot's own clock at the moment of seeding. Time that the loop runs
    // afterwards adds to them: an action seeded at 299.5 is 300.5 seconds old after a one-second
    // pause, and so outside the five minutes.
    const double now = h.bot->clock().time();
    // A reference into the live history, so the monitor weighs what is written here. Nothing is
    // counted on the way in, so seeding by itself triggers no punishment.
    auto& history = h.cog().enforcement().recent_actions()[h.g.guild][user];
    for (const auto& [key, list] : ages) {
        dovaraze::TimestampList stamps;
        for (double age : list) stamps.push_back(now - age);
        // Replaces whatever was recorded under the key instead of adding to it. The stamps keep
        // the order of the given ages, so {5, 60} stores the newer one first.
        history[key] = stamps;
    }
}

// The monitor's own reports (the punishment's alert left out).
std::vector<json> invite_reports(Harness& h) {
    std::vector<json> out;
    for (const auto& e : embeds(h, h.g.text)) {
        const std::string title = e.value("title", "");
        if (title == kMaliciousTitle || title == kMassTitle || title == kCannotDeleteTitle) out.push_back(e);
    }
    return out;
}

// Keeps the order of the fields, which the map from fields() loses, so comparing this list catches
// a moved, extra or missing field.
std::vector<std::string> field_names(const json& embed) {
    std::vector<std::string> out;
    for (const auto& f : embed.value("fields", json::array())) out.push_back(f.at("name").get<std::string>());
    return out;
}

// The line that proves a run reached its verdict. An invite that is still there proves little
// alone, since it would also be there had the monitor never run.
std::string allowed_line(Harness& h, Snowflake user) {
    return fmt::format("DovaRaze: User {} created invite in guild {} - no malicious activity detected, allowing invite",
                       user, h.g.guild);
}

// Takes the bot's own requests alone, so a deletion by the creator is not mistaken for the
// monitor's. No value means the bot never asked for the deletion; an empty string means it asked
// without giving a reason.
std::optional<std::string> deletion_reason(Harness& h, const std::string& code) {
    for (const auto* e : h.discord.journal().find("DELETE", "/invites/" + code))
        if (e->from_bot) return e->reason.value_or("");
    return std::nullopt;
}

}  // namespace

// The cases sit on both sides of two limits: a score of five deletes the invite, and eight also
// punishes. They test the edge of the window too: a webhook seeded at 298.5 is 299.5 seconds old
// when weighed and counts, while a channel deletion seeded at 299.5 is too old by then.
TEST(InviteMonitor, RecentHistoryDecidesDeletionAndPunishment) {
    struct Case {
        const char* what;
        std::map<std::string, std::vector<double>> history;  // ages in seconds
        // Any other value must also appear in the deletion reason. Zero just marks the invite as
        // kept; the monitor's own score for such a case is not checked.
        int score;             // 0: the invite stays
        std::string activity;  // the "Other Malicious Activity" field
        bool punished;
    };
    // Ages are as seeded; the monitor weighs them one second later, after its pause.
    const std::vector<Case> cases = {
        {"no history", {}, 0, "", false},
        {"below five, old and sparse evidence ignored",
         {{"role_create", {5, 60}}, {"channel_delete", {299.5, 1000}}, {"mentions", {1, 2, 3, 4}}},
         0, "", false},
        {"five: a channel deletion and a webhook",
         {{"channel_delete", {10}}, {"webhook_create", {298.5}}},
         5, "• 1 channel delete actions\n• 1 webhook creations", false},
        {"five: a webhook and mass mentions",
         {{"webhook_create", {1}}, {"mentions", {1, 2, 3, 4, 5}}},
         5, "• 1 webhook creations\n• 5 mass mentions", false},
        {"eight: two @everyone pings",
         {{"everyone_pings", {5, 50}}},
         8, "• 2 @everyone pings", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.start();
        // The seeded actions must not reach the combined limit: the score alone decides here.
        monitor(h).thresholds["multiple_actions"] = 50;
        // Seeded right before the invite, with no loop run between, so the ages at weighing differ
        // from the table by the monitor's pause alone.
        seed(h, h.g.admin, c.history);
        const std::string code = make_invite(h, h.g.admin, h.g.text);
        finish_invite_runs(h);

        // The invite is charged to its creator whether it is then kept or deleted.
        EXPECT_EQ(counted(h, h.g.admin, "invite_create"), 1u);
        EXPECT_EQ(banned(h, h.g.admin), c.punished);
        const auto reports = invite_reports(h);
        if (c.score == 0) {
            EXPECT_TRUE(invite_exists(h, code));
            EXPECT_TRUE(logged(h, allowed_line(h, h.g.admin)));
            EXPECT_TRUE(reports.empty());
            continue;
        }
        // The same words must appear in the audit log reason, after a prefix, and in the report,
        // so they are built once.
        const std::string reason = fmt::format("malicious user creating invites (suspicion score: {})", c.score);
        EXPECT_FALSE(invite_exists(h, code));
        EXPECT_EQ(deletion_reason(h, code), "DovaRaze: " + reason);
        // Stops the test here when there is no report, since the lines below index the first one.
        ASSERT_EQ(reports.size(), 1u);
        const json& report = reports[0];
        EXPECT_EQ(report.value("title", ""), kMaliciousTitle);
        EXPECT_EQ(report.value("color", 0), static_cast<int>(host::Color::red().value));
        EXPECT_EQ(report.value("description", ""),
                  fmt::format("User <@{}> had their invite deleted due to suspicious behavior.", h.g.admin));
        EXPECT_EQ(field_names(report),
                  (std::vector<std::string>{"Invite Details", "Action Taken", "Other Malicious Activity"}));
        // Not const because looking up a missing field inserts an empty string, which then fails
        // as a plain mismatch.
        auto f = fields(report);
        EXPECT_EQ(f["Invite Details"], fmt::format("Channel: <#{}>\nCode: {}", h.g.text, code));
        EXPECT_EQ(f["Action Taken"], "Invite deleted due to " + reason + ".");
        EXPECT_EQ(f["Other Malicious Activity"], c.activity);
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Deleted suspicious invite {} from user {} in guild {}", code,
                                          h.g.admin, h.g.guild)));
    }
}

// No history is seeded, so the number of invites alone decides. Five invites four seconds apart
// fall well within the hour.
TEST(InviteMonitor, FifthInviteWithinTheHourIsDeletedAsMassCreationAndPunished) {
    Harness h;
    h.start();
    monitor(h);
    std::vector<std::string> codes;
    for (int i = 0; i < 5; ++i) {
        codes.push_back(make_invite(h, h.g.admin, h.g.text));
        // Finishing each run before the next invite makes the checks below speak for exactly i + 1
        // invites.
        finish_invite_runs(h);
        if (i < 4) {
            EXPECT_TRUE(invite_exists(h, codes.back())) << i;
            EXPECT_FALSE(banned(h, h.g.admin)) << i;
        }
    }
    EXPECT_EQ(counted(h, h.g.admin, "invite_create"), 5u);
    // Reaching the limit costs the creator the invite that reached it; the four made before stay,
    // even after the ban.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(invite_exists(h, codes[i]));
    EXPECT_FALSE(invite_exists(h, codes[4]));
    EXPECT_EQ(deletion_reason(h, codes[4]), "DovaRaze: mass invite creation threshold exceeded");
    EXPECT_TRUE(banned(h, h.g.admin));

    const auto reports = invite_reports(h);
    // Exactly one report: the mass creation report comes alone, without a malicious invite report
    // for the same code.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value("title", ""), kMassTitle);
    EXPECT_EQ(reports[0].value("color", 0), static_cast<int>(host::Color::orange().value));
    EXPECT_EQ(field_names(reports[0]), (std::vector<std::string>{"Invite Details", "Action Taken"}));
    EXPECT_EQ(fields(reports[0])["Action Taken"], "Invite deleted due to mass invite creation threshold exceeded.");
    EXPECT_TRUE(logged(h, fmt::format("DovaRaze: User {} exceeded invite creation threshold in guild {}", h.g.admin,
                                      h.g.guild)));
}

TEST(InviteMonitor, TwoInvitesInOneSecondAreEachChargedToTheirOwnCreator) {
    // Without a delay the member's entry is already the newest when the attacker's run reads the
    // log; with one, neither entry is readable at the first read; with a long one, the entries
    // are over ten seconds old when they can be read, yet written with their invites.
    for (double audit_delay : {0.0, 1.5, 10.5}) {
        SCOPED_TRACE(audit_delay);
        Harness h;
        h.start();
        monitor(h);
        h.discord.set_audit_delay(audit_delay);
        // Five is enough to delete the invite but not to ban the admin. Were the two entries mixed
        // up, the wrong invite would go or one creator would be charged twice.
        seed(h, h.g.admin, {{"channel_delete", {20}}, {"webhook_create", {20}}});  // score 5
        const std::string attackers = make_invite(h, h.g.admin, h.g.text);
        // Shorter than the monitor's one-second pause, so the second invite arrives while the
        // first one's run is still waiting.
        h.loop.run_for(400ms);
        const std::string members = make_invite(h, h.g.member, h.g.text);
        // The four seconds of finish_invite_runs would end before entries delayed by 10.5 seconds
        // can be read.
        h.loop.run_for(dovaraze::Attribution::kPatience + 3s);

        EXPECT_EQ(counted(h, h.g.admin, "invite_create"), 1u);
        EXPECT_EQ(counted(h, h.g.member, "invite_create"), 1u);
        EXPECT_FALSE(invite_exists(h, attackers));
        EXPECT_TRUE(invite_exists(h, members));
        EXPECT_TRUE(logged(h, allowed_line(h, h.g.member)));
        const auto reports = invite_reports(h);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(fields(reports[0])["Invite Details"], fmt::format("Channel: <#{}>\nCode: {}", h.g.text, attackers));
        EXPECT_EQ(reports[0].value("description", ""),
                  fmt::format("User <@{}> had their invite deleted due to suspicious behavior.", h.g.admin));
    }
}

// A score of eight calls for punishment, and the ban must follow whatever becomes of the deletion:
// refused with a 403, or pointless because the creator removed the invite first.
TEST(InviteMonitor, InviteThatCannotBeDeletedStillCostsTheCreatorTheirPlace) {
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "deletion refused" : "invite already gone");
        Harness h;
        h.start();
        monitor(h);
        seed(h, h.g.admin, {{"everyone_pings", {5, 6}}});  // score 8
        const std::string code = make_invite(h, h.g.admin, h.g.text);
        if (refused)
            h.discord.add_fault({.method = "DELETE", .path = "/invites/{invite_code}", .status = 403});
        else
            h.actor(h.g.admin).delete_invite(code);  // before the monitor gets to it
        finish_invite_runs(h);

        EXPECT_TRUE(banned(h, h.g.admin));
        EXPECT_EQ(invite_exists(h, code), refused);
        // Expected in both cases, so this line tells of the decision to delete, not of its
        // success.
        EXPECT_TRUE(logged(h, fmt::format("DovaRaze: Deleting invite from malicious user {} in guild {} - 2 @everyone pings",
                                          h.g.admin, h.g.guild)));
        // Neither outcome may be logged as a successful deletion, nor end up as a general error of
        // the monitor.
        EXPECT_FALSE(h.logs.extension().contains("Deleted suspicious invite"));
        EXPECT_FALSE(h.logs.extension().contains("Error in invite creation monitoring"));
        const auto reports = invite_reports(h);
        // An invite that is already gone needs nobody's attention, so no report is sent.
        if (!refused) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        EXPECT_TRUE(logged(h, "DovaRaze: Failed to delete invite - insufficient permissions"));
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].value("title", ""), kCannotDeleteTitle);
        EXPECT_EQ(reports[0].value("color", 0), static_cast<int>(host::Color::red().value));
        EXPECT_EQ(reports[0].value("description", ""),
                  fmt::format("User <@{}> is creating suspicious invites but bot cannot delete them!", h.g.admin));
        // Comparing the whole map also shows that no other field is present.
        EXPECT_EQ(fields(reports[0]), (std::map<std::string, std::string>{
                                          {"Critical Alert",
                                           "Bot lacks permissions to delete invites. Immediate action required!"}}));
    }
}

TEST(InviteMonitor, ExemptCreatorsUnreadableEntriesAndSwitchedOffGuildsChangeNothing) {
    enum class Setup { owner, whitelisted, entry_never_readable, protection_off, audit_log_denied };
    struct Case {
        const char* what;
        Setup setup;
    };
    for (const Case& c : {Case{"owner", Setup::owner}, Case{"whitelisted member", Setup::whitelisted},
                          Case{"entry not readable in time", Setup::entry_never_readable},
                          Case{"protection off", Setup::protection_off},
                          Case{"audit log denied", Setup::audit_log_denied}}) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.start();
        // A reference to the live settings: the switch below changes what the bot itself goes by,
        // after it has started.
        auto& config = monitor(h);
        Snowflake creator = h.g.admin;
        switch (c.setup) {
            case Setup::owner: creator = h.g.owner; break;
            case Setup::whitelisted: config.whitelist.push_back(h.g.admin); break;
            // Thirty seconds outlast the four that the test runs, so the entry naming the creator
            // stays out of reach throughout.
            case Setup::entry_never_readable: h.discord.set_audit_delay(30); break;
            case Setup::protection_off: config.enabled = false; break;
            case Setup::audit_log_denied: deny_audit_log(h); break;
        }
        // Evidence that would delete the invite and punish its creator.
        seed(h, creator, {{"everyone_pings", {5, 6}}});
        const std::string code = make_invite(h, creator, h.g.text);
        finish_invite_runs(h);

        EXPECT_TRUE(invite_exists(h, code));
        // The invite itself must not be counted either, so these invites bring nobody closer to
        // the limit.
        EXPECT_EQ(counted(h, creator, "invite_create"), 0u);
        EXPECT_TRUE(invite_reports(h).empty());
        EXPECT_FALSE(banned(h, creator));
        // Switched off, nothing is read; an entry that never shows and a log out of reach cost
        // reads (an exempt creator's entry may arrive by push, with no read at all).
        if (c.setup == Setup::protection_off) {
            EXPECT_EQ(audit_reads(h), 0u);
        } else if (c.setup == Setup::entry_never_readable || c.setup == Setup::audit_log_denied) {
            EXPECT_GT(audit_reads(h), 0u);
        }
        // Checks both directions: the warning appears when the log is denied and in no other case,
        // not even when an entry is merely late.
        EXPECT_EQ(logged(h, missing_permission_line(h)), c.setup == Setup::audit_log_denied);
    }
}
