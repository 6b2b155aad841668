// The TLS settings of a client of Discord's: TLS 1.2 or later, the peer's certificate verified
// against the system's trust store or, when one is given, against that certificate alone.
#pragma once
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <optional>
#include <string>

namespace host::transport {

// Throws std::invalid_argument when `trusted_pem` is given but does not load.
std::shared_ptr<boost::asio::ssl::context> tls_client_context(const std::optional<std::string>& trusted_pem);

}  // namespace host::transport
