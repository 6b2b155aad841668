// Who may change the protection through its commands. The owner and whitelisted administrators are
// obeyed; any other administrator is refused with one answer that says who may, changes nothing,
// is reported in the log channel and is not counted; members without Administrator are refused as
// ever. Who is trusted, the whitelist, is the owner's alone: every other administrator, whitelisted
// or not, is refused and reported. What only reads stays open to every administrator, and the
// typed dialogs ask again at every reply and close after a total time.
#include "tests/dovaraze/commands/commands_support.hpp"

#include <filesystem>

namespace commands_test {
namespace {

const std::string kRefusal =
    std::string(kWarn) +
    "Only the server owner and whitelisted administrators can change DovaRaze settings. The server owner can trust "
    "an administrator by adding them to the whitelist.";
const std::string kTrustRefusal =
    std::string(kWarn) +
    "Only the server owner can add users to or remove them from the DovaRaze whitelist: trust is granted by the owner.";
const std::string kNotAdministrator = "You are missing Administrator permission(s) to run this command.";
const std::string kReportTitle = std::string(kWarn) + "Settings Change Refused";

class SettingsGateTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        intruder = h.discord.create_user("intruder");
        h.discord.add_member(h.g.guild, intruder, {h.g.admin_role});
        log_channel = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("dovaraze-log"));
        jail = h.discord.create_role(h.g.guild, emulator::RoleSpec("Jail"));
        h.settle();
        auto& cfg = config();
        cfg.enabled = true;
        cfg.log_channel_id = log_channel;
        cfg.quarantine_role_id = jail;
        cfg.whitelist = {h.bot_user, h.g.admin};
        auto [made, path] = h.run(h.cog().backup().create_backup(h.guild()));
        ASSERT_TRUE(made) << path;
    }

    // The refusals reported in the log channel so far, oldest first.
    std::vector<json> refusals() {
        std::vector<json> out;
        for (const json& embed : embeds(h.discord, log_channel))
            if (embed.value("title", "") == kReportTitle) out.push_back(embed);
        return out;
    }
    std::size_t reports() { return refusals().size(); }
    json last_report() {
        auto all = refusals();
        return all.empty() ? json::object() : all.back();
    }
    // Whether anything the user did was counted against a threshold.
    bool counted(Snowflake user) {
        const auto* guild = h.cog().enforcement().recent_actions().get(h.g.guild);
        const auto* history = guild ? guild->get(user) : nullptr;
        if (!history) return false;
        for (const auto& [action, limit] : config().thresholds) {
            const auto* stamps = dovaraze::find_timestamps(*history, action);
            if (stamps && !stamps->empty()) return true;
        }
        return false;
    }
    std::string settings() { return config().to_dict().dump(); }

    Snowflake intruder = 0, log_channel = 0, jail = 0;
};

TEST_F(SettingsGateTest, EveryCommandThatChangesSettingsObeysOnlyTheOwnerAndWhitelistedAdministrators) {
    struct Gated {
        std::string command;    // as the report names it
        std::string arguments;  // typed after it
        // What ends the dialog the command opens for whoever it obeys; empty when it opens none.
        std::string closer;
        bool trust = false;  // changes who is trusted: the owner's alone
    };
    const Gated gated[] = {
        {"dovaraze enable", "", ""},
        {"dovaraze disable", "", "cancel"},
        {"dovaraze log", "", ""},
        {"dovaraze log", channel_mention(log_channel), ""},
        {"dovaraze punishment", "", ""},
        {"dovaraze punishment", "ban", ""},
        {"dovaraze whitelist add", mention(h.g.member), "", true},
        {"dovaraze whitelist remove", "900000000000000001", "", true},
        {"dovaraze whitelist remove", mention(h.g.member), "", true},
        {"dovaraze quarantine", "", ""},
        {"dovaraze quarantine", role_mention(jail), "no"},
        {"dovaraze unquarantine", mention(h.g.member), ""},
        {"dovaraze thresholds", "", "cancel"},
        {"dovaraze recover", "", "cancel"},
        {"dovaraze backup toggle", "", ""},
        {"dovaraze backup create", "", ""},
        {"dovaraze backup interval", "", ""},
        {"dovaraze backup interval", "6", ""},
        {"dovaraze backup restore", "", "cancel"},
    };
    enum class Verdict { obeyed, reported, refused };
    struct Author {
        Snowflake id;
        Verdict settings;  // for what changes settings
        Verdict trust;     // for what changes who is trusted
    };
    const Author authors[] = {
        {intruder, Verdict::reported, Verdict::reported},
        {h.g.member, Verdict::refused, Verdict::refused},
        {h.g.admin, Verdict::obeyed, Verdict::reported},
        {h.g.owner, Verdict::obeyed, Verdict::obeyed},
    };
    for (const Author& author : authors) {
        for (const Gated& command : gated) {
            SCOPED_TRACE(std::to_string(author.id) + " " + command.command + " " + command.arguments);
            const Verdict verdict = command.trust ? author.trust : author.settings;
            // Refusals of one member are reported at most once a minute: each refusal here comes a
            // minute after the one before.
            if (verdict == Verdict::reported) h.loop.run_for(61s);
            const std::string before = settings();
            const json file_before = config_file();
            const std::size_t reported = reports();
            type(author.id, "!" + command.command + (command.arguments.empty() ? "" : " " + command.arguments));
            if (verdict == Verdict::obeyed) {
                const auto answers = replies();
                ASSERT_FALSE(answers.empty());
                EXPECT_NE(answers[0].value("content", ""), kRefusal);
                EXPECT_NE(answers[0].value("content", ""), kTrustRefusal);
                EXPECT_NE(answers[0].value("content", ""), kNotAdministrator);
                EXPECT_EQ(reports(), reported);
                if (!command.closer.empty()) type(author.id, command.closer);
                h.loop.run_for(10s);  // what the command started (a backup is paced) ends
                continue;
            }
            EXPECT_EQ(reply_text(),
                      verdict == Verdict::refused ? kNotAdministrator : command.trust ? kTrustRefusal : kRefusal);
            // A word that would confirm a dialog had one opened answers nothing either.
            if (!command.closer.empty()) {
                type(author.id, "confirm");
                EXPECT_TRUE(replies().empty());
            }
            EXPECT_EQ(settings(), before);
            EXPECT_EQ(config_file(), file_before);
            if (verdict == Verdict::refused) {
                EXPECT_EQ(reports(), reported);
                continue;
            }
            ASSERT_EQ(reports(), reported + 1);
            const json report = last_report();
            const std::string name = author.id == intruder ? "intruder" : "admin";
            EXPECT_EQ(report["title"], kReportTitle);
            EXPECT_EQ(report["color"], 0xE67E22);
            EXPECT_EQ(report["author"]["name"], name + " (" + std::to_string(author.id) + ")");
            EXPECT_EQ(report["description"],
                      command.trust ? mention(author.id) +
                                          " tried to change who DovaRaze trusts but is not the server owner: trust is "
                                          "granted by the owner alone. An administrator trying to trust someone else "
                                          "can be planting a back door."
                                    : mention(author.id) +
                                          " tried to change DovaRaze settings but is neither the server owner nor "
                                          "whitelisted. An administrator trying to weaken the protection can be the "
                                          "start of an attack.");
            EXPECT_EQ(field_list(report),
                      (std::vector<Field>{{"User", mention(author.id) + " (" + std::to_string(author.id) + ")", true},
                                          {"Attempted", "`!" + command.command + "`", true},
                                          {"Channel", channel_mention(h.g.text), true}}))
                << report.dump();
        }
    }
    // The owner's whitelist alone, as they left it: the administrators' attempts changed nothing.
    EXPECT_EQ(config().whitelist, (std::vector<Snowflake>{h.bot_user, h.g.admin}));
    // Nothing the intruder tried was counted as an action, nor did the protection act against
    // anyone.
    EXPECT_FALSE(counted(intruder));
    EXPECT_TRUE(h.discord.journal().find("PUT", "/guilds/{guild_id}/bans/{user_id}").empty());
    EXPECT_FALSE(h.discord.member(h.g.guild, intruder).is_null());
}

// An administrator who keeps trying gets an answer every time, but the log channel one report a
// minute: the attempts in between are counted into the next report.
TEST_F(SettingsGateTest, TwentyRefusalsInAMinuteMakeOneReport) {
    for (int i = 0; i < 20; ++i) {
        type(intruder, i % 2 ? "!dovaraze disable" : "!dovaraze punishment ban");
        EXPECT_EQ(reply_text(), kRefusal) << i;
        h.loop.run_for(2s);
    }
    ASSERT_EQ(reports(), 1u);
    EXPECT_EQ(fields(last_report()).count("Earlier Attempts"), 0u);
    // Another member's refusal is theirs to report.
    const Snowflake second = h.discord.create_user("second-intruder");
    h.discord.add_member(h.g.guild, second, {h.g.admin_role});
    h.settle();
    type(second, "!dovaraze disable");
    EXPECT_EQ(reports(), 2u);

    h.loop.run_for(25s);  // past the minute since the first report
    type(intruder, "!dovaraze disable");
    EXPECT_EQ(reply_text(), kRefusal);
    ASSERT_EQ(reports(), 3u);
    const json report = last_report();
    EXPECT_EQ(report["author"]["name"], "intruder (" + std::to_string(intruder) + ")");
    EXPECT_EQ(fields(report)["Earlier Attempts"], "19 more refused since the last report about them");
    EXPECT_EQ(fields(report)["Attempted"], "`!dovaraze disable`");
    EXPECT_FALSE(counted(intruder));
}

TEST_F(SettingsGateTest, WhatOnlyReadsStaysOpenToEveryAdministrator) {
    const std::string reads[] = {
        "dovaraze",          "dovaraze help",   "dovaraze status",           "dovaraze whitelist",
        "dovaraze whitelist list", "dovaraze backup", "dovaraze config", "dovaraze config monitors",
        "dovaraze config recovery",
    };
    const std::string before = settings();
    for (const auto& command : reads) {
        type(intruder, "!" + command);
        const auto answers = replies();
        ASSERT_EQ(answers.size(), 1u) << command;
        EXPECT_FALSE(answers[0]["embeds"].empty()) << command << " -> " << answers[0].dump();
    }
    EXPECT_EQ(reports(), 0u);
    EXPECT_EQ(settings(), before);
    // The help says who may change the settings.
    type(intruder, "!dovaraze help");
    EXPECT_NE(fields(reply_embed())["🔹 Who Can Change Settings"].find("`!dovaraze whitelist add @user`"),
              std::string::npos);
}

TEST_F(SettingsGateTest, AWhitelistedMemberWhoLostAdministratorIsRefused) {
    h.actor(h.g.owner).remove_role(h.g.guild, h.g.admin, h.g.admin_role);
    h.settle();
    const std::string before = settings();
    for (const char* command : {"!dovaraze disable", "!dovaraze whitelist add <@1>", "!dovaraze thresholds"}) {
        type(h.g.admin, command);
        EXPECT_EQ(reply_text(), kNotAdministrator) << command;
    }
    type(h.g.admin, "confirm");
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(settings(), before);
    EXPECT_TRUE(config().enabled);
}

TEST_F(SettingsGateTest, EachReplyToADialogIsCheckedAgain) {
    // Taken off the whitelist while the threshold dialog waits: the next reply is refused and
    // reported, and the dialog is over.
    type(h.g.admin, "!dovaraze thresholds");
    type(h.g.admin, "ban 9");
    EXPECT_EQ(config().thresholds.at("ban"), 9);
    type(h.g.owner, "!dovaraze whitelist remove " + mention(h.g.admin));
    type(h.g.admin, "ban 1");
    EXPECT_EQ(reply_text(), kRefusal);
    EXPECT_EQ(config().thresholds.at("ban"), 9);
    ASSERT_EQ(reports(), 1u);
    EXPECT_EQ(fields(last_report())["Attempted"], "a reply to `!dovaraze thresholds`");
    type(h.g.admin, "ban 2");
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(config().thresholds.at("ban"), 9);

    // Demoted while the disable confirmation waits: "confirm" is refused and protection stays on.
    config().whitelist.push_back(h.g.admin);
    type(h.g.admin, "!dovaraze disable");
    h.actor(h.g.owner).remove_role(h.g.guild, h.g.admin, h.g.admin_role);
    h.settle();
    type(h.g.admin, "confirm");
    EXPECT_EQ(reply_text(), kRefusal);
    EXPECT_TRUE(config().enabled);
    EXPECT_EQ(reports(), 1u) << "one who lost Administrator is refused as any member without it";

    // The same for the restore confirmation (a minute on, so that its refusal is reported at once).
    h.loop.run_for(host::Duration(dovaraze::SettingsGate::kReportInterval));
    h.actor(h.g.owner).add_role(h.g.guild, h.g.admin, h.g.admin_role);
    h.settle();
    type(h.g.admin, "!dovaraze backup restore");
    config().whitelist.pop_back();
    const std::size_t channels = h.discord.channels(h.g.guild).size();
    type(h.g.admin, "confirm");
    EXPECT_EQ(reply_text(), kRefusal);
    h.loop.run_for(60s);
    EXPECT_EQ(h.discord.channels(h.g.guild).size(), channels);
    EXPECT_TRUE(h.discord.journal().find("POST", "/guilds/{guild_id}/channels").empty());
    EXPECT_EQ(fields(last_report())["Attempted"], "a reply to `!dovaraze backup restore`");
}

TEST_F(SettingsGateTest, TheThresholdDialogClosesTenMinutesAfterItOpensHoweverBusy) {
    type(h.g.admin, "!dovaraze thresholds");
    // A reply every 100 seconds keeps each wait short of its two minutes.
    for (int i = 1; i <= 5; ++i) {
        h.loop.run_for(100s);
        type(h.g.admin, "kick " + std::to_string(i));
        EXPECT_EQ(config().thresholds.at("kick"), i);
    }
    h.loop.run_for(101s);  // 600 s since it opened: closed however busy it was
    auto answers = replies();  // the last change's confirmation, then the close
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1]["content"], std::string(kClock) + "Threshold configuration timed out.");
    type(h.g.admin, "kick 9");
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(config().thresholds.at("kick"), 5);
}

}  // namespace
}  // namespace commands_test
