#include "host/transport/tls_client.hpp"

#include <boost/asio/buffer.hpp>

#include <stdexcept>

namespace host::transport {

std::shared_ptr<boost::asio::ssl::context> tls_client_context(const std::optional<std::string>& trusted_pem) {
    namespace ssl = boost::asio::ssl;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (trusted_pem) {
        boost::system::error_code ec;
        context->add_certificate_authority(boost::asio::buffer(*trusted_pem), ec);
        if (ec) throw std::invalid_argument("trusted certificate: " + ec.message());
    } else {
        context->set_default_verify_paths();
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

}  // namespace host::transport
