// Chat messages through the host as the gateway delivers them: MESSAGE_CREATE text handed to the
// bot, which reads it, tells the listeners and runs the loop until they are done. The authors are
// guild members in the bot's cache, and each message carries its author's member data (and each
// mention its user's), as Discord sends them to a bot with the members intent.
//
// The CPU column is the whole path per message, host and extension together. Beside it, batches
// of the same texts go through a second bot without the extension (timing paused, the thread's
// CPU clock read around them): "host_us" is that bot's time per message and "extension_us" what
// the extension adds to it. Host and whole batches alternate, so a busy machine weighs on both.
#include "dovaraze/core/dovaraze.hpp"
#include "tests/support/harness.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace {

using testing_support::Harness;
using testing_support::HarnessOptions;
using testing_support::Snowflake;
using host::json;

constexpr int kAuthors = 200;
constexpr std::size_t kBatch = 1000;

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A bot in the standard guild with kAuthors more members, the extension loaded or not.
struct Chat {
    explicit Chat(bool extension, bool backups) : h(HarnessOptions{.load_extension = extension}) {
        for (int i = 0; i < kAuthors; ++i) {
            emulator::UserOptions options;
            // Most accounts have an avatar of their own: the cache builds its URL.
            options.avatar_bytes = "avatar of chatter " + std::to_string(i);
            if (i % 2) options.global_name = "Chatter " + std::to_string(i);
            Snowflake id = h.discord.create_user("chatter" + std::to_string(i), options);
            h.discord.add_member(h.g.guild, id, {h.g.member_role});
            authors.push_back(id);
        }
        h.start();
        if (extension) {
            auto& config = testing_support::protect(h);
            // Scoring runs in full but no rule reaches a limit, so no message turns into a punishment.
            config.thresholds.insert_or_assign("mass_mentions", 1'000'000);
            config.backups_enabled = backups;
        }
        h.settle();
    }

    // A user as a message's author or mention carries it, and the member data beside it.
    json user(Snowflake id) const {
        json member = h.discord.member(h.g.guild, id);
        return member.at("user");
    }
    json member(Snowflake id) const {
        json member = h.discord.member(h.g.guild, id);
        member.erase("user");
        return member;
    }

    // MESSAGE_CREATE as Discord composes it for a member's message in the guild's text channel.
    std::string message_create(Snowflake id, int author, int mentions) const {
        std::string content = fmt::format("just chatting about the weather, message {}", id);
        json mention_list = json::array();
        for (int i = 0; i < mentions; ++i) {
            Snowflake target = authors[static_cast<std::size_t>(author + i + 1) % authors.size()];
            content += fmt::format(" <@{}>", target);
            json mentioned = user(target);
            mentioned["member"] = member(target);
            mention_list.push_back(std::move(mentioned));
        }
        const Snowflake from = authors[static_cast<std::size_t>(author)];
        json m;
        m["type"] = 0;
        m["content"] = content;
        m["mentions"] = std::move(mention_list);
        m["mention_roles"] = json::array();
        m["attachments"] = json::array();
        m["embeds"] = json::array();
        m["timestamp"] = "2026-01-01T00:00:00.000000+00:00";
        m["edited_timestamp"] = nullptr;
        m["flags"] = 0;
        m["components"] = json::array();
        m["id"] = std::to_string(id);
        m["channel_id"] = std::to_string(h.g.text);
        m["author"] = user(from);
        m["pinned"] = false;
        m["mention_everyone"] = false;
        m["tts"] = false;
        m["guild_id"] = std::to_string(h.g.guild);
        m["member"] = member(from);
        return m.dump();
    }

    // One message through the bot, as its gateway connection hands it over.
    void deliver(const host::GatewayEvent& event) {
        h.bot->receive(event);
        h.settle();
    }

    mutable Harness h;
    std::vector<Snowflake> authors;
};

std::vector<host::GatewayEvent> chat_events(const Chat& chat, int mentions) {
    std::vector<host::GatewayEvent> events;
    Snowflake next_id = chat.h.discord.new_id();
    for (std::size_t i = 0; i < kBatch; ++i)
        events.push_back({"MESSAGE_CREATE", chat.message_create(++next_id, static_cast<int>(i % kAuthors), mentions)});
    return events;
}

std::size_t bot_requests(Harness& h) {
    std::size_t n = 0;
    for (const auto& e : h.discord.journal().entries()) n += e.from_bot ? 1 : 0;
    return n;
}

void chat(benchmark::State& state, int mentions, bool backups) {
    Chat whole(true, backups);
    Chat host_only(false, backups);
    const auto events = chat_events(whole, mentions);
    const auto host_events = chat_events(host_only, mentions);
    const std::size_t requests_before = bot_requests(whole.h);

    double whole_seconds = 0, host_seconds = 0;
    std::size_t host_messages = 0, whole_messages = 0;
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
        for (const auto& event : host_events) host_only.deliver(event);
        host_seconds += thread_cpu_seconds() - host_start;
        host_messages += host_events.size();
        whole.h.loop.run_for(std::chrono::seconds{60});
        host_only.h.loop.run_for(std::chrono::seconds{60});
        state.ResumeTiming();
        batch_start = thread_cpu_seconds();
    }

    std::size_t bytes = 0;
    auto& messages = whole.h.cog().messages();
    for (Snowflake author : whole.authors) bytes += messages.bytes_for(whole.h.g.guild, author);
    if (whole_messages && host_messages) {
        const double whole_us = whole_seconds * 1e6 / static_cast<double>(whole_messages);
        const double host_us = host_seconds * 1e6 / static_cast<double>(host_messages);
        state.counters["host_us"] = host_us;
        state.counters["extension_us"] = whole_us - host_us;
    }
    state.counters["requests"] = static_cast<double>(bot_requests(whole.h) - requests_before);
    state.counters["bytes_per_active_user"] = static_cast<double>(bytes) / kAuthors;
    state.SetItemsProcessed(state.iterations());
}

void BM_OrdinaryChat(benchmark::State& state) { chat(state, 0, true); }
void BM_MentionHeavy(benchmark::State& state) { chat(state, 5, true); }
// The extension's share without the message cache: recording and scoring alone.
void BM_OrdinaryChatWithoutCache(benchmark::State& state) { chat(state, 0, false); }

// At least a few batches each, so that the host's figure beside the whole one is measured too.
BENCHMARK(BM_OrdinaryChat)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_MentionHeavy)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_OrdinaryChatWithoutCache)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
