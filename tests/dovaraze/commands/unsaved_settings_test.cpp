// Every command that changes a setting, typed while the configuration file cannot be written: the
// change takes effect, and its confirmation says it is not on disk instead of passing for saved.
#include "tests/dovaraze/commands/commands_support.hpp"

#include <filesystem>
#include <functional>

namespace commands_test {
namespace {

class UnsavedSettingsTest : public TrustedCommandTest {
protected:
    std::filesystem::path config_path() { return h.config_dir() / (std::to_string(h.g.guild) + "_config.json"); }
    // A folder where the configuration file should be: every save fails.
    void break_saving() {
        std::filesystem::remove(config_path());
        std::filesystem::create_directories(config_path() / "x");
    }
    void mend_saving() { std::filesystem::remove_all(config_path()); }
    // Types a line and lets what it starts finish (the first backup is paced).
    void typed_and_done(const std::string& line, Snowflake author = 0) {
        type(author ? author : h.g.admin, line);
        h.loop.run_for(10s);
    }
    // The answer embed titled `title` among the replies since the last typed line.
    json answer_titled(const std::string& title) {
        for (const json& reply : replies())
            for (const json& embed : reply.value("embeds", json::array()))
                if (embed.value("title", "") == title) return embed;
        ADD_FAILURE() << "no answer titled " << title;
        return json::object();
    }
};

TEST_F(UnsavedSettingsTest, EachChangeWorksAndItsConfirmationSaysItIsNotSaved) {
    const Snowflake jail = h.discord.create_role(h.g.guild, emulator::RoleSpec("Jail", 0, 2));
    h.settle();
    struct Case {
        std::vector<std::string> before;  // typed while saving still works
        std::vector<std::string> typed;   // typed with saving broken; the last one is answered
        std::string title;
        std::function<bool(const dovaraze::DovaRazeConfig&)> changed;
        Snowflake author = 0;  // who types; the administrator when none
    };
    const std::vector<Case> cases = {
        {{}, {"!dovaraze enable"}, "DovaRaze Protection Enabled", [](const auto& c) { return c.enabled; }},
        {{"!dovaraze enable"}, {"!dovaraze disable", "confirm"}, "DovaRaze Protection Disabled",
         [](const auto& c) { return !c.enabled; }},
        {{}, {"!dovaraze log " + channel_mention(h.g.text)}, "DovaRaze Log Channel Set",
         [this](const auto& c) { return c.log_channel_id == h.g.text; }},
        {{}, {"!dovaraze punishment ban"}, "DovaRaze Punishment Updated",
         [](const auto& c) { return c.punishment == "ban"; }},
        {{}, {"!dovaraze quarantine Jail"}, "Quarantine Role Set",
         [jail](const auto& c) { return c.quarantine_role_id == jail; }},
        // Who is trusted is the owner's to change.
        {{}, {"!dovaraze whitelist add " + mention(h.g.member)}, "DovaRaze Whitelist Updated",
         [this](const auto& c) { return std::ranges::find(c.whitelist, h.g.member) != c.whitelist.end(); }, h.g.owner},
        {{"!dovaraze whitelist add " + mention(h.g.member)}, {"!dovaraze whitelist remove " + mention(h.g.member)},
         "DovaRaze Whitelist Updated",
         [this](const auto& c) { return std::ranges::find(c.whitelist, h.g.member) == c.whitelist.end(); }, h.g.owner},
    };
    for (const auto& c : cases) {
        mend_saving();
        for (const auto& line : c.before) typed_and_done(line, c.author);
        break_saving();
        for (const auto& line : c.typed) typed_and_done(line, c.author);
        const json answer = answer_titled(std::string(kFire) + c.title);
        ASSERT_FALSE(field_list(answer).empty()) << c.typed.front();
        EXPECT_EQ(field_list(answer).back(), (Field{std::string(kWarn) + "Not Saved", kNotSaved, false}))
            << c.typed.front();
        EXPECT_TRUE(c.changed(config())) << c.typed.front();
        if (c.title == "Quarantine Role Set") typed_and_done("no");
    }
    EXPECT_TRUE(h.logs.extension().contains("Error saving DovaRaze config for guild " + std::to_string(h.g.guild) + ": "));
}

}  // namespace
}  // namespace commands_test
