// REST requests per second over the wire: the HTTPS transport against the emulator's REST front
// on loopback, TLS verified, on a real loop (client and front share its one thread, so the CPU
// time is both ends'). A kept-alive connection beside a new TLS connection per request (the
// front keeping no connection alive), and the in-process path for reference. Each request is
// GET /users/@me, the lightest route, so the figures are the transport's.
#include "emulator/discord.hpp"
#include "emulator/wire/rest_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "host/transport/https_rest.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>

#include <memory>
#include <optional>

namespace {

struct WireBench {
    explicit WireBench(bool keep_alive) {
        front.start();
        front.keep_alive(keep_alive);
        host::transport::HttpsRestOptions o;
        o.token = discord.token(bot);
        o.api_base = front.api_base();
        o.trusted_certificate_pem = certificate.certificate_pem;
        o.max_connections = 1;
        // Discord's 50 a second would be all the benchmark measured.
        o.global_per_second = 1'000'000'000;
        rest = std::make_unique<host::transport::HttpsRest>(loop.clock(), o);
    }

    host::EventLoop loop{host::EventLoop::Mode::real};
    emulator::Discord discord{loop.clock(), loop.executor()};
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    emulator::wire::RestFront front{discord, loop.executor(), certificate};
    host::Snowflake bot = discord.create_bot("Warden");
    std::unique_ptr<host::RestTransport> rest;
};

host::RestRequest me() {
    host::RestRequest r;
    r.method = "GET";
    r.path = "/users/@me";
    return r;
}

// One request, the loop run until it is answered and no longer: EventLoop::run_task on a real
// clock waits for the loop to stay idle a while, which would be all the benchmark measured.
host::RestResponse send(host::EventLoop& loop, host::RestTransport& rest) {
    auto& context = loop.context();
    std::optional<host::RestResponse> answer;
    boost::asio::co_spawn(context, rest.send(me()), [&](std::exception_ptr error, host::RestResponse r) {
        answer = error ? host::RestResponse{0, "", {}} : std::move(r);
    });
    while (!answer) {
        if (context.stopped()) context.restart();
        context.run_one();
    }
    return std::move(*answer);
}

void run(benchmark::State& state, host::EventLoop& loop, host::RestTransport& rest, emulator::Discord& discord) {
    long long i = 0;
    for (auto _ : state) {
        auto answer = send(loop, rest);
        if (answer.status != 200) {
            state.SkipWithError("a request failed");
            break;
        }
        if (++i % 4096 == 0) discord.journal().clear();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RestKeptAliveConnection(benchmark::State& state) {
    WireBench b(true);
    run(state, b.loop, *b.rest, b.discord);
    state.counters["connections"] = static_cast<double>(b.front.connections());
}
BENCHMARK(BM_RestKeptAliveConnection)->UseRealTime();

void BM_RestNewTlsConnectionEachRequest(benchmark::State& state) {
    WireBench b(false);
    run(state, b.loop, *b.rest, b.discord);
    state.counters["connections"] = static_cast<double>(b.front.connections());
}
BENCHMARK(BM_RestNewTlsConnectionEachRequest)->UseRealTime();

void BM_RestInProcess(benchmark::State& state) {
    host::EventLoop loop(host::EventLoop::Mode::real);
    emulator::Discord discord(loop.clock(), loop.executor());
    auto connection = discord.connect(discord.create_bot("Warden"));
    run(state, loop, *connection.rest, discord);
}
BENCHMARK(BM_RestInProcess)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
