// The certificate the wire front presents: a client that trusts it alone completes a verified
// handshake with 127.0.0.1; a client that trusts only the system's store refuses it.
#include "emulator/wire/test_certificate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <optional>

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// Runs one handshake over loopback; returns the client's error (empty on success).
boost::system::error_code handshake(const emulator::wire::TestCertificate& served, bool trust_it) {
    asio::io_context io;
    ssl::context server_ctx = emulator::wire::server_context(served);
    ssl::context client_ctx(ssl::context::tls_client);
    client_ctx.set_verify_mode(ssl::verify_peer);
    if (trust_it)
        client_ctx.add_certificate_authority(asio::buffer(served.certificate_pem));
    else
        client_ctx.set_default_verify_paths();

    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto endpoint = acceptor.local_endpoint();
    std::optional<boost::system::error_code> client_error;

    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        ssl::stream<tcp::socket> stream(co_await acceptor.async_accept(asio::use_awaitable), server_ctx);
        boost::system::error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        ssl::stream<tcp::socket> stream(io, client_ctx);
        co_await stream.next_layer().async_connect(endpoint, asio::use_awaitable);
        stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
        boost::system::error_code ec;
        co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        client_error = ec;
    }, asio::detached);
    io.run();
    return client_error.value_or(asio::error::operation_aborted);
}

}  // namespace

TEST(TestCertificate, TrustedAloneItVerifiesAndTheSystemStoreRefusesIt) {
    const auto certificate = emulator::wire::make_test_certificate();
    EXPECT_FALSE(handshake(certificate, true)) << handshake(certificate, true).message();
    EXPECT_TRUE(handshake(certificate, false));
    // Each call makes a certificate of its own: trusting one does not trust another.
    EXPECT_NE(certificate.certificate_pem, emulator::wire::make_test_certificate().certificate_pem);
}
