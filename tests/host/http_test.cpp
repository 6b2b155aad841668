#include "emulator/cdn.hpp"
#include "host/http.hpp"
#include "host/loop.hpp"
#include "host/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>

using namespace std::chrono_literals;

using namespace host;

namespace {

std::string every_byte_value(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return bytes;
}

class HttpTest : public ::testing::Test {
protected:
    explicit HttpTest(EventLoop::Mode mode = EventLoop::Mode::virtual_time) : loop(mode), cdn(loop.executor()) {
        cdn.start();
    }

    HttpResponse get(const std::string& url, HttpOptions options = {}) {
        return loop.run_task(http_get(loop.clock(), url, options));
    }

    // The message of the HttpError that `url` fails with, or "" when it does not fail so.
    std::string failure(const std::string& url, HttpOptions options = {}) {
        try {
            get(url, options);
        } catch (const HttpError& e) {
            return e.what();
        }
        return "";
    }

    EventLoop loop;
    emulator::Cdn cdn;
};

class HttpModes : public HttpTest, public ::testing::WithParamInterface<EventLoop::Mode> {
protected:
    HttpModes() : HttpTest(GetParam()) {}
};

TEST_P(HttpModes, DownloadsBinaryBytesWhole) {
    // Larger than any single socket read, with NULs and every byte value.
    auto bytes = every_byte_value(300'000);
    cdn.put("/emojis/42.png", bytes);
    auto response = get(cdn.url("/emojis/42.png?size=96&quality=lossless"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), bytes.size());
    EXPECT_TRUE(response.body == bytes);
    EXPECT_EQ(response.headers["content-type"], "image/png");
    EXPECT_EQ(response.headers["content-length"], "300000");
    EXPECT_EQ(cdn.requests("/emojis/42.png"), 1u);
    // Nothing is left pending on the clock once the call has returned.
    double next = 0;
    EXPECT_FALSE(loop.clock().next_deadline(next));
    EXPECT_EQ(loop.clock().external_work(), 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, HttpModes,
                         ::testing::Values(EventLoop::Mode::virtual_time, EventLoop::Mode::real));

TEST_F(HttpTest, StatusesOtherThan200ComeBackAsResponses) {
    cdn.put("/icons/1/a.png", "png");
    cdn.put("/gone.png", "png");
    cdn.fail("/gone.png", 404);
    cdn.fail("/broken.png", 500);
    cdn.fail("/moved.png", 301);
    struct Case {
        const char* path;
        int status;
    };
    // 204 and 304 carry no body at all.
    cdn.fail("/empty.png", 204);
    cdn.fail("/same.png", 304);
    for (auto c : {Case{"/missing.png", 404}, Case{"/gone.png", 404}, Case{"/broken.png", 500},
                   Case{"/moved.png", 301}, Case{"/icons/1/a.png", 200}, Case{"/empty.png", 204},
                   Case{"/same.png", 304}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(get(cdn.url(c.path)).status, c.status);
    }
    for (const char* bodiless : {"/empty.png", "/same.png"}) {
        SCOPED_TRACE(bodiless);
        HttpResponse response = get(cdn.url(bodiless));
        EXPECT_EQ(response.body, "");
        EXPECT_EQ(response.headers.count("content-type"), 0u);
    }
    cdn.heal("/gone.png");
    EXPECT_EQ(get(cdn.url("/gone.png")).body, "png");
    cdn.remove("/gone.png");
    EXPECT_EQ(get(cdn.url("/gone.png")).status, 404);
}

TEST_F(HttpTest, BodyLimitIsInclusive) {
    cdn.put("/big.png", std::string(1000, 'x'));
    HttpOptions options;
    options.max_body = 1000;
    EXPECT_EQ(get(cdn.url("/big.png"), options).body.size(), 1000u);
    options.max_body = 999;
    double start = loop.clock().monotonic();
    auto message = failure(cdn.url("/big.png"), options);
    EXPECT_NE(message.find("too large"), std::string::npos) << message;
    EXPECT_EQ(loop.clock().monotonic(), start);
}

TEST_F(HttpTest, TransportFailuresThrowHttpError) {
    // A port nobody listens on: bind one, then let it go.
    unsigned short closed_port = 0;
    {
        boost::asio::ip::tcp::acceptor probe(loop.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = probe.local_endpoint().port();
    }
    cdn.put("/a.png", "png");
    double start = loop.clock().monotonic();
    auto expect_prompt_failure = [&](const std::string& url) {
        SCOPED_TRACE(url);
        auto message = failure(url);
        EXPECT_NE(message, "");
        // A failure is reported as it happens, not after sitting out a time-out.
        EXPECT_EQ(message.find("timed out"), std::string::npos) << message;
        EXPECT_EQ(loop.clock().monotonic(), start);
    };
    expect_prompt_failure("http://127.0.0.1:" + std::to_string(closed_port) + "/a.png");
    // TLS towards a plain HTTP server fails in the handshake.
    expect_prompt_failure("https://127.0.0.1:" + std::to_string(cdn.port()) + "/a.png");
    cdn.close_on_connect(true);
    expect_prompt_failure(cdn.url("/a.png"));
    EXPECT_EQ(cdn.connections(), 2u);
    EXPECT_EQ(loop.clock().external_work(), 0);
}

// A TLS server whose certificate no trust store knows: the client must refuse it.
Async<void> serve_self_signed(std::shared_ptr<boost::asio::ssl::context> context,
                              std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor) {
    auto socket = co_await acceptor->async_accept(boost::asio::use_awaitable);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *context);
    co_await stream.async_handshake(boost::asio::ssl::stream_base::server, boost::asio::use_awaitable);
}

std::shared_ptr<boost::asio::ssl::context> self_signed_context() {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    SSL_CTX_use_certificate(context->native_handle(), cert);
    SSL_CTX_use_PrivateKey(context->native_handle(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return context;
}

TEST_F(HttpTest, UntrustedCertificateIsRefused) {
    using boost::asio::ip::tcp;
    auto acceptor = std::make_shared<tcp::acceptor>(loop.executor(),
                                                    tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor->local_endpoint().port();
    boost::asio::co_spawn(loop.executor(), serve_self_signed(self_signed_context(), acceptor),
                          [](std::exception_ptr) {});
    auto message = failure("https://127.0.0.1:" + std::to_string(port) + "/a.png");
    EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
}

TEST_F(HttpTest, StalledServerTimesOutOnTheHostClock) {
    cdn.put("/slow.png", "png");
    cdn.stall("/slow.png");
    HttpOptions options;  // the default 30-second read time-out, in virtual seconds
    double start = loop.clock().monotonic();
    auto real_start = std::chrono::steady_clock::now();
    auto message = failure(cdn.url("/slow.png"), options);
    EXPECT_NE(message.find("timed out"), std::string::npos) << message;
    EXPECT_DOUBLE_EQ(loop.clock().monotonic() - start, options.read_timeout.count());
    // Real time spent is the grace during which the loop waited for the socket, not 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(2));
    EXPECT_EQ(cdn.requests("/slow.png"), 1u);
    // The server is still usable afterwards.
    cdn.heal("/slow.png");
    EXPECT_EQ(get(cdn.url("/slow.png")).body, "png");
}

TEST_F(HttpTest, CancellingTheCallerIsNotAnHttpError) {
    cdn.stall("/slow.png");
    bool http_error = false;
    bool cancelled = false;
    auto task = [](Clock& clock, std::string url, bool& http_error, bool& cancelled) -> Async<void> {
        try {
            co_await http_get(clock, url);
        } catch (const HttpError&) {
            http_error = true;
        } catch (const Cancelled&) {
            cancelled = true;
            throw;
        }
    };
    auto handle = spawn(loop.executor(), task(loop.clock(), cdn.url("/slow.png"), http_error, cancelled), "get");
    loop.run_until([&] { return cdn.requests() == 1; }, 1s);
    handle.cancel();
    loop.run_until([&] { return handle.done(); }, 1s);
    EXPECT_TRUE(handle.done());
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(http_error);
}

TEST(HttpUrl, ParsesAbsoluteHttpUrls) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* target;
    };
    for (auto c : {Case{"https://cdn.discordapp.com/icons/1/a.png?size=1024", true, "cdn.discordapp.com", "443",
                        "/icons/1/a.png?size=1024"},
                   Case{"HTTP://example.com", false, "example.com", "80", "/"},
                   Case{"http://example.com?x=1#frag", false, "example.com", "80", "/?x=1"},
                   Case{"http://127.0.0.1:8080/a#b", false, "127.0.0.1", "8080", "/a"},
                   Case{"https://[::1]:8443/x", true, "::1", "8443", "/x"}}) {
        SCOPED_TRACE(c.url);
        auto url = parse_http_url(c.url);
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.target, c.target);
    }
}

TEST_F(HttpTest, MalformedUrlsThrowHttpErrorWithoutConnecting) {
    for (std::string url : {"", "cdn.discordapp.com/a.png", "ftp://example.com/a", "http://", "http:///a",
                            "http://host:0/", "http://host:65536/", "http://host:8o/", "http://user:pw@host/",
                            "http://[::1/", "http://a:b:c/", "http://host/a b", "http://[v1.x]/a",
                            "http://host/a\r\nX-Injected: 1", "http://host/{a}?sig=Zq9sig"}) {
        SCOPED_TRACE(url);
        EXPECT_NE(failure(url), "");
    }
    // User information, queries and fragments may carry secrets: the error names the URL without them.
    for (std::string url : {"http://user:Zq9pw@host/a.png?sig=Zq9sig", "ftp://host/a.png?sig=Zq9sig#Zq9frag",
                            "https://host:0/a.png?sig=Zq9sig", "http://user:Zq9pw@host/a\nb"}) {
        SCOPED_TRACE(url);
        auto message = failure(url);
        EXPECT_NE(message, "");
        EXPECT_EQ(message.find("Zq9"), std::string::npos) << message;
    }
    EXPECT_EQ(failure("ftp://host/a.png?sig=Zq9sig"),
              "malformed URL 'ftp://host/a.png': scheme is neither http nor https");
    EXPECT_EQ(cdn.connections(), 0u);
}

}  // namespace
