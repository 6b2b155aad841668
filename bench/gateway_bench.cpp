// Gateway events through the host as the gateway delivers them, JSON text: parse, cache update
// and one counting listener, in a guild of 1,000 members, 100 roles and 200 channels. Each
// event's name and text are made before the timing starts; the host copies the text as it
// would a transport's buffer.
#include "bench/gateway_payloads.hpp"
#include "host/bot.hpp"
#include "host/events.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/transport.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string>
#include <vector>

namespace {

using namespace bench_support;

void BM_MemberUpdate(benchmark::State& state) {
    GatewayFixture f;
    long long seen = 0;
    f.bot.add_listener<host::MemberPtr, host::MemberPtr>(
        "member_update", [&seen](host::MemberPtr, host::MemberPtr) -> host::Async<void> {
            ++seen;
            co_return;
        });
    std::vector<host::GatewayEvent> events;
    for (auto& text : member_updates(4096)) events.push_back({"GUILD_MEMBER_UPDATE", std::move(text)});
    long long i = 0;
    for (auto _ : state) {
        f.gateway.emit(events[static_cast<std::size_t>(i) % events.size()]);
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
    GatewayFixture f;
    long long seen = 0;
    auto count = [&seen](host::ChannelPtr) -> host::Async<void> {
        ++seen;
        co_return;
    };
    f.bot.add_listener<host::ChannelPtr>("guild_channel_create", count);
    f.bot.add_listener<host::ChannelPtr>("guild_channel_delete", count);
    // Each channel's creation, then its deletion.
    std::vector<host::GatewayEvent> events;
    for (int i = 0; i < 1024; ++i) {
        std::string text = channel_json(900000 + i, kChannels + i % 7);
        events.push_back({"CHANNEL_CREATE", text});
        events.push_back({"CHANNEL_DELETE", std::move(text)});
    }
    long long i = 0;
    for (auto _ : state) {
        f.gateway.emit(events[static_cast<std::size_t>(i) % events.size()]);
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

}  // namespace

BENCHMARK_MAIN();
