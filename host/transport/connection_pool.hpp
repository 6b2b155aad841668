// Kept-alive HTTP/1.1 connections over TLS to one host, reused across requests: the most
// recently used idle connection goes first; the pool grows, up to its limit, while every
// connection is busy; a connection idle for `idle_timeout` is closed, and one the server closed
// (or wrote to unasked) while idle is dropped before it could carry a request.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/transport.hpp"
#include "host/transport/request_builder.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace host::transport {

struct PoolOptions {
    std::size_t max_connections = 8;
    // On the host clock (virtual seconds on a virtual-time loop: see host/socket_deadline.hpp).
    Duration connect_timeout = std::chrono::seconds{10};  // resolving and connecting
    Duration tls_timeout = std::chrono::seconds{10};      // the TLS handshake
    Duration read_timeout = std::chrono::seconds{60};     // sending a request and reading its answer
    Duration idle_timeout = std::chrono::seconds{15};
    std::size_t max_body = 32u * 1024u * 1024u;  // a larger answer fails with HttpError
    Duration virtual_grace = std::chrono::milliseconds{250};
};

class ConnectionPool {
public:
    // `tls` verifies the server's certificate; the host name is checked against it too.
    ConnectionPool(Clock& clock, std::shared_ptr<boost::asio::ssl::context> tls, std::string host, std::string port,
                   PoolOptions options);
    // Closes the pool (close()).
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Sends the request on an idle connection, or on a new one while the pool may grow (else
    // waits for one to be free), and reads the answer, any status. Throws HttpError for a
    // transport failure or time-out (its text begins with `what`), Cancelled when the caller
    // is cancelled.
    Async<RestResponse> exchange(WireRequest request, std::string what);

    // Closes every connection; requests still on one end with Cancelled, later ones fail with
    // HttpError.
    void close();

    std::size_t opened() const;  // connections opened so far
    std::size_t open() const;    // connections open now, busy or idle
    std::size_t idle() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace host::transport
