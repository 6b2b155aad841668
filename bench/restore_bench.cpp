// Restoring a guild of 500 channels, 250 roles and 50 emojis from its backup into a guild that lost
// all of them, with Discord's rate limits on, in virtual time. Beside the wall time of the run it
// reports the run's virtual time and its floor, what the per-route buckets impose ("floor_s": for
// each bucket, the time its limit needs to let that many requests through, summed), since one
// request at a time through a 5-per-5-seconds bucket is what bounds the channel and role phases.
// Beside the floor, labelled, the fixed pauses the restoration takes ("pauses_s") and its
// requests at Discord's global rate ("global_floor_s").
#include "bench/request_figures.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "tests/support/harness.hpp"

#include <benchmark/benchmark.h>

#include <vector>

using namespace std::chrono_literals;

namespace {

using testing_support::Harness;
using testing_support::Snowflake;

constexpr int kCategories = 25;
constexpr int kVoicePerCategory = 4;
constexpr int kTextPerCategory = 15;  // 25 categories + 375 text + 100 voice = 500 channels
constexpr int kEmojis = 50;
constexpr int kRolesInGuild = 250;  // Discord's maximum, @everyone and the standard guild's included

struct Figures {
    double virtual_seconds = 0;
    double floor_seconds = 0;         // the per-route buckets
    double pauses_seconds = 0;        // the run's own fixed pauses
    double global_floor_seconds = 0;  // the requests at the global rate
    std::size_t requests = 0;
    std::size_t rate_limited = 0;
    int roles_back = 0;
    int channels_back = 0;
    int emojis_back = 0;
};

Figures restore_once() {
    Harness h;
    auto& d = h.discord;
    const Snowflake guild = h.g.guild;
    // Discord holds at most 500 channels: the standard guild's own go, so the backup holds exactly
    // the 500 built here.
    auto owner = h.actor(h.g.owner);
    for (Snowflake id : {h.g.text, h.g.voice, h.g.announcement, h.g.stage, h.g.forum, h.g.category})
        owner.delete_channel(id);
    std::vector<Snowflake> roles, channels, emojis;
    const int existing_roles = static_cast<int>(d.roles(guild).size());
    for (int i = existing_roles; i < kRolesInGuild; ++i)
        roles.push_back(d.create_role(guild, emulator::RoleSpec(fmt::format("role-{}", i))));
    for (int c = 0; c < kCategories; ++c) {
        emulator::ChannelSpec spec(fmt::format("category-{}", c), emulator::guild_category);
        spec.overwrites = {emulator::Overwrite{roles[c], 0, emulator::perm::view_channel, 0}};
        const Snowflake category = d.create_channel(guild, spec);
        for (int t = 0; t < kTextPerCategory; ++t) {
            emulator::ChannelSpec text(fmt::format("text-{}-{}", c, t), emulator::guild_text, category);
            text.overwrites = {emulator::Overwrite{roles[(c * kTextPerCategory + t) % roles.size()], 0,
                                                   emulator::perm::send_messages, 0}};
            channels.push_back(d.create_channel(guild, text));
        }
        for (int v = 0; v < kVoicePerCategory; ++v)
            channels.push_back(
                d.create_channel(guild, emulator::ChannelSpec(fmt::format("voice-{}-{}", c, v), emulator::guild_voice, category)));
        channels.push_back(category);
    }
    for (int i = 0; i < kEmojis; ++i) emojis.push_back(d.create_emoji(guild, fmt::format("emoji_{}", i)));
    h.start();
    auto& cog = h.cog();
    h.run(cog.backup().create_backup(h.guild()));

    // Everything goes; the guild keeps only its members, their roles and the bot's.
    for (Snowflake id : channels) owner.delete_channel(id);
    for (Snowflake id : roles) owner.delete_role(guild, id);
    for (Snowflake id : emojis) owner.delete_emoji(guild, id);
    h.settle();

    d.rate_limits() = emulator::RateLimits::discord_defaults();
    const std::size_t first = d.journal().entries().size();
    const std::size_t first_line = h.logs.extension().texts().size();
    const double start = h.loop.clock().monotonic();
    auto result = h.run(cog.restore().restore_from_backup(h.guild()));
    Figures f;
    f.virtual_seconds = h.loop.clock().monotonic() - start;
    fmt::print(stderr, "{}\n", result.message);

    for (const auto& channel : d.channels(guild)) {
        const std::string name = channel.value("name", "");
        if (name.starts_with("text-") || name.starts_with("voice-") || name.starts_with("category-")) ++f.channels_back;
    }
    for (const auto& role : d.roles(guild))
        if (role.value("name", "").starts_with("role-")) ++f.roles_back;
    f.emojis_back = static_cast<int>(d.emojis(guild).size());

    // The pauses the restoration takes: 1 s after the roles and after the categories, 0.2 s after
    // each text or voice channel made, 2 s before the places are fixed, then 0.3 s after each
    // position edit of a channel and 0.5 s after each change of category or category edit.
    double pauses = 1.0 + 1.0 + 2.0;
    const auto texts = h.logs.extension().texts();
    for (std::size_t i = first_line; i < texts.size(); ++i) {
        const std::string& line = texts[i];
        if (line.starts_with("Restored text channel: ") || line.starts_with("Restored voice channel: ")) pauses += 0.2;
        if (line.starts_with("Fine-tuned position for ")) pauses += 0.3;
        if (line.starts_with("Corrected category and position for ") || line.starts_with("Fixed position for category "))
            pauses += 0.5;
    }
    const emulator::RateLimits& limits = d.rate_limits();
    const auto bot = bench_support::bot_requests(d.journal().entries(), first, h.bot_user, limits);
    f.requests = bot.answered.size();
    f.rate_limited = bot.rate_limited;
    f.pauses_seconds = pauses;
    f.floor_seconds = bot.route_wait_seconds;
    f.global_floor_seconds = static_cast<double>(f.requests) / limits.global_per_second;
    return f;
}

void BM_RestoreGuildUnderRateLimits(benchmark::State& state) {
    Figures last;
    for (auto _ : state) last = restore_once();
    state.counters["virtual_s"] = last.virtual_seconds;
    state.counters["floor_s"] = last.floor_seconds;
    state.counters["pauses_s"] = last.pauses_seconds;
    state.counters["global_floor_s"] = last.global_floor_seconds;
    state.SetLabel("floor_s: per-route buckets; pauses_s: own pauses; global_floor_s: requests at the global rate");
    state.counters["requests"] = static_cast<double>(last.requests);
    state.counters["answered_429"] = static_cast<double>(last.rate_limited);
    state.counters["roles_back"] = last.roles_back;
    state.counters["channels_back"] = last.channels_back;
    state.counters["emojis_back"] = last.emojis_back;
}

BENCHMARK(BM_RestoreGuildUnderRateLimits)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
