// Recovering a nuked guild (50 channels and 20 roles deleted) with Discord's rate limits on, in
// virtual time. Beside the wall time of the run it reports the run's virtual time and its floor,
// what the per-route buckets impose ("floor_s": for each bucket the bot's requests fall into, the
// time its limit needs to let that many through, the first `limit` free, then `limit` per window,
// summed). Beside the floor, labelled, the pauses the recovery itself takes ("pauses_s": 1.5 s
// after each replayed message) and its requests at Discord's global rate ("global_floor_s").
//
// Then how soon a nuker's repair starts under a message raid: 50 member accounts post @everyone
// (200 messages a second) while the guild's Administrator deletes three channels, over the wire
// front, where the bot keeps the rate limits itself. For each case, with the raid and without,
// with only the global limit binding and with Discord's per-route limits: the third deletion to
// the nuker's ban ("ban_s") and the ban to the first deleted channel made again ("recreated_s";
// -1 when none was back within 300 s), in virtual seconds.
#include "bench/request_figures.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/raid_and_nuke.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using testing_support::Harness;
using testing_support::Snowflake;

constexpr int kCategories = 5;
constexpr int kTextChannels = 35;
constexpr int kVoiceChannels = 10;
constexpr int kRoles = 20;
constexpr int kChannelsWithMessages = 10;
constexpr double kReplayPause = 1.5;

struct Figures {
    double virtual_seconds = 0;
    double floor_seconds = 0;         // the per-route buckets
    double pauses_seconds = 0;        // the run's own fixed pauses
    double global_floor_seconds = 0;  // the requests at the global rate
    std::size_t requests = 0;
    std::size_t rate_limited = 0;
    // What the run made again, so that a run that stopped short cannot pass for a fast one.
    std::size_t channels_back = 0;
    std::size_t roles_back = 0;
};

Figures recover_once() {
    Harness h;
    h.discord.rate_limits() = emulator::RateLimits::discord_defaults();
    auto& d = h.discord;
    const Snowflake guild = h.g.guild;
    std::vector<Snowflake> roles, channels, categories;
    for (int i = 0; i < kRoles; ++i) roles.push_back(d.create_role(guild, emulator::RoleSpec(fmt::format("role-{}", i))));
    for (int i = 0; i < kCategories; ++i) {
        emulator::ChannelSpec spec(fmt::format("category-{}", i), emulator::guild_category);
        spec.overwrites = {emulator::Overwrite{roles[i], 0, emulator::perm::view_channel, 0}};
        categories.push_back(d.create_channel(guild, spec));
    }
    for (int i = 0; i < kTextChannels; ++i) {
        emulator::ChannelSpec spec(fmt::format("text-{}", i), emulator::guild_text, categories[i % kCategories]);
        spec.overwrites = {emulator::Overwrite{roles[i % kRoles], 0, emulator::perm::send_messages, 0}};
        channels.push_back(d.create_channel(guild, spec));
        if (i < kChannelsWithMessages) d.seed_message(channels.back(), h.g.member, fmt::format("last words in text-{}", i), 60);
    }
    for (int i = 0; i < kVoiceChannels; ++i)
        channels.push_back(
            d.create_channel(guild, emulator::ChannelSpec(fmt::format("voice-{}", i), emulator::guild_voice, categories[i % kCategories])));
    h.start();
    auto& cog = h.cog();
    // Protection stays off: the monitors do not punish the attacker on their own, so only the
    // recovery started below makes requests.
    h.run(cog.backup().create_backup(h.guild()));

    // The nuke, then the recovery the punishment would start.
    auto attacker = h.actor(h.g.admin);
    for (Snowflake id : channels) attacker.delete_channel(id);
    for (Snowflake id : categories) attacker.delete_channel(id);
    for (Snowflake id : roles) attacker.delete_role(guild, id);
    h.settle();
    const std::size_t first = d.journal().entries().size();
    const double start = h.loop.clock().monotonic();
    h.run(cog.recovery().recover_changes(h.guild(), h.guild()->get_member(h.g.admin)));
    Figures f;
    f.virtual_seconds = h.loop.clock().monotonic() - start;
    for (const auto& channel : d.channels(guild)) {
        const std::string name = channel.value("name", "");
        if (name.starts_with("text-") || name.starts_with("voice-") || name.starts_with("category-")) ++f.channels_back;
    }
    for (const auto& role : d.roles(guild))
        if (role.value("name", "").starts_with("role-")) ++f.roles_back;

    const emulator::RateLimits& limits = d.rate_limits();
    const auto bot = bench_support::bot_requests(d.journal().entries(), first, h.bot_user, limits);
    int replayed = 0;
    for (const emulator::JournalEntry* entry : bot.answered)
        if (entry->method == "POST" && entry->route == "/webhooks/{webhook_id}/{webhook_token}" && entry->query.empty())
            ++replayed;
    f.requests = bot.answered.size();
    f.rate_limited = bot.rate_limited;
    f.pauses_seconds = replayed * kReplayPause;
    f.floor_seconds = bot.route_wait_seconds;
    f.global_floor_seconds = static_cast<double>(f.requests) / limits.global_per_second;
    return f;
}

void BM_RecoverNukeUnderRateLimits(benchmark::State& state) {
    Figures last;
    for (auto _ : state) last = recover_once();
    state.counters["virtual_s"] = last.virtual_seconds;
    state.counters["floor_s"] = last.floor_seconds;
    state.counters["pauses_s"] = last.pauses_seconds;
    state.counters["global_floor_s"] = last.global_floor_seconds;
    state.SetLabel("floor_s: per-route buckets; pauses_s: own pauses; global_floor_s: requests at the global rate");
    state.counters["requests"] = static_cast<double>(last.requests);
    state.counters["answered_429"] = static_cast<double>(last.rate_limited);
    state.counters["channels_back"] = static_cast<double>(last.channels_back);
    state.counters["roles_back"] = static_cast<double>(last.roles_back);
}

BENCHMARK(BM_RecoverNukeUnderRateLimits)->Unit(benchmark::kMillisecond)->Iterations(3);

// Arguments: per-route limits (0: only the global limit binds), raiders (0: no raid).
void BM_RepairBesideRaid(benchmark::State& state) {
    testing_support::RaidAndNukeOptions options;
    options.route_limits = state.range(0) != 0;
    options.raiders = static_cast<int>(state.range(1));
    testing_support::RaidAndNuke last;
    for (auto _ : state) last = testing_support::raid_and_nuke(options);
    state.counters["ban_s"] = last.deletion_to_ban.value_or(-1);
    state.counters["recreated_s"] = last.ban_to_recreation.value_or(-1);
    state.counters["raid_messages"] = static_cast<double>(last.raid_messages);
    state.counters["raiders_banned"] = static_cast<double>(last.raiders_banned);
    state.counters["raider_recoveries"] = static_cast<double>(last.raider_recoveries);
    const std::string label = fmt::format("{}, {}", options.route_limits ? "per-route limits" : "global limit only",
                                          options.raiders ? "raid of 50" : "no raid");
    auto shown = [](const std::optional<double>& seconds) {
        return seconds ? fmt::format("{:.3f} s", *seconds) : std::string("none");
    };
    std::printf("%s: the ban %s after the third deletion, the first channel back %s after the ban\n", label.c_str(),
                shown(last.deletion_to_ban).c_str(), shown(last.ban_to_recreation).c_str());
    state.SetLabel(label);
}

BENCHMARK(BM_RepairBesideRaid)
    ->ArgNames({"routes", "raiders"})
    ->Args({0, 0})
    ->Args({0, 50})
    ->Args({1, 0})
    ->Args({1, 50})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
