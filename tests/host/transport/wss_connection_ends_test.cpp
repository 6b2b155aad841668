// One WSS connection against a server scripted byte by byte on a thread of its own (a blocking
// socket and OpenSSL by hand), on real sockets and a real clock: the ways a peer ends a connection
// or answers its upgrade that a server library would not produce on demand. The server's script
// runs to its end before the client reads, so everything it sent is in the client's socket at
// once, as it is when the peer's last bytes and its end arrive together.
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "host/spawn.hpp"
#include "host/transport/tls_client.hpp"
#include "host/transport/wss_connection.hpp"
#include "tests/support/raw_tls_server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wss_ends_test {

using namespace std::chrono_literals;
using host::Async;
using host::transport::WireClosed;
using host::transport::WireError;
using host::transport::WssConnection;
using testing_support::RawTlsServer;
using Script = RawTlsServer::Script;
using Peer = RawTlsServer::Connection;
namespace asio = boost::asio;

class WssEndsTest : public ::testing::Test {
protected:
    ~WssEndsTest() override { end(); }

    // A server that runs `script` on the connection the client then opens.
    void open(Script script) {
        end();
        server = std::make_unique<RawTlsServer>(certificate, std::move(script));
        client = loop.run_task(WssConnection::open(loop.clock(), *client_tls, server->url(), {}), 10s);
    }

    void end() {
        if (client) client->abort();
        loop.run_until_idle();
        client.reset();
        server.reset();
    }

    // A message from the client, which the scripts wait for before they go on.
    void cue() { loop.run_task(client->write("go", false), 10s); }

    // A server that answers the upgrade, waits for the client's cue and then ends as `finish` has
    // it; whether it got that far.
    bool ended_after_the_cue(void (*finish)(Peer&)) {
        open([finish](Peer& c) {
            c.accept_upgrade();
            c.read_frame();
            finish(c);
            c.hold_open();
        });
        cue();
        return server->reached_end(10s);
    }

    // What the client's reads give until one throws: each message's text, then the error's.
    struct Reads {
        std::vector<std::string> seen;
        bool ended = false;
        double seconds = 0;  // from the first read to the error
    };
    Reads read_to_the_end(host::Duration limit) { return until_the_reads_end(start_reading(), limit); }
    // The reads begun, not yet run.
    std::shared_ptr<Reads> start_reading() {
        auto reads = std::make_shared<Reads>();
        host::spawn(loop.executor(), [](std::shared_ptr<WssConnection> c, std::shared_ptr<Reads> out) -> Async<void> {
            try {
                for (;;) {
                    auto message = co_await c->read();
                    out->seen.emplace_back(message.bytes);
                }
            } catch (const WireClosed& e) {
                out->seen.push_back("closed with " + std::to_string(e.code()));
            } catch (const WireError& e) {
                out->seen.push_back(std::string("error: ") + e.what());
            }
            out->ended = true;
        }(client, reads), "client reads");
        return reads;
    }
    Reads until_the_reads_end(const std::shared_ptr<Reads>& reads, host::Duration limit) {
        // The loop is run a handler at a time: a writer that keeps it busy does not hold this up.
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
        while (!reads->ended && elapsed() < limit.count()) {
            if (loop.context().stopped()) loop.context().restart();
            loop.context().run_one_for(5ms);
        }
        reads->seconds = elapsed();
        return *reads;
    }

    host::EventLoop loop{host::EventLoop::Mode::real};
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    std::shared_ptr<asio::ssl::context> client_tls = host::transport::tls_client_context(certificate.certificate_pem);
    std::unique_ptr<RawTlsServer> server;
    std::shared_ptr<WssConnection> client;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The peer's end comes in the same wake as its last frame: the read that returns the frame leaves
// nothing for the socket to report again, and the next read meets the end rather than waiting for
// news that will never come.
TEST_F(WssEndsTest, TheLastFrameComesBackAndThenThePeersEndAtOnce) {
    struct Case {
        const char* end;
        void (*finish)(Peer&);
        const char* error;
    };
    const Case cases[] = {
        {"a FIN in the segment that carries the last frame",
         [](Peer& c) {
             c.cork();
             c.write(Peer::frame(0x1, "last"));
             c.end_with_fin();
         },
         "stream truncated"},
        {"a reset right behind the last frame",
         [](Peer& c) {
             c.write(Peer::frame(0x1, "last"));
             c.end_with_reset();
         },
         "reset by peer"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.end);
        ASSERT_TRUE(ended_after_the_cue(k.finish));
        const Reads reads = read_to_the_end(2s);
        EXPECT_LT(reads.seconds, 0.1);
        if (!reads.ended || reads.seen.size() != 2) {
            ADD_FAILURE() << "the reads gave " << ::testing::PrintToString(reads.seen)
                          << (reads.ended ? "" : ", and the last still waits");
            continue;
        }
        EXPECT_EQ(reads.seen[0], "last");
        EXPECT_TRUE(contains(reads.seen[1], k.error)) << reads.seen[1];
    }
}

// The server's pings and its reset come in one wake: the first pong's write meets the reset, and
// from then on the connection is broken for every operation. The read ends at once with the reset,
// the second pong is never waited for, and a write after it fails at once too.
TEST_F(WssEndsTest, AResetBehindTwoPingsFailsTheReadAndEveryWriteAtOnce) {
    ASSERT_TRUE(ended_after_the_cue([](Peer& c) {
        c.write(Peer::frame(0x9, "one") + Peer::frame(0x9, "two"));
        c.end_with_reset();
    }));
    const Reads reads = read_to_the_end(2s);
    EXPECT_LT(reads.seconds, 0.1);
    ASSERT_TRUE(reads.ended) << "the read still waits";
    ASSERT_EQ(reads.seen.size(), 1u) << ::testing::PrintToString(reads.seen);
    EXPECT_TRUE(contains(reads.seen[0], "reset by peer")) << reads.seen[0];
    const auto start = std::chrono::steady_clock::now();
    try {
        loop.run_task(client->write("after", false), 2s);
        ADD_FAILURE() << "a write on a broken connection went through";
    } catch (const WireError& e) {
        EXPECT_TRUE(contains(e.what(), "reset by peer")) << e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the write did not fail as the connection did: " << e.what();
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.1);
}

// The server's message and ping are read; a second message, a second ping and the server's reset
// come before the first pong is written, which meets the reset. Writing is over, but the reads go
// on to the second message, then end at once with the reset.
TEST_F(WssEndsTest, APongThatMetTheResetLeavesTheReadsTheMessagesAheadOfIt) {
    auto go = std::make_shared<std::atomic<bool>>(false);
    open([go](Peer& c) {
        c.accept_upgrade();
        c.read_frame();
        c.write(Peer::frame(0x1, "first") + Peer::frame(0x9, "one"));
        while (!go->load()) std::this_thread::sleep_for(1ms);
        c.write(Peer::frame(0x1, "second") + Peer::frame(0x9, "two"));
        c.end_with_reset();
        c.hold_open();
    });
    cue();
    // The first message and its ping in one read, taken in before the rest is sent.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(loop.run_task(client->read(), 2s).bytes, "first");
    go->store(true);
    ASSERT_TRUE(server->reached_end(10s));
    std::this_thread::sleep_for(20ms);
    const Reads reads = read_to_the_end(2s);
    EXPECT_LT(reads.seconds, 0.1);
    ASSERT_EQ(reads.seen.size(), 2u) << ::testing::PrintToString(reads.seen);
    EXPECT_EQ(reads.seen[0], "second");
    EXPECT_TRUE(contains(reads.seen[1], "reset by peer")) << reads.seen[1];
}

// The client's close begins in the caller's turn, before its read: with no read in progress the
// close reads for the server's answer itself, and the read begun beside it takes over. The answer
// comes once both wait for it, and every message the server sent ahead of it comes to the read
// once.
TEST_F(WssEndsTest, AReadBegunBesideACloseReadingForItsAnswerGetsEveryMessageOnce) {
    auto go = std::make_shared<std::atomic<bool>>(false);
    open([go](Peer& c) {
        c.accept_upgrade();
        const int code = c.read_until_close_frame().code;
        while (!go->load()) std::this_thread::sleep_for(1ms);
        c.write(Peer::frame(0x1, "one") + Peer::frame(0x1, "two") + Peer::frame(0x1, "three") + Peer::close_frame(code));
        c.send_close_notify();
        c.read_close_notify();
        c.hold_open();
    });
    auto closed = std::make_shared<bool>(false);
    host::spawn(loop.executor(), [](std::shared_ptr<WssConnection> c, std::shared_ptr<bool> done) -> Async<void> {
        co_await c->close(1000);
        *done = true;
    }(client, closed), "client closes");
    auto started = start_reading();
    loop.run_until_idle();
    go->store(true);
    const Reads reads = until_the_reads_end(started, 10s);
    ASSERT_EQ(reads.seen.size(), 4u) << ::testing::PrintToString(reads.seen);
    EXPECT_EQ(std::vector<std::string>(reads.seen.begin(), reads.seen.begin() + 3),
              (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(contains(reads.seen[3], "closed")) << reads.seen[3];
    EXPECT_TRUE(loop.run_until([&] { return *closed; }, 10s));
    EXPECT_LT(reads.seconds, 1.0);
}

// A ping, then the server's reset, then the client's close, begun at each point of the read's
// progress: before the read took the ping in, while its pong meets the reset, after the read
// ended. Whichever operation meets the reset first, the close ends at once.
TEST_F(WssEndsTest, TheClientsCloseAfterAPingAndAResetEndsAtOnce) {
    for (int steps = 0; steps < 10; ++steps) {
        SCOPED_TRACE("the close begun after " + std::to_string(steps) + " step(s) of the loop");
        ASSERT_TRUE(ended_after_the_cue([](Peer& c) {
            c.write(Peer::frame(0x9, "one"));
            c.end_with_reset();
        }));
        auto read_over = std::make_shared<bool>(false);
        auto closed = std::make_shared<bool>(false);
        host::spawn(loop.executor(), [](std::shared_ptr<WssConnection> c, std::shared_ptr<bool> over) -> Async<void> {
            try {
                for (;;) co_await c->read();
            } catch (const std::exception&) {
            }
            *over = true;
        }(client, read_over), "client reads");
        for (int i = 0; i < steps; ++i) {
            if (loop.context().stopped()) loop.context().restart();
            loop.context().run_one_for(20ms);
        }
        const auto start = std::chrono::steady_clock::now();
        host::spawn(loop.executor(), [](std::shared_ptr<WssConnection> c, std::shared_ptr<bool> done) -> Async<void> {
            co_await c->close(1000);
            *done = true;
        }(client, closed), "client closes");
        EXPECT_TRUE(loop.run_until([&] { return *closed && *read_over; }, 10s));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.1);
        EXPECT_FALSE(client->is_open());
    }
}

// The server's close frame and its close_notify came right behind the upgrade's answer: the
// close_notify is in hand when the client has answered the close, and ends the TLS close there.
TEST_F(WssEndsTest, ACloseNotifyAlreadyInEndsTheCloseAtOnce) {
    auto closed_cleanly = std::make_shared<bool>(false);
    open([closed_cleanly](Peer& c) {
        c.accept_upgrade({}, Peer::close_frame(4000));
        c.send_close_notify();
        const auto answer = c.read_until_close_frame();
        *closed_cleanly = answer.code == 4000 && c.read_close_notify();
        c.hold_open();
    });
    const Reads reads = read_to_the_end(10s);
    EXPECT_EQ(reads.seen, std::vector<std::string>{"closed with 4000"});
    EXPECT_LT(reads.seconds, 0.1);
    EXPECT_FALSE(client->is_open());
    ASSERT_TRUE(server->reached_end(10s));
    EXPECT_TRUE(*closed_cleanly) << "the client's close frame and close_notify";
}

// A fatal alert ends the connection with an error that names it; the peer's close_notify is the
// end of the stream, and an error another connection left on the thread is not this one's.
TEST_F(WssEndsTest, AFatalAlertIsAnErrorNamingItAndACleanCloseIsNot) {
    struct Case {
        const char* what;
        void (*finish)(Peer&);
        bool stale_error;
        const char* error;
    };
    const Case cases[] = {
        {"a fatal alert", [](Peer& c) { c.provoke_fatal_alert(); }, false, "alert bad record mac"},
        {"a close_notify, with a stale error on the thread", [](Peer& c) { c.send_close_notify(); }, true,
         "End of file"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_TRUE(ended_after_the_cue(k.finish));
        ERR_clear_error();
        if (k.stale_error) ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);
        const Reads reads = read_to_the_end(2s);
        ERR_clear_error();
        ASSERT_EQ(reads.seen.size(), 1u);
        EXPECT_TRUE(contains(reads.seen[0], k.error)) << reads.seen[0];
        EXPECT_FALSE(contains(reads.seen[0], "certificate")) << reads.seen[0];
    }
}

// The client asks for no extension and no subprotocol: an answer that names one speaks a protocol
// the client cannot read.
TEST_F(WssEndsTest, AnUpgradeAnswerNamingWhatWasNeverAskedForIsRefused) {
    for (const char* header : {"Sec-WebSocket-Extensions: permessage-deflate\r\n", "Sec-WebSocket-Protocol: chat\r\n"}) {
        SCOPED_TRACE(header);
        end();
        server = std::make_unique<RawTlsServer>(certificate, [header](Peer& c) {
            c.accept_upgrade(header);
            c.hold_open();
        });
        try {
            loop.run_task(WssConnection::open(loop.clock(), *client_tls, server->url(), {}), 10s);
            ADD_FAILURE() << "the connection was opened";
        } catch (const WireError& e) {
            EXPECT_TRUE(contains(e.what(), "never asked for")) << e.what();
        }
    }
}

// Writes go on, as a heartbeat's do, while the client answers the server's close: they are let go
// rather than failed, so the writer (which takes a failed write for a broken connection and cuts
// it) never cuts the TLS close short.
TEST_F(WssEndsTest, AWriteDuringTheCloseLeavesTheCloseWhole) {
    auto closed_cleanly = std::make_shared<bool>(false);
    open([closed_cleanly](Peer& c) {
        c.accept_upgrade();
        c.read_frame();
        c.write(Peer::close_frame(4000));
        const auto answer = c.read_until_close_frame();
        *closed_cleanly = answer.code == 4000 && c.read_close_notify();
        c.send_close_notify();
        c.hold_open();
    });
    cue();
    struct Writer {
        bool stop = false;
        std::string failure;
    };
    auto writer = std::make_shared<Writer>();
    host::spawn(loop.executor(), [](std::shared_ptr<WssConnection> c, std::shared_ptr<Writer> w) -> Async<void> {
        const auto executor = co_await asio::this_coro::executor;
        while (!w->stop) {
            try {
                co_await c->write("beat", false);
            } catch (const WireError& e) {
                w->failure = e.what();
                c->abort();
                co_return;
            }
            co_await asio::post(executor, asio::use_awaitable);
        }
    }(client, writer), "client beats");
    const Reads reads = read_to_the_end(10s);
    writer->stop = true;
    EXPECT_EQ(reads.seen, std::vector<std::string>{"closed with 4000"});
    EXPECT_EQ(writer->failure, "");
    ASSERT_TRUE(server->reached_end(10s));
    EXPECT_TRUE(*closed_cleanly) << "the client's close frame and close_notify";
}

}  // namespace wss_ends_test
