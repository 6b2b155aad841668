// Who may change the protection through its panels: every button of the monitor, recovery and
// setup panels obeys its opener only when that opener is the owner or a whitelisted
// administrator, and the whitelist control only the owner. Any other administrator may open and
// read them, and each press is refused privately, changes nothing and is reported in the log
// channel.
#include "tests/dovaraze/views/views_fixture.hpp"

#include <filesystem>

namespace views_test {
namespace {

const std::string kRefusal =
    kWarn +
    " Only the server owner and whitelisted administrators can change DovaRaze settings. The server owner can trust "
    "an administrator by adding them to the whitelist.";
const std::string kTrustRefusal =
    kWarn +
    " Only the server owner can add users to or remove them from the DovaRaze whitelist: trust is granted by the owner.";
const std::string kReportTitle = kWarn + " Settings Change Refused";

class PanelGateTest : public ViewsTest {
protected:
    void SetUp() override {
        ViewsTest::SetUp();
        intruder = h.discord.create_user("intruder");
        h.discord.add_member(h.g.guild, intruder, {h.g.admin_role});
        log_channel = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("dovaraze-log"));
        h.settle();
        config().enabled = true;
        config().log_channel_id = log_channel;
    }

    // What the interaction was answered with, as text; empty when it was answered without words.
    std::string answer(Snowflake user, Snowflake interaction) {
        const auto* record = h.discord.interaction(interaction);
        if (!record || !record->original_id) return "";
        for (const json& m : privately(user))
            if (id_of(m) == *record->original_id) return m.value("content", "");
        return "";
    }
    std::vector<json> reports() {
        std::vector<json> out;
        for (const json& embed : embeds(h.discord, log_channel))
            if (embed.value("title", "") == kReportTitle) out.push_back(embed);
        return out;
    }
    std::string settings() { return config().to_dict().dump(); }

    Snowflake intruder = 0, log_channel = 0;
};

TEST_F(PanelGateTest, EveryButtonObeysOnlyAnOpenerTheProtectionTrusts) {
    struct Panel {
        std::string opened_by;  // typed to open it
        std::string name;       // as reports name it
        std::vector<std::string> buttons;
    };
    const Panel panels[] = {
        {"!dovaraze config monitors",
         "the monitor panel",
         {"Toggle Bot Monitoring", "Toggle Webhook Monitoring", "Toggle Integration Monitoring",
          "Toggle Mention Monitoring", "Save & Close"}},
        {"!dovaraze config recovery", "the recovery panel", {"Toggle Auto-Recovery", "Save & Close"}},
        {"!setup",
         "the setup panel",
         {"Toggle Status", "Set Punishment", "Set Log Channel", "Configure Monitors", "Manage Whitelist",
          "Create Backup", "Toggle Backups", "Save & Close"}},
    };
    // What ends the typed dialog a button opens for whom it obeys.
    const std::map<std::string, std::string> closers{{"Set Log Channel", "nowhere"}, {"Manage Whitelist", "done"}};
    // The control that changes who is trusted: the owner's alone.
    const std::string trust_control = "Manage Whitelist";
    enum class Verdict { obeyed, reported, refused };
    struct Author {
        Snowflake id;
        Verdict settings;  // for the controls that change settings
        Verdict trust;     // for the whitelist control
    };
    const Author authors[] = {
        {intruder, Verdict::reported, Verdict::reported},
        {h.g.member, Verdict::refused, Verdict::refused},
        {h.g.admin, Verdict::obeyed, Verdict::reported},
        {h.g.owner, Verdict::obeyed, Verdict::obeyed},
    };
    for (const Author& author : authors) {
        for (const Panel& panel : panels) {
            SCOPED_TRACE(std::to_string(author.id) + " " + panel.opened_by);
            const std::size_t before_open = message_count();
            type(author.id, panel.opened_by);
            json shown = newest();
            if (author.settings == Verdict::refused && panel.opened_by != "!setup") {
                // The administrator check answers before any panel opens, as ever.
                EXPECT_TRUE(shown["components"].empty());
                continue;
            }
            ASSERT_EQ(message_count(), before_open + 2);  // the command, then the panel
            ASSERT_FALSE(shown["components"].empty()) << "the panel opens for reading";
            for (const std::string& button : panel.buttons) {
                SCOPED_TRACE(button);
                const bool trust = button == trust_control;
                const Verdict verdict = trust ? author.trust : author.settings;
                if (verdict == Verdict::reported) {
                    // Refusals of one member are reported at most once a minute: each refused
                    // press comes a minute after the one before, on the panel opened anew.
                    h.loop.run_for(61s);
                    type(author.id, panel.opened_by);
                    shown = newest();
                    ASSERT_FALSE(shown["components"].empty());
                }
                const std::string before = settings();
                const bool file_before = std::filesystem::exists(config_path());
                const std::size_t reported = reports().size();
                const Snowflake pressed = press(author.id, shown, button);
                const std::string answered = answer(author.id, pressed);
                if (verdict == Verdict::obeyed) {
                    EXPECT_NE(answered, kRefusal);
                    EXPECT_NE(answered, kTrustRefusal);
                    EXPECT_NE(answered, kRefusedNonAdmin);
                    EXPECT_EQ(reports().size(), reported);
                    if (auto closer = closers.find(button); closer != closers.end()) type(author.id, closer->second);
                    h.loop.run_for(10s);  // a backup is paced
                    continue;
                }
                EXPECT_EQ(answered, verdict == Verdict::refused ? kRefusedNonAdmin : trust ? kTrustRefusal : kRefusal);
                EXPECT_EQ(settings(), before);
                EXPECT_EQ(std::filesystem::exists(config_path()), file_before);
                if (verdict == Verdict::refused) {
                    EXPECT_EQ(reports().size(), reported);
                    continue;
                }
                if (trust) {  // no dialog opened to take an addition
                    type(author.id, "add " + user_mention(intruder));
                    EXPECT_EQ(settings(), before);
                }
                const auto all = reports();
                ASSERT_EQ(all.size(), reported + 1);
                EXPECT_EQ(fields(all.back())["User"], user_mention(author.id) + " (" + std::to_string(author.id) + ")");
                EXPECT_EQ(fields(all.back())["Attempted"], "the \"" + button + "\" button of " + panel.name);
                EXPECT_EQ(fields(all.back())["Channel"], "<#" + std::to_string(h.g.text) + ">");
            }
        }
    }
    // No press was counted as an action: nobody was punished.
    EXPECT_TRUE(h.discord.journal().find("PUT", "/guilds/{guild_id}/bans/{user_id}").empty());
    EXPECT_FALSE(h.discord.member(h.g.guild, intruder).is_null());
}

TEST_F(PanelGateTest, AnOpenerTakenOffTheWhitelistIsRefusedAtTheNextPressReplyOrForm) {
    json panel = open_setup(h.g.admin);
    const Snowflake form = press(h.g.admin, panel, "Set Punishment");
    const std::string field = h.discord.interaction(form)->modal["components"][0]["components"][0]["custom_id"];
    press(h.g.admin, panel, "Toggle Backups");
    ASSERT_FALSE(config().backups_enabled);
    press(h.g.admin, panel, "Set Log Channel");

    // The owner withdraws their trust.
    config().whitelist = {h.g.member};
    type(h.g.admin, channel_mention(h.g.text));
    EXPECT_EQ(newest()["content"], kRefusal);
    // A minute between the attempts, so that each is reported at once.
    const auto interval = host::Duration(dovaraze::SettingsGate::kReportInterval);
    h.loop.run_for(interval);
    h.actor(h.g.admin).submit_modal(form, {{field, "quarantine"}});
    h.settle();
    EXPECT_EQ(private_text(h.g.admin), kRefusal);
    h.loop.run_for(interval);
    const Snowflake toggled = press(h.g.admin, panel, "Toggle Status");
    EXPECT_EQ(answer(h.g.admin, toggled), kRefusal);

    EXPECT_EQ(config().log_channel_id, log_channel);
    EXPECT_EQ(config().punishment, "kick");
    EXPECT_TRUE(config().enabled);
    std::vector<std::string> attempted;
    for (const json& report : reports()) attempted.push_back(fields(report)["Attempted"]);
    EXPECT_EQ(attempted, (std::vector<std::string>{"a reply to the log channel dialog of the setup panel",
                                                   "the \"Select Punishment Type\" form of the setup panel",
                                                   "the \"Toggle Status\" button of the setup panel"}));
}

// The whitelist dialog takes each reply only while its author owns the server: one who has handed
// the server over is refused and reported, though they keep Administrator.
TEST_F(PanelGateTest, TheWhitelistDialogObeysItsAuthorOnlyWhileTheyOwnTheServer) {
    h.actor(h.g.owner).add_role(h.g.guild, h.g.owner, h.g.admin_role);
    h.settle();
    json panel = open_setup(h.g.owner);
    press(h.g.owner, panel, "Manage Whitelist");
    type(h.g.owner, "add " + user_mention(h.g.member));
    ASSERT_EQ(config().whitelist, (std::vector<Snowflake>{h.g.admin, h.g.member}));

    h.actor(h.g.owner).edit_guild(h.g.guild, {{"owner_id", std::to_string(h.g.admin)}});
    h.settle();
    type(h.g.owner, "add " + user_mention(intruder));
    EXPECT_EQ(newest()["content"], kTrustRefusal);
    type(h.g.owner, "remove " + user_mention(h.g.admin));
    EXPECT_EQ(config().whitelist, (std::vector<Snowflake>{h.g.admin, h.g.member}));
    const auto all = reports();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(fields(all[0])["User"], user_mention(h.g.owner) + " (" + std::to_string(h.g.owner) + ")");
    EXPECT_EQ(fields(all[0])["Attempted"], "a reply to the whitelist dialog of the setup panel");
}

}  // namespace
}  // namespace views_test
