// Gateway events over the wire beside the in-process path and beside the floor of the same bytes,
// on the same events (member updates in a guild of 1,000 members, 100 roles and 200 channels) and
// the same one counting listener.
//
// Over the wire: the emulator's gateway front, on a thread and a loop of its own, writes the events
// as Discord does (dispatches with their sequence numbers, zlib-stream compressed, over WebSocket
// and TLS on 127.0.0.1); the bot, on the bench's thread, runs its loop as the live runner does and
// reads, inflates and parses each event into its cache and calls the listener. The CPU figures are
// the bot thread's alone: what a bot spends receiving (the sender is Discord's share). Arg 1: one
// event at a time, every half millisecond, a wake for each, as on a quiet guild. Arg 64: bursts
// written while the bot sleeps, so that it finds them queued and reads them back to back, a wake
// for each burst. Arg 512: a backlog, as after a resume or in a raid, read back to back: the one
// wake is shared by eight times as many events. After back-pressure: one event at a time again, on
// a connection whose writes once had to wait for room (the front stopped reading while the bot sent
// more than the sockets hold), as a bot's connection may after a burst of commands: a read must
// still cost one wake.
// In process: the same JSON text handed to the bot directly, as the emulator's in-process session
// does.
// The floor: what the same bytes cost at the least: the TLS records decrypted, the zlib-stream
// inflated and each message parsed, and nothing else (stages 1, 2 and 3 stop after each). The floor
// of a wake: a thread that sleeps in epoll_wait until a record's worth of bytes arrives on a
// loopback socket and reads them, and does nothing else: the least that one event at a time costs
// on this machine besides the floor of the bytes.
// Idle: a connected session with nothing arriving: the bot thread's CPU per second.
#include "bench/gateway_payloads.hpp"
#include "bench/thread_cpu.hpp"
#include "emulator/discord.hpp"
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/bot.hpp"
#include "host/loop.hpp"
#include "host/models.hpp"
#include "host/transport/tls_client.hpp"
#include "host/transport/wss_gateway.hpp"
#include "host/transport/zlib_stream.hpp"
#include "tests/support/server_frame.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <simdjson.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bench_support;
using namespace std::chrono_literals;
namespace asio = boost::asio;

std::string dispatch(const std::string& name, std::int64_t seq, const std::string& data) {
    return fmt::format(R"({{"t":"{}","s":{},"op":0,"d":{}}})", name, seq, data);
}

// The member updates as the front writes them, each a whole gateway message.
const std::vector<std::string>& update_messages() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        const auto updates = member_updates(4096);
        for (std::size_t i = 0; i < updates.size(); ++i)
            out.push_back(dispatch("GUILD_MEMBER_UPDATE", 1001 + static_cast<std::int64_t>(i), updates[i]));
        return out;
    }();
    return texts;
}

// The bot thread's CPU time spent in the kernel, in seconds.
double thread_kernel_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) * 1e-6;
}

// How many times the bench's thread (the bot's) has gone to sleep waiting for something.
long thread_sleeps() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// How many times this thread's loop came back from the kernel with readiness to report (see
// epoll_wait below): a wake, whether or not it slept first, and whether or not it brought any work.
thread_local long loop_wakes = 0;

}  // namespace

// Asio's loop asks the kernel for readiness with epoll_wait; the calls are counted on their way to
// the C library, the one place a wake that brings nothing to do can be seen.
extern "C" __attribute__((visibility("default"))) int epoll_wait(int poller, epoll_event* events, int most,
                                                                 int timeout) {
    using Call = int (*)(int, epoll_event*, int, int);
    static const auto next = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "epoll_wait"));
    const int n = next(poller, events, most, timeout);
    if (n > 0) ++loop_wakes;
    return n;
}

namespace {

std::shared_ptr<spdlog::logger> quiet_logger() {
    return std::make_shared<spdlog::logger>("host", std::make_shared<spdlog::sinks::null_sink_mt>());
}

// GET /gateway/bot answered with the front's address, on the bot's own thread: the bot asks for
// nothing else here.
class GatewayAddress : public host::RestTransport {
public:
    explicit GatewayAddress(std::string url) : url_(std::move(url)) {}
    host::Async<host::RestResponse> send(host::RestRequest request) override {
        host::RestResponse r;
        if (request.method == "GET" && request.path == "/gateway/bot") {
            r.body = fmt::format(R"({{"url":"{}","shards":1,"session_start_limit":)"
                                 R"({{"total":1000,"remaining":1000,"reset_after":0,"max_concurrency":1}}}})",
                                 url_);
        } else {
            r.status = 404;
            r.body = R"({"message":"404: Not Found","code":0})";
        }
        co_return r;
    }

private:
    std::string url_;
};

// The emulated Discord and its gateway front, served from a thread of their own.
class FrontThread {
public:
    FrontThread() : thread_([this] { serve(); }) {}
    ~FrontThread() {
        asio::post(loop.context(), [this] { loop.context().stop(); });
        thread_.join();
    }

    // Runs `fn` on the front's thread.
    template <class F>
    void post(F fn) {
        asio::post(loop.context(), std::move(fn));
    }

    // Writes the next `count` member updates.
    void write(std::size_t count) {
        post([this, count] {
            const auto& texts = update_messages();
            for (std::size_t k = 0; k < count; ++k) front.send_message(texts[next_++ % texts.size()]);
        });
    }

    // Writes the next `count` member updates one at a time, one every `period`.
    void write_paced(std::size_t count, std::chrono::microseconds period) {
        post([this, count, period] { asio::co_spawn(loop.context(), pace(count, period), asio::detached); });
    }

    std::shared_ptr<spdlog::logger> quiet = quiet_logger();
    host::EventLoop loop{host::EventLoop::Mode::real, {}, quiet};
    emulator::Discord discord{loop.clock(), loop.executor()};
    host::Snowflake bot_user = discord.create_bot("Bench");
    std::string token = discord.token(bot_user);
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    emulator::wire::GatewayFront front{discord, certificate};
    std::string url = front.url();

private:
    asio::awaitable<void> pace(std::size_t count, std::chrono::microseconds period) {
        const auto& texts = update_messages();
        asio::steady_timer timer(loop.context());
        auto next = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < count; ++k) {
            next += period;
            timer.expires_at(next);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            front.send_message(texts[next_++ % texts.size()]);
        }
    }

    void serve() {
        // Named apart from the bot's thread, for profilers.
        pthread_setname_np(pthread_self(), "front");
        auto work = asio::make_work_guard(loop.context());
        loop.context().run();
    }

    std::size_t next_ = 0;  // the next update written, on the front's thread
    std::thread thread_;  // last: it starts once the rest is built
};

// How the live runner runs its loop: blocking in the kernel until there is work, until stopped.
void run_live(host::EventLoop& loop) { loop.run(); }
void stop_live(host::EventLoop& loop) { loop.stop(); }

// The bot connected to the front over the wire, kept for every run of every wire benchmark.
struct WireBot {
    WireBot() {
        host::transport::WssGatewayOptions o;
        o.token = front.token;
        o.trusted_certificate_pem = front.certificate.certificate_pem;
        o.log = quiet;
        gateway = std::make_unique<host::transport::WssGateway>(loop.clock(), rest, std::move(o));
        host::BotOptions options;
        options.loggers[host::kHostLogger] = quiet;
        bot = std::make_unique<host::Bot>(loop, rest, *gateway, options);
        bot->add_listener<host::MemberPtr, host::MemberPtr>(
            "member_update", [this](host::MemberPtr, host::MemberPtr) -> host::Async<void> {
                if (++seen >= target) stop_live(loop);
                co_return;
            });
        bot->connect();
        if (!loop.run_until([&] { return bot->is_ready(); }, 30s)) throw std::runtime_error("the bot did not get ready");
        // The guild comes as Discord sends a guild the bot joins.
        front.post([this] { front.front.send_message(dispatch("GUILD_CREATE", 1000, guild_create_json())); });
        if (!loop.run_until([&] { return bot->get_guild(kGuild) != nullptr; }, 30s))
            throw std::runtime_error("the guild did not come");
    }
    ~WireBot() {
        bot->close();
        loop.run_until([&] { return !gateway->running(); }, 10s);
    }

    // Runs the loop the live way until the listener has seen `until` updates in all.
    void receive(long long until) {
        target = until;
        while (seen < until) run_live(loop);
    }

    std::shared_ptr<spdlog::logger> quiet = quiet_logger();
    FrontThread front;
    host::EventLoop loop{host::EventLoop::Mode::real, {}, quiet};
    GatewayAddress rest{front.url};
    std::unique_ptr<host::transport::WssGateway> gateway;
    std::unique_ptr<host::Bot> bot;
    long long seen = 0;
    long long target = 0;
};

std::unique_ptr<WireBot> wire_bot;

WireBot& wire() {
    if (!wire_bot) wire_bot = std::make_unique<WireBot>();
    return *wire_bot;
}

// Member updates over the wire to `w`, one at a time or in bursts (the benchmark's argument).
void receive_updates(benchmark::State& state, WireBot& w) {
    const auto burst = static_cast<std::size_t>(state.range(0));
    // One at a time: a run of updates every half millisecond, a wake for each; the loop is stopped
    // once a run is in, as a live bot's never is.
    constexpr std::size_t kPacedRun = 200;
    const long long start = w.seen;
    long long expected = start;
    long bench_sleeps = 0;
    double cpu = 0;
    double kernel = 0;
    long wakes = 0;
    const long sleeps_before = thread_sleeps();
    for (auto _ : state) {
        if (burst == 1) {
            expected += static_cast<long long>(kPacedRun);
            w.front.write_paced(kPacedRun, 500us);
        } else {
            expected += static_cast<long long>(burst);
            w.front.write(burst);
        }
        // From here on the thread's time is the bot's: handing the sender its orders (a post that
        // wakes the front's loop, a system call) is Discord's share.
        const double cpu_before = thread_cpu_seconds();
        const double kernel_before = thread_kernel_seconds();
        const long wakes_before = loop_wakes;
        if (burst != 1) {
            // Time enough for the front to write them all (3 ms for each 64): the bot sleeps
            // meanwhile. Its waking stands for the wake in which a live bot finds a backlog, and
            // is counted.
            std::this_thread::sleep_for(3ms * ((burst + 63) / 64));
            ++bench_sleeps;
        }
        w.receive(expected);
        cpu += thread_cpu_seconds() - cpu_before;
        kernel += thread_kernel_seconds() - kernel_before;
        wakes += loop_wakes - wakes_before;
    }
    const long sleeps = thread_sleeps() - sleeps_before - bench_sleeps;
    const long long received = w.seen - start;
    state.SetItemsProcessed(received);
    state.counters["rx_cpu_us_per_event"] = cpu * 1e6 / static_cast<double>(received);
    state.counters["rx_kernel_us_per_event"] = kernel * 1e6 / static_cast<double>(received);
    // The times the bot waited for the socket, per event.
    state.counters["rx_wakes_per_event"] = static_cast<double>(sleeps) / static_cast<double>(received);
    // The times its loop came back from the kernel, per event: one a read one at a time, unless the
    // loop also wakes for nothing.
    state.counters["rx_loop_wakes_per_event"] = static_cast<double>(wakes) / static_cast<double>(received);
}

void BM_MemberUpdateOverTheWire(benchmark::State& state) { receive_updates(state, wire()); }
BENCHMARK(BM_MemberUpdateOverTheWire)->Arg(1)->Arg(64)->Arg(512)->UseRealTime();

// The bot's writes wait for room once: the front's thread stops (and its reads with it) while the
// bot sends commands under the front's limit of 1 MB each, 12 MB together, more than the bot's send
// buffer (4 MB at most here) and the front's receive window (a socket's that has read little) hold;
// then the front reads them all.
void meet_back_pressure(WireBot& w) {
    std::promise<void> release;
    std::atomic<bool> stopped{false};
    w.front.post([released = release.get_future(), &stopped]() mutable {
        stopped = true;
        released.wait();
    });
    while (!stopped) std::this_thread::sleep_for(1ms);
    host::MemberRequest request;
    request.guild_id = kGuild;
    request.query = std::string(1000 * 1000, 'q');
    for (int k = 0; k < 12; ++k) w.gateway->request_guild_members(request);
    w.loop.run_for(host::Duration(0.3));
    release.set_value();
    // Time enough for the front to read them (a few ms) many times over.
    w.loop.run_for(host::Duration(1.0));
}

std::unique_ptr<WireBot> pressed_wire_bot;

void BM_MemberUpdateOverTheWireAfterBackPressure(benchmark::State& state) {
    if (!pressed_wire_bot) {
        pressed_wire_bot = std::make_unique<WireBot>();
        meet_back_pressure(*pressed_wire_bot);
    }
    receive_updates(state, *pressed_wire_bot);
}
BENCHMARK(BM_MemberUpdateOverTheWireAfterBackPressure)->Arg(1)->UseRealTime();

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

// ---------------------------------------------------------------- the floor

// A TLS session in memory between a server with the front's certificate and a client with the
// bot's settings: the records the server writes are the ones the bot would read.
class MemoryTls {
public:
    MemoryTls(const emulator::wire::TestCertificate& certificate)
        : server_context_(emulator::wire::server_context(certificate)),
          client_context_(host::transport::tls_client_context(certificate.certificate_pem)),
          server_(SSL_new(server_context_.native_handle())),
          client_(SSL_new(client_context_->native_handle())) {
        SSL_set_bio(server_, server_in_ = BIO_new(BIO_s_mem()), server_out_ = BIO_new(BIO_s_mem()));
        SSL_set_bio(client_, client_in_ = BIO_new(BIO_s_mem()), client_out_ = BIO_new(BIO_s_mem()));
        SSL_set_accept_state(server_);
        SSL_set_connect_state(client_);
        // As the bot's session reads: all the bytes at hand at once.
        SSL_set_read_ahead(client_, 1);
        for (int round = 0; round < 16 && !(SSL_is_init_finished(server_) && SSL_is_init_finished(client_)); ++round) {
            SSL_do_handshake(client_);
            move(client_out_, server_in_);
            SSL_do_handshake(server_);
            move(server_out_, client_in_);
        }
        if (!SSL_is_init_finished(server_) || !SSL_is_init_finished(client_))
            throw std::runtime_error("the in-memory TLS handshake did not finish");
    }
    ~MemoryTls() {
        SSL_free(client_);
        SSL_free(server_);
    }
    MemoryTls(const MemoryTls&) = delete;
    MemoryTls& operator=(const MemoryTls&) = delete;

    // The record(s) the server writes for `bytes`.
    std::string seal(std::string_view bytes) {
        SSL_write(server_, bytes.data(), static_cast<int>(bytes.size()));
        std::string out(static_cast<std::size_t>(BIO_ctrl_pending(server_out_)), '\0');
        BIO_read(server_out_, out.data(), static_cast<int>(out.size()));
        return out;
    }
    // Hands the session `bytes` as a read from the socket would, then each record's plaintext to
    // `take` as the session yields it.
    template <class Take>
    void open(std::string_view bytes, std::string& plain, Take&& take) {
        BIO_write(client_in_, bytes.data(), static_cast<int>(bytes.size()));
        plain.resize(16384);
        for (;;) {
            const int n = SSL_read(client_, plain.data(), static_cast<int>(plain.size()));
            if (n <= 0) break;
            take(std::string_view(plain.data(), static_cast<std::size_t>(n)));
        }
    }

private:
    static void move(BIO* from, BIO* to) {
        char chunk[16384];
        int n = 0;
        while ((n = BIO_read(from, chunk, sizeof chunk)) > 0) BIO_write(to, chunk, n);
    }
    asio::ssl::context server_context_;
    std::shared_ptr<asio::ssl::context> client_context_;
    SSL* server_;
    SSL* client_;
    BIO *server_in_ = nullptr, *server_out_ = nullptr, *client_in_ = nullptr, *client_out_ = nullptr;
};

// The updates as one connection would carry them, each its own record, in the reads of the size
// the bot makes.
struct SealedRound {
    explicit SealedRound(const emulator::wire::TestCertificate& certificate) : tls(certificate) {
        host::transport::ZlibStreamDeflater deflater;
        std::string stream;
        for (const auto& text : update_messages())
            stream += tls.seal(testing_support::server_frame(0x82, deflater.compress(text)));
        // The bot's TLS session reads the socket 64 KB at a time.
        constexpr std::size_t kRead = 64 * 1024;
        for (std::size_t at = 0; at < stream.size(); at += kRead) reads.push_back(stream.substr(at, kRead));
    }
    MemoryTls tls;
    std::vector<std::string> reads;
};

void BM_FloorOfTheSameBytes(benchmark::State& state) {
    const auto certificate = emulator::wire::make_test_certificate();
    simdjson::dom::parser parser;
    std::string plain;
    std::string message;
    long long events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto round = std::make_unique<SealedRound>(certificate);
        host::transport::ZlibStreamInflater inflater(16u << 20);
        state.ResumeTiming();
        for (const auto& read : round->reads) {
            round->tls.open(read, plain, [&](std::string_view frame) {
                if (state.range(0) == 1) {
                    ++events;
                    return;
                }
                // The frame header: two bytes, or four for a payload of 126 bytes or more.
                const std::size_t header = (static_cast<unsigned char>(frame[1]) & 0x7f) == 126 ? 4 : 2;
                message.clear();
                if (!inflater.feed(frame.substr(header), message)) state.SkipWithError("a split message");
                if (state.range(0) == 2) {
                    ++events;
                    return;
                }
                message.reserve(message.size() + simdjson::SIMDJSON_PADDING);
                simdjson::dom::element root;
                if (parser.parse(message.data(), message.size(), false).get(root)) state.SkipWithError("not JSON");
                benchmark::DoNotOptimize(root);
                ++events;
            });
        }
    }
    state.SetItemsProcessed(events);
    state.counters["cpu_us_per_event"] = benchmark::Counter(static_cast<double>(events) * 1e-6,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FloorOfTheSameBytes)->Iterations(40)->ArgName("stages")->DenseRange(1, 3);

// A loopback TCP connection made of plain sockets.
struct SocketPair {
    SocketPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        sender = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(sender, reinterpret_cast<sockaddr*>(&address), length) != 0)
            throw std::runtime_error("no loopback connection");
        receiver = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        const int on = 1;
        ::setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::fcntl(receiver, F_SETFL, ::fcntl(receiver, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair() {
        ::close(sender);
        ::close(receiver);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int sender = -1;
    int receiver = -1;
};

void BM_FloorOfOneWake(benchmark::State& state) {
    constexpr std::size_t kRun = 200;
    // The size of a member update's TLS record as the front writes it, on average.
    const SealedRound round(emulator::wire::make_test_certificate());
    std::size_t stream = 0;
    for (const auto& read : round.reads) stream += read.size();
    const std::size_t record = stream / update_messages().size();
    SocketPair sockets;
    const int poller = ::epoll_create1(0);
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLET;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, sockets.receiver, &watch);
    std::vector<char> buffer(32 * 1024);
    long long events = 0;
    double cpu = 0;
    for (auto _ : state) {
        std::thread sender([&] {
            const std::string bytes(record, 'x');
            auto next = std::chrono::steady_clock::now();
            for (std::size_t k = 0; k < kRun; ++k) {
                next += 500us;
                std::this_thread::sleep_until(next);
                ::send(sockets.sender, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
        });
        const double before = thread_cpu_seconds();
        std::size_t received = 0;
        while (received < kRun * record) {
            epoll_event ready{};
            ::epoll_wait(poller, &ready, 1, -1);
            const auto n = ::recv(sockets.receiver, buffer.data(), buffer.size(), 0);
            if (n > 0) received += static_cast<std::size_t>(n);
        }
        cpu += thread_cpu_seconds() - before;
        events += static_cast<long long>(kRun);
        sender.join();
    }
    ::close(poller);
    state.SetItemsProcessed(events);
    state.counters["rx_cpu_us_per_event"] = cpu * 1e6 / static_cast<double>(events);
}
BENCHMARK(BM_FloorOfOneWake)->Iterations(10)->UseRealTime();

// ---------------------------------------------------------------- idle

void BM_IdleConnectedSession(benchmark::State& state) {
    WireBot& w = wire();
    const double cpu_before = thread_cpu_seconds();
    const auto real_before = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // One span longer than Discord's heartbeat interval (41.25 s), so that it holds heartbeats:
        // the timer that ends it wakes the bot too.
        asio::steady_timer stop(w.loop.context(), 45s);
        stop.async_wait([&w](const boost::system::error_code&) { stop_live(w.loop); });
        run_live(w.loop);
    }
    const double cpu = thread_cpu_seconds() - cpu_before;
    const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - real_before).count();
    state.counters["rx_cpu_ms_per_s"] = cpu * 1e3 / real;
}
BENCHMARK(BM_IdleConnectedSession)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    wire_bot.reset();
    pressed_wire_bot.reset();
    benchmark::Shutdown();
    return 0;
}
