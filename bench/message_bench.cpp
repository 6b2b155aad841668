// The message listener on every chat message of a protected guild, fed as gateway JSON text:
// ordinary chat (no mentions) and mention-heavy messages. Reports the extension's own time per
// message (the listener plus the cache update it starts; parsing the JSON and starting the
// listener's task are the host's and are left out), the requests it made, and what it keeps per
// active author.
#include "dovaraze/core/dovaraze.hpp"
#include "host/spawn.hpp"
#include "tests/support/harness.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_support::Harness;
using testing_support::Snowflake;

constexpr int kAuthors = 200;
constexpr int kBatch = 1000;
constexpr Snowflake kFirstAuthor = 900'000'000'000'000'000ULL;

std::string message_text(Harness& h, Snowflake id, Snowflake author, int mentions) {
    std::string content = "just chatting about the weather, message " + std::to_string(id);
    std::string mention_list = "[";
    for (int i = 0; i < mentions; ++i) {
        Snowflake target = kFirstAuthor + static_cast<Snowflake>((author + i + 1) % kAuthors);
        content += " <@" + std::to_string(target) + ">";
        if (i) mention_list += ",";
        mention_list += R"({"id":")" + std::to_string(target) + R"(","username":"u)" + std::to_string(target) +
                        R"(","discriminator":"0","global_name":null,"avatar":null})";
    }
    mention_list += "]";
    return R"({"id":")" + std::to_string(id) + R"(","type":0,"channel_id":")" + std::to_string(h.g.text) +
           R"(","guild_id":")" + std::to_string(h.g.guild) + R"(","author":{"id":")" + std::to_string(author) +
           R"(","username":"chatter)" + std::to_string(author % 1000) +
           R"(","discriminator":"0","global_name":null,"avatar":null},"content":")" + content +
           R"(","timestamp":"2026-01-01T00:00:00.000000+00:00","edited_timestamp":null,"tts":false,)"
           R"("mention_everyone":false,"mentions":)" +
           mention_list + R"(,"mention_roles":[],"attachments":[],"embeds":[],"pinned":false})";
}

host::Async<void> nothing() { co_return; }

std::size_t bot_requests(Harness& h) {
    std::size_t n = 0;
    for (const auto& e : h.discord.journal().entries()) n += e.from_bot ? 1 : 0;
    return n;
}

void listener(benchmark::State& state, int mentions, bool backups = true) {
    Harness h;
    h.start();
    auto& config = testing_support::protect(h);
    // Scoring runs in full but no rule reaches a limit, so no message turns into a punishment.
    config.thresholds.insert_or_assign("mass_mentions", 1'000'000);
    config.backups_enabled = backups;
    h.settle();

    Snowflake next_id = h.discord.new_id();
    std::vector<std::string> texts;
    for (int i = 0; i < kBatch; ++i)
        texts.push_back(message_text(h, ++next_id, kFirstAuthor + static_cast<Snowflake>(i % kAuthors), mentions));
    std::size_t requests = 0;
    auto& messages = h.cog().messages();
    double seconds = 0;
    std::int64_t handled = 0;

    for (auto _ : state) {
        std::vector<host::MessagePtr> batch;
        batch.reserve(texts.size());
        for (const auto& text : texts)
            batch.push_back(std::make_shared<host::Message>(&h.bot->state(), host::json::parse(text)));
        // The host's share: starting one listener task per message and running the loop, as its
        // dispatcher does, timed with a listener that does nothing and taken off.
        auto began = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < batch.size(); ++i) host::spawn(h.bot->executor(), nothing(), "bench");
        h.settle();
        const double host_share = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const std::size_t requests_before = bot_requests(h);
        began = std::chrono::steady_clock::now();
        for (const auto& message : batch) host::spawn(h.bot->executor(), messages.on_message(message), "bench");
        h.settle();
        const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const double own = std::max(0.0, total - host_share);
        requests += bot_requests(h) - requests_before;
        seconds += own;
        handled += static_cast<std::int64_t>(batch.size());
        state.SetIterationTime(own);
        // A minute between batches: each author posts five messages a minute, and what the
        // listener keeps is bounded by its windows, not by how long the bench runs.
        state.PauseTiming();
        h.loop.run_for(std::chrono::seconds{60});
        state.ResumeTiming();
    }

    std::size_t bytes = 0;
    for (int a = 0; a < kAuthors; ++a) bytes += messages.bytes_for(h.g.guild, kFirstAuthor + static_cast<Snowflake>(a));
    state.counters["us_per_message"] = benchmark::Counter(handled ? seconds * 1e6 / static_cast<double>(handled) : 0);
    state.counters["requests"] = benchmark::Counter(static_cast<double>(requests));
    state.counters["bytes_per_active_user"] = benchmark::Counter(static_cast<double>(bytes) / kAuthors);
    state.SetItemsProcessed(handled);
}

void BM_OrdinaryChat(benchmark::State& state) { listener(state, 0); }
void BM_MentionHeavy(benchmark::State& state) { listener(state, 5); }
// The listener's share without the message cache: recording and scoring alone.
void BM_OrdinaryChatWithoutCache(benchmark::State& state) { listener(state, 0, false); }

BENCHMARK(BM_OrdinaryChat)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MentionHeavy)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OrdinaryChatWithoutCache)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
