// The TLS settings of a client of Discord's: TLS 1.2 or later, the peer's certificate verified
// against the system's trust store or, when one is given, against that certificate alone, and
// for the host connected to.
#pragma once
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace host::transport {

// Throws std::invalid_argument when `trusted_pem` is given but does not load.
std::shared_ptr<boost::asio::ssl::context> tls_client_context(const std::optional<std::string>& trusted_pem);

// Before the handshake: the peer of `session` must show a certificate that chains to a trusted one
// and names `host`, a DNS name or, for a literal, an IP address. A name (never an address) is sent
// as the server name, by which servers pick their certificate. False when the session refuses
// either setting.
bool expect_peer(SSL* session, const std::string& host);

}  // namespace host::transport
