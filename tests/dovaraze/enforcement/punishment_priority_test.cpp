// A raid as a distraction and a nuke behind it, as real nukes are run: the raid's clean-up (50
// raider bots to ban, each ban reported) queues on the guild's ban limit and the log channel's,
// and the nuker's ban, when the nuker reaches the threshold, still goes before anything the raid
// has queued. Over the wire, where the bot keeps Discord's rate limits itself, on virtual time.
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/config.hpp"
#include "emulator/rate_limits.hpp"
#include "tests/support/harness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kViewChannel = std::uint64_t{1} << 10;
constexpr std::uint64_t kSendMessages = std::uint64_t{1} << 11;

// When (on the loop's clock) the extension first logged a line starting with a given text.
class TimedLines : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit TimedLines(host::Clock& clock) : clock_(clock) {}
    std::optional<double> first(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [at, text] : lines_)
            if (text.rfind(prefix, 0) == 0) return at;
        return std::nullopt;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(clock_.monotonic(), std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    host::Clock& clock_;
    std::vector<std::pair<double, std::string>> lines_;
};

struct Outcome {
    double threshold_to_ban = -1;
    // Raider bans Discord carried out after the threshold and before the nuker's ban.
    std::size_t raider_bans_first = 0;
    // Raider bans still to go when the nuker was banned.
    std::size_t raider_bans_after = 0;
};

// 50 raider bots post pings in two channels (a raid, each to be banned and reported) and, 12 s
// into the raid, the guild's Administrator deletes three channels, the third reaching the threshold.
Outcome combined_attack(bool with_raid) {
    HarnessOptions options;
    options.rest_over_wire = true;
    Harness h(options);
    h.discord.rate_limits() = emulator::RateLimits::discord_defaults();
    const Snowflake second = h.discord.create_channel(h.g.guild, emulator::ChannelSpec("second"));
    std::vector<Snowflake> doomed, raiders;
    for (int i = 0; i < 3; ++i)
        doomed.push_back(h.discord.create_channel(h.g.guild, emulator::ChannelSpec("doomed-" + std::to_string(i))));
    for (int i = 0; i < 50; ++i) {
        raiders.push_back(h.discord.create_bot("raider-" + std::to_string(i)));
        h.discord.add_bot(h.g.guild, raiders.back(), kViewChannel | kSendMessages, 1);
    }
    h.start();
    protect(h, "ban").auto_recover = false;
    auto lines = std::make_shared<TimedLines>(h.loop.clock());
    h.logs.extension_logger()->sinks().push_back(lines);

    if (with_raid) {
        const std::string text = "free nitro <@" + std::to_string(h.g.member) + ">";
        for (Snowflake raider : raiders) {
            h.actor(raider).send_message(h.g.text, text);
            h.actor(raider).send_message(second, text);
        }
    }
    h.loop.run_for(12s);
    for (Snowflake channel : doomed) {
        h.actor(h.g.admin).delete_channel(channel);
        h.loop.run_for(500ms);
    }
    const std::string nuker_ban = "/guilds/" + std::to_string(h.g.guild) + "/bans/" + std::to_string(h.g.admin);
    h.loop.run_until([&] { return h.discord.journal().count("PUT", nuker_ban) > 0; }, 120s);
    h.loop.run_for(120s);  // the raid's clean-up drains

    Outcome out;
    const auto threshold = lines->first(
        fmt::format("DovaRaze: User {} in guild {} exceeded channel_delete threshold", h.g.admin, h.g.guild));
    const auto nuker = h.discord.journal().find("PUT", nuker_ban);
    EXPECT_TRUE(threshold);
    EXPECT_EQ(nuker.size(), 1u);
    if (!threshold || nuker.size() != 1) return out;
    out.threshold_to_ban = nuker[0]->time - *threshold;
    std::size_t raider_bans = 0;
    for (const auto* ban : h.discord.journal().find("PUT", "/guilds/{guild_id}/bans/{user_id}")) {
        if (ban == nuker[0] || ban->status != 204) continue;
        ++raider_bans;
        if (ban->time >= *threshold && ban->time < nuker[0]->time) ++out.raider_bans_first;
        if (ban->time > nuker[0]->time) ++out.raider_bans_after;
    }
    EXPECT_EQ(raider_bans, with_raid ? raiders.size() : 0u);
    return out;
}

TEST(PunishmentPriority, TheNukersBanGoesBeforeAnythingTheRaidHasQueued) {
    const Outcome alone = combined_attack(false);
    const Outcome raided = combined_attack(true);
    std::printf("threshold to ban: %.3f s without a raid, %.3f s under a raid of 50 (%zu raider bans still to go)\n",
                alone.threshold_to_ban, raided.threshold_to_ban, raided.raider_bans_after);
    ::testing::Test::RecordProperty("threshold_to_ban_alone_ms", static_cast<int>(alone.threshold_to_ban * 1000));
    ::testing::Test::RecordProperty("threshold_to_ban_raided_ms", static_cast<int>(raided.threshold_to_ban * 1000));

    EXPECT_GE(alone.threshold_to_ban, 0.0);
    EXPECT_LT(alone.threshold_to_ban, 0.1);
    // The raid has spent the guild's ban limit: the nuker's ban waits for its reset at most, and
    // goes first then; no raider is banned in between, and most raiders are still queued.
    EXPECT_GE(raided.threshold_to_ban, 0.0);
    EXPECT_LE(raided.threshold_to_ban, 5.0 + 0.05 + 1e-6);
    EXPECT_EQ(raided.raider_bans_first, 0u);
    EXPECT_GT(raided.raider_bans_after, 20u);
}

}  // namespace
