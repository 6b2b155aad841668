// The command tests' fixture: members type commands into the emulated guild, and the tests read
// back what the bot answered, what the guild holds and what the files say.
#pragma once
#include "dovaraze/cog/dovaraze.hpp"
#include "tests/support/harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace commands_test {

using namespace testing_support;
using namespace std::chrono_literals;
using host::json;

inline constexpr const char* kFire = "<a:94843fireball:1415550664897069226> ";
inline constexpr const char* kWarn = "<:warningcircle:1394409293532364900> ";
inline constexpr const char* kDocs = "<:googledocs:1333804398291325050> ";
inline constexpr const char* kCheck = "<:check:1328304584464273449> ";
inline constexpr const char* kClose = "<:close:1328304559860482070> ";
inline constexpr const char* kClock = "<:wallclock:1394106763967725668> ";
// What a confirmation adds when its change could not be written.
inline constexpr const char* kNotSaved =
    "The change is active but could not be saved to disk: it will be lost when the bot restarts unless a later change "
    "is saved.";

// Blue, gold and red as the embeds carry them.
inline constexpr int kBlue = 0x3498DB;
inline constexpr int kGold = 0xF1C40F;
inline constexpr int kRed = 0xE74C3C;

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override { h.start(); }

    dovaraze::DovaRazeConfig& config() { return h.cog().configs().get_guild_config(h.g.guild); }
    // The guild's configuration file as it is on disk (null when there is none).
    json config_file() {
        const std::string text = read_file(h.config_dir() / (std::to_string(h.g.guild) + "_config.json"));
        return text.empty() ? json(nullptr) : json::parse(text);
    }
    json quarantine_file() {
        const std::string text = read_file(h.config_dir() / "quarantined_users.json");
        return text.empty() ? json(nullptr) : json::parse(text);
    }

    // `author` types `text` in `channel` (the guild's text channel by default); the bot's answers
    // are read from there by replies(). Runs the loop until nothing is ready; time stands still.
    void type(Snowflake author, const std::string& text, Snowflake channel = 0) {
        channel = channel ? channel : h.g.text;
        mark_ = std::max(mark_, newest_id(channel));
        h.actor(author).send_message(channel, text);
        h.settle();
    }
    void admin_types(const std::string& text, Snowflake channel = 0) { type(h.g.admin, text, channel); }

    // The bot's messages in the channel since the last type(), oldest first.
    std::vector<json> replies(Snowflake channel = 0) {
        channel = channel ? channel : h.g.text;
        std::vector<json> out;
        json messages = h.discord.messages(channel);
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (id_of(*it) > mark_ && id_of((*it)["author"]) == h.bot_user) out.push_back(*it);
        return out;
    }
    // The single answer's text; fails the test unless exactly one text answer came.
    std::string reply_text(Snowflake channel = 0) {
        auto all = replies(channel);
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? std::string() : all.back().value("content", "");
    }
    // The single answer's embed.
    json reply_embed(Snowflake channel = 0) {
        auto all = replies(channel);
        EXPECT_EQ(all.size(), 1u);
        if (all.empty() || all.back()["embeds"].empty()) return json::object();
        return all.back()["embeds"][0];
    }

    Harness h;

private:
    Snowflake newest_id(Snowflake channel) {
        json messages = h.discord.messages(channel);
        return messages.empty() ? 0 : id_of(messages[0]);
    }
    Snowflake mark_ = 0;
};

// Commands that change settings obey only the owner and whitelisted administrators: here the
// guild's administrator is one the owner trusts, whitelisted in memory (nothing is written).
class TrustedCommandTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        config().whitelist.push_back(h.g.admin);
    }
};

// An embed's fields as (name, value, inline), in order.
struct Field {
    std::string name;
    std::string value;
    bool inline_ = false;
    friend bool operator==(const Field&, const Field&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Field& f) {
        return os << "{" << f.name << " | " << f.value << " | " << f.inline_ << "}";
    }
};
inline std::vector<Field> field_list(const json& embed) {
    std::vector<Field> out;
    for (const auto& f : embed.value("fields", json::array()))
        out.push_back({f.value("name", ""), f.value("value", ""), f.value("inline", false)});
    return out;
}

inline std::string mention(Snowflake user) { return "<@" + std::to_string(user) + ">"; }
inline std::string role_mention(Snowflake role) { return "<@&" + std::to_string(role) + ">"; }
inline std::string channel_mention(Snowflake channel) { return "<#" + std::to_string(channel) + ">"; }

}  // namespace commands_test
