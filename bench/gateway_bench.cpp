// Gateway events through the host as the gateway delivers them, JSON text: parse, cache update
// and one counting listener, in a guild of 1,000 members, 100 roles and 200 channels. A probe
// reports what the cache holds per member, channel and role (live heap bytes, counted by the
// bench's own operator new, bench/live_heap.cpp).
#include "bench/live_heap.hpp"
#include "host/bot.hpp"
#include "host/events.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/transport.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <string>
#include <type_traits>
#include <vector>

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
    // The payload as the gateway delivers it: text.
    void emit(const std::string& name, const std::string& text) {
        using Data = decltype(host::GatewayEvent::data);
        if constexpr (std::is_same_v<Data, json>)
            receiver_->receive(host::GatewayEvent{name, json::parse(text)});
        else
            receiver_->receive(host::GatewayEvent{name, text});
    }

private:
    host::GatewayReceiver* receiver_ = nullptr;
};

constexpr std::uint64_t kGuild = 1000;
constexpr std::uint64_t kBot = 1;
constexpr int kMembers = 1000;
constexpr int kChannels = 200;
constexpr int kRoles = 100;
constexpr std::uint64_t kFirstMember = 100000;
constexpr std::uint64_t kFirstRole = 5000;
constexpr std::uint64_t kFirstChannel = 20000;

std::string user(std::uint64_t id) {
    return fmt::format(R"({{"id":"{}","username":"user{}","global_name":null,"discriminator":"0","avatar":null,)"
                       R"("public_flags":0}})",
                       id, id);
}

// A member as GUILD_MEMBER_UPDATE and the member lists carry it.
std::string member(std::uint64_t id, std::uint64_t role, const std::string& nick, bool with_guild) {
    return fmt::format(R"({{{}"roles":["{}"],"user":{},"nick":{},"avatar":null,)"
                       R"("joined_at":"2025-01-01T00:00:00.000000+00:00","premium_since":null,"deaf":false,)"
                       R"("mute":false,"pending":false,"communication_disabled_until":null,"flags":0}})",
                       with_guild ? fmt::format(R"("guild_id":"{}",)", kGuild) : std::string(), role, user(id),
                       nick.empty() ? std::string("null") : "\"" + nick + "\"");
}

std::string channel(std::uint64_t id, int position) {
    return fmt::format(R"({{"id":"{}","type":0,"guild_id":"{}","name":"channel-{}","position":{},)"
                       R"("parent_id":null,"topic":null,"nsfw":false,"rate_limit_per_user":0,"last_message_id":null,)"
                       R"("flags":0,"permission_overwrites":[{{"id":"{}","type":0,"allow":"0","deny":"2048"}},)"
                       R"({{"id":"{}","type":0,"allow":"3072","deny":"0"}}]}})",
                       id, kGuild, id, position, kGuild, kFirstRole + 1);
}

std::string role(std::uint64_t id, int position, const char* permissions) {
    return fmt::format(R"({{"id":"{}","name":"role{}","color":0,"hoist":false,"icon":null,"unicode_emoji":null,)"
                       R"("position":{},"permissions":"{}","managed":false,"mentionable":false,"flags":0}})",
                       id, id, position, permissions);
}

std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += items[i];
    }
    return out + "]";
}

std::vector<std::string> roles_list() {
    std::vector<std::string> out{role(kGuild, 0, "1024")};
    for (int i = 1; i < kRoles; ++i) out.push_back(role(kFirstRole + i, i, "0"));
    return out;
}

std::vector<std::string> members_list(bool everyone) {
    std::vector<std::string> out;
    if (everyone)
        for (int i = 0; i < kMembers - 1; ++i)
            out.push_back(member(kFirstMember + i, kFirstRole + 1 + i % (kRoles - 1), "", false));
    out.push_back(member(kBot, kFirstRole + kRoles - 1, "", false));
    return out;
}

std::vector<std::string> channels_list(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(channel(kFirstChannel + i, i));
    return out;
}

std::string guild_create(bool with_members, bool with_channels, bool with_roles) {
    return fmt::format(R"({{"id":"{}","name":"Bench","owner_id":"{}","icon":null,"description":null,)"
                       R"("premium_tier":0,"verification_level":0,"system_channel_id":null,"features":[],)"
                       R"("roles":{},"members":{},"channels":{},"threads":[],"emojis":[],"stickers":[],)"
                       R"("member_count":{},"unavailable":false}})",
                       kGuild, kFirstMember, with_roles ? join(roles_list()) : join({role(kGuild, 0, "1024")}),
                       join(members_list(with_members)), join(channels_list(with_channels ? kChannels : 0)),
                       kMembers);
}

struct Fixture {
    explicit Fixture(bool members = true, bool channels = true, bool roles = true) {
        spdlog::set_level(spdlog::level::warn);
        bot.connect();
        gateway.emit("READY", fmt::format(R"({{"v":10,"user":{},"guilds":[{{"id":"{}","unavailable":true}}],)"
                                          R"("session_id":"bench","application":{{"id":"1"}}}})",
                                          user(kBot), kGuild));
        gateway.emit("GUILD_CREATE", guild_create(members, channels, roles));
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
    // Each update renames a member and moves it to another role, as a moderator's edit would.
    std::vector<std::string> payloads;
    for (int i = 0; i < 4096; ++i)
        payloads.push_back(member(kFirstMember + (i * 7) % (kMembers - 1), kFirstRole + 1 + i % (kRoles - 1),
                                  "nick" + std::to_string(i), true));
    long long i = 0;
    for (auto _ : state) {
        f.gateway.emit("GUILD_MEMBER_UPDATE", payloads[static_cast<std::size_t>(i) % payloads.size()]);
        f.loop.run_until_idle();
        ++i;
    }
    if (seen != i) state.SkipWithError("a listener call was lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemberUpdate);

// Creates and deletions alternate, one event per iteration: the time is that of one create or
// one delete, each with its listener.
void BM_ChannelCreateOrDelete(benchmark::State& state) {
    Fixture f;
    long long seen = 0;
    auto count = [&seen](host::ChannelPtr) -> host::Async<void> {
        ++seen;
        co_return;
    };
    f.bot.add_listener<host::ChannelPtr>("guild_channel_create", count);
    f.bot.add_listener<host::ChannelPtr>("guild_channel_delete", count);
    std::vector<std::string> payloads;
    for (int i = 0; i < 1024; ++i) payloads.push_back(channel(900000 + i, kChannels + i % 7));
    long long i = 0;
    for (auto _ : state) {
        const std::string& text = payloads[static_cast<std::size_t>(i / 2) % payloads.size()];
        f.gateway.emit(i % 2 == 0 ? "CHANNEL_CREATE" : "CHANNEL_DELETE", text);
        f.loop.run_until_idle();
        ++i;
    }
    if (seen != i) state.SkipWithError("a listener call was lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelCreateOrDelete);

// The floor a listener call stands on: a plain co_spawn of a coroutine that does nothing, and
// the loop run until it is done.
void BM_BareCoSpawn(benchmark::State& state) {
    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    long long seen = 0;
    auto count = [&seen]() -> host::Async<void> {
        ++seen;
        co_return;
    };
    for (auto _ : state) {
        boost::asio::co_spawn(loop.executor(), count(), boost::asio::detached);
        loop.run_until_idle();
    }
    if (seen != state.iterations()) state.SkipWithError("a coroutine did not run");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCoSpawn);

// One known event handed to one listener, no payload read: what the bus adds over the floor.
void BM_ListenerCall(benchmark::State& state) {
    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    host::EventBus bus(loop.executor(), loop.clock(), loop.logger());
    long long seen = 0;
    std::function<host::Async<void>(host::ChannelPtr)> count = [&seen](host::ChannelPtr) -> host::Async<void> {
        ++seen;
        co_return;
    };
    bus.add_listener("guild_channel_create", host::signature_of<host::ChannelPtr>(), host::erase_listener(count),
                     nullptr, host::typed_listener(count));
    host::ChannelPtr channel = std::make_shared<host::TextChannel>(nullptr, nullptr);
    for (auto _ : state) {
        bus.emit(host::Event::guild_channel_create, channel);
        loop.run_until_idle();
    }
    if (seen != state.iterations()) state.SkipWithError("a listener call was lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListenerCall);

// Live heap bytes the cache gains per member, channel and role: a guild with all of them
// against one without them.
void BM_CacheFootprint(benchmark::State& state) {
    auto live_after = [](bool members, bool channels, bool roles) {
        long long start = bench_support::live_heap_bytes();
        auto f = std::make_unique<Fixture>(members, channels, roles);
        long long used = bench_support::live_heap_bytes() - start;
        return std::make_pair(used, std::move(f));
    };
    double per_member = 0, per_channel = 0, per_role = 0;
    for (auto _ : state) {
        auto [bare, f0] = live_after(false, false, false);
        auto [with_members, f1] = live_after(true, false, false);
        auto [with_channels, f2] = live_after(false, true, false);
        auto [with_roles, f3] = live_after(false, false, true);
        per_member = static_cast<double>(with_members - bare) / (kMembers - 1);
        per_channel = static_cast<double>(with_channels - bare) / kChannels;
        per_role = static_cast<double>(with_roles - bare) / (kRoles - 1);
    }
    state.counters["bytes_per_member"] = per_member;
    state.counters["bytes_per_channel"] = per_channel;
    state.counters["bytes_per_role"] = per_role;
}
BENCHMARK(BM_CacheFootprint)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
