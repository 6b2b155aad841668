// Gateway events per second through the host: payload parse, cache update, and dispatch to a
// listener task, for member updates and channel deletions in a guild of realistic size.
#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/transport.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <string>

namespace {

using host::json;

class NoRest : public host::RestTransport {
public:
    host::Async<host::RestResponse> send(host::RestRequest) override {
        host::RestResponse r;
        r.status = 204;
        co_return r;
    }
};

class DirectGateway : public host::GatewayTransport {
public:
    void connect(host::GatewayReceiver& receiver, host::intents::Intents) override { receiver_ = &receiver; }
    void disconnect() override { receiver_ = nullptr; }
    void request_guild_members(host::Snowflake) override {}
    void emit(const std::string& name, json data) { receiver_->receive(host::GatewayEvent{name, std::move(data)}); }

private:
    host::GatewayReceiver* receiver_ = nullptr;
};

constexpr std::uint64_t kGuild = 1000;
constexpr int kMembers = 2000;
constexpr int kChannels = 200;
constexpr int kRoles = 50;

json user(std::uint64_t id) {
    return {{"id", std::to_string(id)}, {"username", "user" + std::to_string(id)}, {"discriminator", "0"},
            {"global_name", nullptr}, {"avatar", nullptr}, {"bot", false}};
}

json member(std::uint64_t id, std::uint64_t role) {
    return {{"user", user(id)},         {"nick", nullptr},     {"roles", json::array({std::to_string(role)})},
            {"joined_at", "2025-01-01T00:00:00+00:00"}, {"deaf", false}, {"mute", false},
            {"communication_disabled_until", nullptr}};
}

json channel(std::uint64_t id, int position) {
    return {{"id", std::to_string(id)}, {"type", 0},      {"guild_id", std::to_string(kGuild)},
            {"name", "channel-" + std::to_string(id)}, {"position", position}, {"parent_id", nullptr},
            {"topic", nullptr}, {"nsfw", false}, {"permission_overwrites", json::array()}};
}

json guild_create() {
    json roles = json::array();
    roles.push_back({{"id", std::to_string(kGuild)}, {"name", "@everyone"}, {"position", 0}, {"permissions", "1024"},
                     {"color", 0}, {"hoist", false}, {"managed", false}, {"mentionable", false}});
    for (int i = 1; i <= kRoles; ++i)
        roles.push_back({{"id", std::to_string(5000 + i)}, {"name", "role" + std::to_string(i)}, {"position", i},
                         {"permissions", "0"}, {"color", 0}, {"hoist", false}, {"managed", false},
                         {"mentionable", false}});
    json members = json::array();
    for (int i = 0; i < kMembers; ++i) members.push_back(member(100000 + i, 5001 + i % kRoles));
    members.push_back(member(1, 5000 + kRoles));
    json channels = json::array();
    for (int i = 0; i < kChannels; ++i) channels.push_back(channel(20000 + i, i));
    return {{"id", std::to_string(kGuild)}, {"name", "Bench"},       {"owner_id", "100000"},
            {"icon", nullptr},              {"roles", roles},        {"members", members},
            {"channels", channels},         {"threads", json::array()}, {"emojis", json::array()},
            {"stickers", json::array()},    {"member_count", kMembers + 1}};
}

struct Fixture {
    Fixture() {
        spdlog::set_level(spdlog::level::warn);
        bot.connect();
        json ready = {{"v", 10}, {"user", user(1)}, {"guilds", json::array({{{"id", std::to_string(kGuild)}, {"unavailable", true}}})},
                      {"session_id", "bench"}, {"application", {{"id", "1"}}}};
        gateway.emit("READY", ready);
        gateway.emit("GUILD_CREATE", guild_create());
        loop.run_until_idle();
    }
    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    NoRest rest;
    DirectGateway gateway;
    host::Bot bot{loop, rest, gateway};
};

void BM_MemberUpdate(benchmark::State& state) {
    Fixture f;
    long long seen = 0;
    f.bot.add_listener<host::MemberPtr, host::MemberPtr>(
        "member_update", [&seen](host::MemberPtr, host::MemberPtr) -> host::Async<void> {
            ++seen;
            co_return;
        });
    long long i = 0;
    for (auto _ : state) {
        auto id = 100000 + (i % kMembers);
        json payload = member(id, 5001 + (i % kRoles));
        payload["guild_id"] = std::to_string(kGuild);
        payload["nick"] = "nick" + std::to_string(i);
        f.gateway.emit("GUILD_MEMBER_UPDATE", std::move(payload));
        f.loop.run_until_idle();
        ++i;
    }
    if (seen != i) state.SkipWithError("a listener call was lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemberUpdate);

void BM_ChannelDelete(benchmark::State& state) {
    Fixture f;
    long long seen = 0;
    f.bot.add_listener<host::ChannelPtr>("guild_channel_delete", [&seen](host::ChannelPtr) -> host::Async<void> {
        ++seen;
        co_return;
    });
    long long i = 0;
    for (auto _ : state) {
        // The channel comes back outside the measurement, so each deletion finds a live channel.
        state.PauseTiming();
        auto id = 900000 + i;
        f.gateway.emit("CHANNEL_CREATE", channel(id, kChannels + 1));
        f.loop.run_until_idle();
        json payload = channel(id, kChannels + 1);
        state.ResumeTiming();
        f.gateway.emit("CHANNEL_DELETE", std::move(payload));
        f.loop.run_until_idle();
        ++i;
    }
    if (seen != i) state.SkipWithError("a listener call was lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelDelete);

}  // namespace

BENCHMARK_MAIN();
