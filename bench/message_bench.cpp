// Chat messages through the host as the gateway delivers them: MESSAGE_CREATE text handed to the
// bot, which reads it, tells the listeners and runs the loop until they are done, in a guild of
// 1,000 members whose chatters are in the bot's cache. Each message carries its author's member
// data (and each mention its user's), as Discord sends them to a bot with the members intent.
//
// The CPU column is the whole path per message, host and extension together (the extension
// loaded from its library, protection and backups on). Beside it, the same texts go through a
// second bot without the extension (timing paused, the thread's CPU clock read around them):
// "host_us" is that bot's time per message and "extension_us" what the extension adds to it.
// Host and whole batches alternate, so a busy machine weighs on both alike.
//
// Each kind of message is sent in plain ASCII and as people write beyond it (an accented word, a
// line in Cyrillic or Greek, an emoji, as Discord sends them: UTF-8 in the JSON text), ordinary and
// with mentions, and as a server's mix: one message in four beyond ASCII, one in ten with mentions.
#include "apps/build_tree.hpp"
#include "bench/gateway_payloads.hpp"
#include "bench/thread_cpu.hpp"
#include "dovaraze/cog/dovaraze.hpp"
#include "tests/support/files.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bench_support;
using host::Snowflake;

constexpr int kAuthors = 200;
constexpr std::size_t kBatch = 1000;
constexpr Snowflake kFirstMessage = 1'300'000'000'000'000'000ULL;

Snowflake author_of(std::size_t i) { return kFirstMember + 1 + i % kAuthors; }
Snowflake role_of(Snowflake member) { return kFirstRole + 1 + (member - kFirstMember) % (kRoles - 1); }

// A chatter as a message names them: their user (with the avatar most accounts have), and the
// member data Discord puts beside it.
std::string user_text(Snowflake id) {
    return fmt::format(R"({{"id":"{}","username":"user{}","global_name":null,"discriminator":"0",)"
                       R"("avatar":"{:032x}","public_flags":0}})",
                       id, id, id * 2654435761ULL);
}
std::string member_text(Snowflake id) {
    return fmt::format(R"({{"roles":["{}"],"nick":null,"avatar":null,"joined_at":"2025-01-01T00:00:00.000000+00:00",)"
                       R"("premium_since":null,"deaf":false,"mute":false,"flags":0,"pending":false,)"
                       R"("communication_disabled_until":null}})",
                       role_of(id));
}

// What chatters write beyond ASCII: an accent, another script, an emoji.
constexpr const char* kBeyondAscii[] = {
    "on se retrouve au café à midi ? 🎉 message {}",
    "Привет всем, как дела? message {}",
    "καλημέρα σε όλους, τι κάνετε; message {}",
    "ça marche 👍 à tout à l'heure, message {}",
};

// MESSAGE_CREATE of a chatter's message in the guild's first text channel, with `mentions`
// other chatters pinged, its text in plain ASCII or beyond it.
std::string message_create(Snowflake id, std::size_t author, int mentions, bool ascii = true) {
    std::string content = ascii ? fmt::format("just chatting about the weather, message {}", id)
                                : fmt::format(fmt::runtime(kBeyondAscii[id % std::size(kBeyondAscii)]), id);
    std::string mention_list;
    for (int i = 0; i < mentions; ++i) {
        const Snowflake target = author_of(author + static_cast<std::size_t>(i) + 1);
        content += fmt::format(" <@{}>", target);
        std::string user = user_text(target);
        user.pop_back();
        mention_list += fmt::format(R"({}{},"member":{}}})", i ? "," : "", user, member_text(target));
    }
    const Snowflake from = author_of(author);
    return fmt::format(R"({{"type":0,"content":"{}","mentions":[{}],"mention_roles":[],"attachments":[],"embeds":[],)"
                       R"("timestamp":"2026-01-01T00:00:00.000000+00:00","edited_timestamp":null,"flags":0,)"
                       R"("components":[],"id":"{}","channel_id":"{}","author":{},"pinned":false,)"
                       R"("mention_everyone":false,"tts":false,"guild_id":"{}","member":{}}})",
                       content, mention_list, id, kFirstChannel, user_text(from), kGuild, member_text(from));
}

// The bot of the gateway benchmarks, with the extension loaded and the guild protected, or
// without it.
struct Chat {
    Chat(bool extension, bool backups) : fixture(options(), true, true, true) {
        if (!extension) return;
        auto load = [](host::Bot& bot) -> host::Async<void> { co_await bot.load_extension("dovaraze"); };
        fixture.loop.run_task(load(fixture.bot));
        auto& cog = static_cast<dovaraze::DovaRaze&>(*fixture.bot.get_cog("DovaRaze"));
        auto& config = cog.configs().get_guild_config(kGuild);
        config.enabled = true;
        config.log_channel_id = kFirstChannel + 1;
        // Scoring runs in full but no rule reaches a limit, so no message turns into a punishment.
        config.thresholds.insert_or_assign("mass_mentions", 1'000'000);
        config.backups_enabled = backups;
        fixture.loop.run_until_idle();
    }

    host::BotOptions options() const {
        host::BotOptions o;
        o.extension_dirs = {runner::library_dir()};
        o.environment["VK_DOVARAZE_DIR"] = data.path().string();
        return o;
    }

    dovaraze::DovaRaze& cog() { return static_cast<dovaraze::DovaRaze&>(*fixture.bot.get_cog("DovaRaze")); }

    // One message through the bot, as its gateway connection hands it over.
    void deliver(const host::GatewayEvent& event) {
        fixture.gateway.emit(event);
        fixture.loop.run_until_idle();
    }

    testing_support::TempDir data;
    GatewayFixture fixture;
};

// Which messages of a batch go beyond ASCII (one in `beyond_ascii_every`; 0: none) and which carry
// `mentions` mentions (one in `mentions_every`).
struct Mix {
    int mentions = 0;
    std::size_t mentions_every = 1;
    std::size_t beyond_ascii_every = 0;
};

void chat(benchmark::State& state, Mix mix, bool backups) {
    Chat whole(true, backups);
    Chat host_only(false, backups);
    std::vector<host::GatewayEvent> events;
    for (std::size_t i = 0; i < kBatch; ++i) {
        // Each author's turn: every author writes beyond ASCII, and mentions, now and then.
        const std::size_t turn = i + i / kAuthors;
        const int mentions = turn % mix.mentions_every == 0 ? mix.mentions : 0;
        const bool ascii = mix.beyond_ascii_every == 0 || turn % mix.beyond_ascii_every != 0;
        events.push_back({"MESSAGE_CREATE", message_create(kFirstMessage + i, i, mentions, ascii)});
    }
    const std::size_t requests_before = whole.fixture.rest.requests;

    double whole_seconds = 0, host_seconds = 0;
    std::size_t whole_messages = 0, host_messages = 0;
    double batch_start = thread_cpu_seconds();
    std::size_t i = 0;
    for (auto _ : state) {
        whole.deliver(events[i]);
        if (++i < events.size()) continue;
        // A batch is done: note its time, send the same batch through the host alone, and let a
        // minute pass on both clocks, so that each author posts five messages a minute and what
        // the listener keeps is bounded by its windows, not by how long the bench runs.
        whole_seconds += thread_cpu_seconds() - batch_start;
        whole_messages += i;
        i = 0;
        state.PauseTiming();
        const double host_start = thread_cpu_seconds();
        for (const auto& event : events) host_only.deliver(event);
        host_seconds += thread_cpu_seconds() - host_start;
        host_messages += events.size();
        whole.fixture.loop.run_for(std::chrono::seconds{60});
        host_only.fixture.loop.run_for(std::chrono::seconds{60});
        state.ResumeTiming();
        batch_start = thread_cpu_seconds();
    }

    std::size_t bytes = 0;
    auto& messages = whole.cog().messages();
    for (int a = 0; a < kAuthors; ++a) bytes += messages.bytes_for(kGuild, author_of(static_cast<std::size_t>(a)));
    if (whole_messages && host_messages) {
        const double whole_us = whole_seconds * 1e6 / static_cast<double>(whole_messages);
        const double host_us = host_seconds * 1e6 / static_cast<double>(host_messages);
        state.counters["host_us"] = host_us;
        state.counters["extension_us"] = whole_us - host_us;
    }
    state.counters["requests"] = static_cast<double>(whole.fixture.rest.requests - requests_before);
    state.counters["bytes_per_active_user"] = static_cast<double>(bytes) / kAuthors;
    state.SetItemsProcessed(state.iterations());
}

constexpr Mix kOrdinary{};
constexpr Mix kOrdinaryBeyondAscii{.beyond_ascii_every = 1};
constexpr Mix kMentions{.mentions = 5};
constexpr Mix kMentionsBeyondAscii{.mentions = 5, .beyond_ascii_every = 1};
constexpr Mix kServer{.mentions = 2, .mentions_every = 10, .beyond_ascii_every = 4};

void BM_OrdinaryChat(benchmark::State& state) { chat(state, kOrdinary, true); }
void BM_OrdinaryChatBeyondAscii(benchmark::State& state) { chat(state, kOrdinaryBeyondAscii, true); }
void BM_MentionHeavy(benchmark::State& state) { chat(state, kMentions, true); }
void BM_MentionHeavyBeyondAscii(benchmark::State& state) { chat(state, kMentionsBeyondAscii, true); }
void BM_ServerMix(benchmark::State& state) { chat(state, kServer, true); }
// The extension's share without the message cache: recording and scoring alone.
void BM_OrdinaryChatWithoutCache(benchmark::State& state) { chat(state, kOrdinary, false); }
void BM_MentionHeavyBeyondAsciiWithoutCache(benchmark::State& state) { chat(state, kMentionsBeyondAscii, false); }

// Long enough for a few hundred batches, so that the host's figure beside the whole one is
// measured on as many messages.
BENCHMARK(BM_OrdinaryChat)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_OrdinaryChatBeyondAscii)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_MentionHeavy)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_MentionHeavyBeyondAscii)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ServerMix)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_OrdinaryChatWithoutCache)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_MentionHeavyBeyondAsciiWithoutCache)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
