// How soon a nuker is banned, and what the guild's backup costs on the way: an Administrator of a
// protected guild (punishment "ban", channel_delete limit 3) deletes three backed-up channels,
// and the bot bans them on the third. Timed: from the third deletion to the moment the bot's ban
// request reaches the emulator. The three deletions reach the bot in one burst, as a nuke's do
// (they come faster than the bot's audit-log read for the first one returns), so the stretch holds
// the bot's whole handling of all three: the gateway events, the audit-log reads, the
// attribution, the capture of each deleted channel's backed-up form (the first reads the backup's
// document from the history, on its thread), the count, the punishment up to its ban request.
//
// The loop runs on virtual time, so what the work costs shows as real and CPU time, not as
// virtual time: the timings are the stretch's wall time and the process's CPU time, "loop_cpu_us"
// the loop thread's CPU alone up to the moment the emulator takes the ban's request, and
// "virtual_ms" the virtual time it took. Three cases: the standard
// guild with its backup (a few KB); a large guild (250 roles, 480 channels with 15 role overwrites
// each) with its whole backup, 3.6 MB; and the same large guild with a backup of the three
// channels alone, which tells what the guild's size costs from what its backup's does.
// "backup_bytes" is the document's size (as the newest backup file holds it).
//
// Each iteration has a new attacker and three new channels, and takes the backup anew so that it
// holds them: the first deletion meets a version in the history the extension has not read yet,
// as the first deletion of a nuke after the hourly backup does. That deletion also lets go of the
// copy read for the iteration before (aged out, or replaced by the new version), as the first
// deletion of a nuke in a guild attacked before does. The set-up is not timed; the recovery is
// off so that the guild stays the same from one iteration to the next (it follows the ban,
// outside the stretch), and each attack is ended after its iteration as the owner's restore ends
// one no repair follows, so that the next iteration's backup is the one its first deletion reads.
#include "bench/run_until_request.hpp"
#include "bench/thread_cpu.hpp"
#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/history/history.hpp"
#include "tests/support/harness.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using testing_support::Harness;
using testing_support::Snowflake;

constexpr int kRolesInGuild = 250;  // Discord's maximum, @everyone and the standard guild's included
constexpr int kCategories = 24;
constexpr int kTextPerCategory = 15;
constexpr int kVoicePerCategory = 4;  // 24 + 360 + 96 = 480 channels beside the standard guild's 6
constexpr int kOverwritesPerChannel = 15;
constexpr int kIterations = 10;

enum class Size { standard, large, large_guild_small_backup };

// The role overwrites each channel of the guild carries: none in the standard guild.
std::vector<emulator::Overwrite> overwrites_from(const std::vector<Snowflake>& roles, int first) {
    std::vector<emulator::Overwrite> out;
    if (roles.empty()) return out;
    for (int i = 0; i < kOverwritesPerChannel; ++i)
        out.push_back(emulator::Overwrite{roles[static_cast<std::size_t>(first + i) % roles.size()], 0,
                                          emulator::perm::view_channel | emulator::perm::send_messages,
                                          emulator::perm::mention_everyone});
    return out;
}

// Built into the emulator before the bot connects, as a guild the bot joins finds it.
std::vector<Snowflake> build_large_guild(Harness& h) {
    auto& d = h.discord;
    const Snowflake guild = h.g.guild;
    std::vector<Snowflake> roles;
    const int existing_roles = static_cast<int>(d.roles(guild).size());
    for (int i = existing_roles; i < kRolesInGuild; ++i)
        roles.push_back(d.create_role(guild, emulator::RoleSpec(fmt::format("role-{}", i))));
    int n = 0;
    for (int c = 0; c < kCategories; ++c) {
        emulator::ChannelSpec spec(fmt::format("category-{}", c), emulator::guild_category);
        spec.overwrites = overwrites_from(roles, n++);
        const Snowflake category = d.create_channel(guild, spec);
        for (int t = 0; t < kTextPerCategory; ++t) {
            emulator::ChannelSpec text(fmt::format("text-{}-{}", c, t), emulator::guild_text, category);
            text.overwrites = overwrites_from(roles, n++);
            d.create_channel(guild, text);
        }
        for (int v = 0; v < kVoicePerCategory; ++v) {
            emulator::ChannelSpec voice(fmt::format("voice-{}-{}", c, v), emulator::guild_voice, category);
            voice.overwrites = overwrites_from(roles, n++);
            d.create_channel(guild, voice);
        }
    }
    return roles;
}

std::size_t captured_lines(Harness& h) {
    std::size_t n = 0;
    for (const std::string& text : h.logs.extension().texts())
        if (text.find(" kept as the backup holds it") != std::string::npos) ++n;
    return n;
}

void ban_latency(benchmark::State& state, Size size) {
    Harness h;
    std::vector<Snowflake> roles;
    if (size != Size::standard) roles = build_large_guild(h);
    h.start();
    testing_support::protect(h, "ban").auto_recover = false;
    auto& d = h.discord;
    const Snowflake guild = h.g.guild;

    double loop_cpu = 0;
    double virtual_seconds = 0;
    std::uintmax_t backup_bytes = 0;
    int iteration = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const Snowflake attacker_id = d.create_user(fmt::format("nuker-{}", iteration));
        d.add_member(guild, attacker_id, {h.g.admin_role});
        std::array<Snowflake, 3> victims{};
        for (std::size_t i = 0; i < victims.size(); ++i) {
            emulator::ChannelSpec spec(fmt::format("victim-{}-{}", iteration, i), emulator::guild_text, h.g.category);
            spec.overwrites = overwrites_from(roles, iteration + static_cast<int>(i));
            victims[i] = d.create_channel(guild, spec);
        }
        // The creations' lookups (no audit entry: a fixture's set-up) wait out their patience.
        h.loop.run_for(dovaraze::Attribution::kPatience + 2s);
        testing_support::take_backup(h);
        const std::filesystem::path backup_file = h.backup_dir() / fmt::format("backup_{}.json", guild);
        if (size == Size::large_guild_small_backup) {
            // The backup the bot wrote, but for the three channels the nuker deletes, written to the
            // history as the guild's newest version through the extension's own write, with the
            // moment its snapshot was read kept.
            host::json backup = host::json::parse(testing_support::read_file(backup_file));
            host::json victims_only = host::json::array();
            for (const host::json& record : backup["text_channels"])
                if (record.value("name", "").starts_with(fmt::format("victim-{}-", iteration))) victims_only.push_back(record);
            for (const char* list : {"roles", "categories", "voice_channels", "forum_channels", "thread_channels"})
                backup[list] = host::json::array();
            backup["text_channels"] = std::move(victims_only);
            dovaraze::History& history = h.cog().backup().history();
            const std::optional<dovaraze::BackupVersion> taken = history.versions().newest(guild);
            h.run(history.record_backup(guild, backup.dump(), taken->read_at));
        }
        // What the first deletion captures from: the version just written, which nothing has read yet.
        dovaraze::BackupVersions& versions = h.cog().backup().versions();
        if (versions.describing(guild).version != versions.newest(guild)) {
            state.SkipWithError("the backup just taken is not the version a repair reads");
            break;
        }
        backup_bytes = std::filesystem::file_size(backup_file);
        h.settle();
        h.forget_records();
        auto attacker = h.actor(attacker_id);
        attacker.delete_channel(victims[0]);
        attacker.delete_channel(victims[1]);
        const std::string ban = fmt::format("/guilds/{}/bans/{}", guild, attacker_id);
        const std::size_t first = d.journal().entries().size();
        const double virtual_start = h.loop.clock().monotonic();
        const double cpu_start = bench_support::thread_cpu_seconds();
        state.ResumeTiming();

        attacker.delete_channel(victims[2]);
        const std::optional<bench_support::Reached> banned = bench_support::run_until_request(h, first, "PUT", ban);

        state.PauseTiming();
        if (banned) loop_cpu += banned->loop_cpu - cpu_start;
        virtual_seconds += h.loop.clock().monotonic() - virtual_start;
        if (!banned) {
            state.SkipWithError("the attacker was not banned");
            break;
        }
        // The loop goes on past the ban (the alert, the report) before the next set-up.
        h.settle();
        if (captured_lines(h) != victims.size()) {
            state.SkipWithError("the deleted channels were not all pinned from the backup");
            break;
        }
        // No repair follows the attack (the recovery is off), so it would hold every later backup
        // until the owner restores the guild: it ends here as a restore ends it, and the next
        // iteration's backup describes the guild before the next attack, as the hourly backup before
        // a nuke does.
        versions.restored(guild);
        h.settle();
        ++iteration;
        state.ResumeTiming();
    }
    state.counters["loop_cpu_us"] = benchmark::Counter(loop_cpu * 1e6, benchmark::Counter::kAvgIterations);
    state.counters["virtual_ms"] = benchmark::Counter(virtual_seconds * 1e3, benchmark::Counter::kAvgIterations);
    state.counters["backup_bytes"] = benchmark::Counter(
        static_cast<double>(backup_bytes), benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
}

void BM_BanAfterThirdDeletion_StandardBackup(benchmark::State& state) { ban_latency(state, Size::standard); }
void BM_BanAfterThirdDeletion_LargeBackup(benchmark::State& state) { ban_latency(state, Size::large); }
void BM_BanAfterThirdDeletion_LargeGuildSmallBackup(benchmark::State& state) {
    ban_latency(state, Size::large_guild_small_backup);
}

BENCHMARK(BM_BanAfterThirdDeletion_StandardBackup)->Unit(benchmark::kMicrosecond)->Iterations(kIterations);
BENCHMARK(BM_BanAfterThirdDeletion_LargeBackup)->Unit(benchmark::kMicrosecond)->Iterations(kIterations);
BENCHMARK(BM_BanAfterThirdDeletion_LargeGuildSmallBackup)->Unit(benchmark::kMicrosecond)->Iterations(kIterations);

}  // namespace

BENCHMARK_MAIN();
