// A flood of nickname changes whose audit entries Discord has not made readable yet: 10,000
// changes over one virtual second, each starting an audit lookup that can only wait. What the
// waiting lookups keep, and what their reads of the audit log cost.
//
// Live heap bytes, counted by the bench's own operator new (bench/live_heap.cpp), read just over a
// second after the last change (every change delivered, every lookup past its settle pause and
// waiting), against the same flood in a guild the extension does not protect. The
// emulator's request journal and the captured log records are emptied before each reading.
//
// bytes_per_pending_lookup: (protected - unprotected) / pending_lookups, the lookups waiting at
// the reading. extension_bytes: the whole difference. audit_reads_per_second: the bot's reads of
// the audit log while the flood's lookups wait (the budget the recovery shares).
#include "bench/live_heap.hpp"
#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "dovaraze/core/config.hpp"
#include "dovaraze/core/config_store.hpp"
#include "tests/support/harness.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using bench_support::live_heap_bytes;
using testing_support::Harness;
using testing_support::Snowflake;

constexpr int kChanges = 10'000;
constexpr int kMembers = 1'000;
constexpr int kSteps = 1'000;  // the flood's milliseconds
// Longer than any lookup waits: the entries stay unreadable while the flood's lookups live.
constexpr double kAuditDelay = 60;

struct Reading {
    long long bytes = 0;
    std::size_t pending = 0;
    std::size_t reads = 0;     // the bot's audit-log reads during the flood and its waits
    double read_span = 0;      // virtual seconds those reads were counted over
};

std::size_t audit_reads(Harness& h) {
    std::size_t n = 0;
    for (const auto* e : h.discord.journal().find("GET", "/guilds/{guild_id}/audit-logs"))
        if (e->from_bot) ++n;
    return n;
}

Reading flood(bool protect) {
    Reading r;
    Harness h;
    std::vector<Snowflake> members;
    for (int i = 0; i < kMembers; ++i) {
        Snowflake user = h.discord.create_user("member-" + std::to_string(i));
        h.discord.add_member(h.g.guild, user);
        members.push_back(user);
    }
    h.start();
    auto& config = h.cog().configs().get_guild_config(h.g.guild);
    config.enabled = protect;
    config.thresholds.insert_or_assign("nickname_change", 1'000'000'000);
    config.thresholds.insert_or_assign("multiple_actions", 1'000'000'000);
    h.discord.set_audit_delay(kAuditDelay);
    h.loop.run_for(15s);
    h.forget_records();
    const long long before = live_heap_bytes();
    auto attacker = h.actor(h.g.admin);
    const double began = h.loop.clock().monotonic();
    int made = 0;
    for (int step = 0; step < kSteps; ++step) {
        for (int k = 0; k < kChanges / kSteps; ++k, ++made)
            attacker.set_nick(h.g.guild, members[static_cast<std::size_t>(made % kMembers)],
                              "flood-" + std::to_string(made));
        h.loop.run_for(1ms);
    }
    h.loop.run_for(1050ms);
    const std::size_t reads = audit_reads(h);
    h.forget_records();
    r.bytes = live_heap_bytes() - before;
    r.pending = protect ? h.cog().attribution().pending_lookups() : 0;
    // The rest of the lookups' lives: their reads up to the last one's patience.
    h.loop.run_for(dovaraze::Attribution::kPatience + 2s);
    r.reads = reads + audit_reads(h);
    r.read_span = h.loop.clock().monotonic() - began;
    return r;
}

void BM_NicknameFloodPendingLookups(benchmark::State& state) {
    Reading unprotected, protected_;
    for (auto _ : state) {
        unprotected = flood(false);
        protected_ = flood(true);
    }
    const double extension = static_cast<double>(protected_.bytes - unprotected.bytes);
    state.counters["extension_bytes"] = extension;
    state.counters["pending_lookups"] = static_cast<double>(protected_.pending);
    state.counters["bytes_per_pending_lookup"] =
        protected_.pending ? extension / static_cast<double>(protected_.pending) : 0;
    state.counters["audit_reads_per_second"] =
        protected_.read_span > 0 ? static_cast<double>(protected_.reads) / protected_.read_span : 0;
}

BENCHMARK(BM_NicknameFloodPendingLookups)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
