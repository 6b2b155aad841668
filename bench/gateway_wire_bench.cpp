// Gateway events through the socket path beside the in-process path, on the same events (member
// updates in a guild of 1,000 members, 100 roles and 200 channels) and the same one counting
// listener. The socket path: the emulator's wire front writes each event as Discord does (a
// dispatch with its sequence number, zlib-stream compressed, over WebSocket and TLS on 127.0.0.1),
// the WSS gateway reads, inflates and decodes it, and the bot parses it into its cache and calls
// the listener. Front and bot share the one thread and real time, so CPU per event is the
// process's whole cost of an event, the sending side's included; Discord's side of that cost is
// not the bot's. The in-process path hands the same JSON text to the bot directly, as the
// emulator's in-process session does. Arg: events sent before waiting for them (1: one at a time,
// as on a quiet guild; 64: a burst).
#include "bench/gateway_payloads.hpp"
#include "emulator/discord.hpp"
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/transport/wss_gateway.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace bench_support;

std::string dispatch(const std::string& name, std::int64_t seq, const std::string& data) {
    return fmt::format(R"({{"t":"{}","s":{},"op":0,"d":{}}})", name, seq, data);
}

// Runs the real-time loop's handlers until `done` holds.
void run_until(host::EventLoop& loop, const std::function<bool()>& done) {
    auto& context = loop.context();
    while (!done()) {
        if (context.stopped()) context.restart();
        context.run_one();
    }
}

struct WireFixture {
    WireFixture() {
        host::transport::WssGatewayOptions o;
        o.token = discord.token(bot_user);
        o.trusted_certificate_pem = certificate.certificate_pem;
        o.log = quiet;
        gateway = std::make_unique<host::transport::WssGateway>(loop.clock(), *connection.rest, std::move(o));
        host::BotOptions options;
        options.loggers[host::kHostLogger] = quiet;
        bot = std::make_unique<host::Bot>(loop, *connection.rest, *gateway, options);
        bot->connect();
        run_until(loop, [&] { return bot->is_ready(); });
        // The guild comes as Discord sends a guild the bot joins.
        front.send_message(dispatch("GUILD_CREATE", 1000, guild_create_json()));
        run_until(loop, [&] { return bot->get_guild(kGuild) != nullptr; });
    }
    ~WireFixture() {
        bot->close();
        run_until(loop, [&] { return !gateway->running(); });
    }

    std::shared_ptr<spdlog::logger> quiet =
        std::make_shared<spdlog::logger>("host", std::make_shared<spdlog::sinks::null_sink_st>());
    host::EventLoop loop{host::EventLoop::Mode::real, {}, quiet};
    emulator::Discord discord{loop.clock(), loop.executor()};
    host::Snowflake bot_user = discord.create_bot("Bench");
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    emulator::wire::GatewayFront front{discord, certificate};
    emulator::Connection connection = discord.connect(bot_user);
    std::unique_ptr<host::transport::WssGateway> gateway;
    std::unique_ptr<host::Bot> bot;
};

void BM_MemberUpdateOverTheWire(benchmark::State& state) {
    WireFixture f;
    long long seen = 0;
    f.bot->add_listener<host::MemberPtr, host::MemberPtr>(
        "member_update", [&seen](host::MemberPtr, host::MemberPtr) -> host::Async<void> {
            ++seen;
            co_return;
        });
    const auto updates = member_updates(4096);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < updates.size(); ++i)
        texts.push_back(dispatch("GUILD_MEMBER_UPDATE", 1001 + static_cast<std::int64_t>(i), updates[i]));
    const auto burst = static_cast<std::size_t>(state.range(0));
    std::size_t next = 0;
    long long sent = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < burst; ++k, ++sent) f.front.send_message(texts[next++ % texts.size()]);
        run_until(f.loop, [&] { return seen == sent; });
    }
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_MemberUpdateOverTheWire)->Arg(1)->Arg(64)->UseRealTime();

void BM_MemberUpdateInProcess(benchmark::State& state) {
    GatewayFixture f;
    long long seen = 0;
    f.bot.add_listener<host::MemberPtr, host::MemberPtr>(
        "member_update", [&seen](host::MemberPtr, host::MemberPtr) -> host::Async<void> {
            ++seen;
            co_return;
        });
    std::vector<host::GatewayEvent> events;
    for (auto& text : member_updates(4096)) events.push_back({"GUILD_MEMBER_UPDATE", std::move(text)});
    const auto burst = static_cast<std::size_t>(state.range(0));
    std::size_t next = 0;
    long long sent = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < burst; ++k, ++sent) f.gateway.emit(events[next++ % events.size()]);
        f.loop.run_until_idle();
    }
    if (seen != sent) state.SkipWithError("a listener call was lost");
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_MemberUpdateInProcess)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
