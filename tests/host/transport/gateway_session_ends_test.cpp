// One shard's gateway session against servers scripted byte by byte on threads of their own
// (tests/support/raw_tls_server.hpp), on real sockets and a real clock: how the session comes
// back from a connection that a server breaks in ways the emulator's front does not.
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "host/transport/gateway_session.hpp"
#include "host/transport/identify_limiter.hpp"
#include "host/transport/tls_client.hpp"
#include "tests/support/logs.hpp"
#include "tests/support/raw_tls_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shard_ends_test {

using namespace std::chrono_literals;
using host::transport::GatewaySession;
using host::transport::GatewaySessionOptions;
using host::transport::IdentifyLimiter;
using testing_support::RawTlsServer;
using Peer = RawTlsServer::Connection;

std::string text_frame(const std::string& text) { return Peer::frame(0x1, text); }

// Hello with a heartbeat interval no test here reaches.
const std::string kHello = R"({"op":10,"d":{"heartbeat_interval":41250}})";

class ShardEndsTest : public ::testing::Test {
protected:
    ~ShardEndsTest() override {
        session.reset();
        loop.run_until_idle();
    }

    void start(const std::string& url) {
        GatewaySessionOptions o;
        o.token = "a-token";
        o.compress = false;
        o.seed = 7;
        GatewaySession::Hooks hooks;
        hooks.dispatch = [this](const host::transport::ShardId&, const host::ParsedEvent& e) {
            dispatches.push_back(std::string(e.name));
        };
        hooks.ended = [this](const host::transport::ShardId&, host::GatewayClose close) { ended = close; };
        session = std::make_unique<GatewaySession>(loop.clock(), *client_tls, limiter, url, o, hooks, log.logger());
        session->start();
    }

    bool seen(const std::string& name) const {
        for (const auto& d : dispatches)
            if (d == name) return true;
        return false;
    }

    host::EventLoop loop{host::EventLoop::Mode::real};
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    std::shared_ptr<asio::ssl::context> client_tls = host::transport::tls_client_context(certificate.certificate_pem);
    testing_support::CapturedLog log{"host"};
    IdentifyLimiter limiter{loop.clock(), 1000, 1000, host::Duration(0), 1};
    std::vector<std::string> dispatches;
    std::optional<host::GatewayClose> ended;
    std::unique_ptr<GatewaySession> session;
};

// Each case with the kernel saying what each of the client's reads left, and without.
class ShardEndsReadCountTest : public ShardEndsTest, public ::testing::WithParamInterface<bool> {};

// The server sends two pings and resets the connection right behind them, once the session is
// READY: the first pong meets the reset, and the session reconnects and resumes at once rather
// than waiting on a connection that is gone.
TEST_F(ShardEndsTest, AResetRightAfterTwoPingsIsResumedAtOnce) {
    auto resume = std::make_shared<std::string>();
    RawTlsServer resumed(certificate, [resume](Peer& c) {
        c.accept_upgrade({}, text_frame(kHello));
        *resume = c.read_frame();
        c.write(text_frame(R"({"op":0,"s":2,"t":"RESUMED","d":{}})"));
        c.hold_open();
    });
    const std::string resume_url = resumed.url();
    // The pings and the reset go once the session has taken READY in and the loop stands still, so
    // they are all in the socket before its next read.
    auto go = std::make_shared<std::atomic<bool>>(false);
    RawTlsServer first(certificate, [resume_url, go](Peer& c) {
        c.accept_upgrade({}, text_frame(kHello));
        c.read_frame();  // the identify
        c.write(text_frame(R"({"op":0,"s":1,"t":"READY","d":{"session_id":"s-1","resume_gateway_url":")" +
                           resume_url + R"("}})"));
        while (!go->load()) std::this_thread::sleep_for(1ms);
        c.write(Peer::frame(0x9, "one") + Peer::frame(0x9, "two"));
        c.end_with_reset();
    });
    start(first.url());
    ASSERT_TRUE(loop.run_until([&] { return seen("READY"); }, 10s));
    go->store(true);
    ASSERT_TRUE(first.reached_end(10s));
    // The reset is in the client's socket behind the pings.
    std::this_thread::sleep_for(20ms);
    const auto reset = std::chrono::steady_clock::now();
    EXPECT_TRUE(loop.run_until([&] { return seen("RESUMED"); }, 3s));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - reset).count(), 1.0);
    EXPECT_NE(resume->find(R"("op":6)"), std::string::npos) << *resume;
    EXPECT_NE(resume->find(R"("session_id":"s-1")"), std::string::npos) << *resume;
    EXPECT_EQ(session->counters().connections, 2);
    EXPECT_EQ(session->counters().identifies, 1);
    EXPECT_EQ(session->counters().resumes, 1);
}

// Discord closes with a code that ends the session, and a reset follows its close frame (a server
// that closes with the client's bytes unread resets), while a write of the session's waits for
// room: the write meets the reset first. The reads still come to the close frame, and the session
// ends with its cause rather than reconnecting.
TEST_P(ShardEndsReadCountTest, ACloseThatEndsTheSessionIsReadThoughAWaitingWriteMetTheResetFirst) {
    auto go = std::make_shared<std::atomic<bool>>(false);
    RawTlsServer server(certificate, [go, counted = GetParam()](Peer& c) {
        if (!counted) c.uncount_client_reads();
        c.accept_upgrade({}, text_frame(kHello));
        c.read_frame();  // the identify
        c.write(text_frame(R"({"op":0,"s":1,"t":"READY","d":{"session_id":"s-1","resume_gateway_url":""}})"));
        // Nothing more is read: the client's large command fills the socket's buffers.
        while (!go->load()) std::this_thread::sleep_for(1ms);
        c.write(Peer::close_frame(4004));
        c.end_with_reset();
    });
    start(server.url());
    ASSERT_TRUE(loop.run_until([&] { return seen("READY"); }, 10s));
    // Larger than the two ends' socket buffers together.
    host::MemberRequest request;
    request.guild_id = 1;
    request.query = std::string(8u << 20, 'q');
    session->request_guild_members(request);
    loop.run_for(100ms);
    // The close frame and the reset are in the client's socket before the loop looks again.
    go->store(true);
    ASSERT_TRUE(server.reached_end(10s));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(loop.run_until([&] { return ended.has_value(); }, 3s)) << "the session did not end";
    EXPECT_EQ(ended->code, 4004);
    EXPECT_EQ(session->counters().connections, 1);
}

INSTANTIATE_TEST_SUITE_P(TheKernelCountsOrNot, ShardEndsReadCountTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Counted") : std::string("Uncounted");
                         });

}  // namespace shard_ends_test
