// The panels as members meet them: commands typed in the guild's text channel, buttons pressed,
// forms submitted and replies typed, read back from the emulator and the configuration file.
#pragma once
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/views/views.hpp"
#include "host/cog.hpp"
#include "host/models.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace views_test {

using namespace testing_support;
using host::json;
using namespace std::chrono_literals;

inline const std::string kCheck = "<:check:1328304584464273449>";
inline const std::string kClose = "<:close:1328304559860482070>";
inline const std::string kWarn = "<:warningcircle:1394409293532364900>";
inline const std::string kClock = "<:wallclock:1394106763967725668>";
inline const std::string kFire = "<a:94843fireball:1415550664897069226>";
inline const std::string kRefusedOthers = kWarn + " Only the member who opened this panel can use it.";
inline const std::string kRefusedNonAdmin = kWarn + " You need the Administrator permission to use this panel.";

// What a host offers to open the setup panel: "!setup" in a guild.
class SetupHost : public host::Cog {
public:
    explicit SetupHost(dovaraze::Views& views) : host::Cog("SetupHost"), views_(views) {
        command("setup", &SetupHost::setup, "Open the DovaRaze setup panel");
    }
    host::Async<void> setup(host::ContextPtr ctx) {
        auto view = std::make_shared<dovaraze::DovaRazeSetupView>(views_, ctx);
        opened = view;
        co_await view->setup_message();
    }
    std::shared_ptr<dovaraze::DovaRazeSetupView> opened;

private:
    dovaraze::Views& views_;
};

class ViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        h.start();
        host_cog = std::make_shared<SetupHost>(h.cog().views());
        h.run(h.bot->add_cog(host_cog));
        // The panels obey only the owner and whitelisted administrators: the guild's administrator
        // is one the owner trusts (in memory; nothing is written).
        config().whitelist.push_back(h.g.admin);
    }

    dovaraze::DovaRazeConfig& config() { return h.cog().configs().get_guild_config(h.g.guild); }
    std::filesystem::path config_path() { return h.config_dir() / (std::to_string(h.g.guild) + "_config.json"); }
    json saved() { return json::parse(read_file(config_path())); }

    // `user` types `text` in the guild's text channel.
    void type(Snowflake user, const std::string& text) {
        h.actor(user).send_message(h.g.text, text);
        h.settle();
    }
    // The newest message in the text channel.
    json newest() { return h.discord.messages(h.g.text)[0]; }
    // Texts of the text channel's messages posted after `count` were there, oldest first.
    std::vector<std::string> texts_since(std::size_t count) {
        json all = h.discord.messages(h.g.text);
        std::vector<std::string> out;
        for (std::size_t i = all.size() - count; i-- > 0;) out.push_back(all[i].value("content", ""));
        return out;
    }
    std::size_t message_count() { return h.discord.messages(h.g.text).size(); }
    // `user` presses `label` on `message`; returns the interaction id.
    Snowflake press(Snowflake user, const json& message, const std::string& label) {
        json payload = h.actor(user).press(std::stoull(message["channel_id"].get<std::string>()), id_of(message), label);
        h.settle();
        return std::stoull(payload["id"].get<std::string>());
    }
    // The message again, as it now stands (a channel message or one shown only to `user`).
    json reread(const json& message, Snowflake user = 0) {
        for (const auto& m : h.discord.messages(h.g.text))
            if (m["id"] == message["id"]) return m;
        for (const auto& m : h.discord.ephemeral_messages(user))
            if (m["id"] == message["id"]) return m;
        return nullptr;
    }
    // Shown to `user` alone, newest first.
    json privately(Snowflake user) { return h.discord.ephemeral_messages(user); }
    std::string private_text(Snowflake user, std::size_t index = 0) {
        return privately(user)[index].value("content", "");
    }
    // Opens the setup panel as `user` and returns its message.
    json open_setup(Snowflake user = 0) {
        type(user ? user : h.g.admin, "!setup");
        return newest();
    }

    Harness h;
    std::shared_ptr<SetupHost> host_cog;
};

// Whether every button of the message is shown disabled.
inline bool all_disabled(const json& message) {
    bool any = false;
    for (const auto& row : message["components"])
        for (const auto& b : row["components"]) {
            any = true;
            if (!b.value("disabled", false)) return false;
        }
    return any;
}

inline host::Embed embed_of(const json& message) { return host::Embed::from_json(message["embeds"][0]); }

inline std::string field_value(const json& embed, const std::string& name) { return fields(embed)[name]; }

}  // namespace views_test
