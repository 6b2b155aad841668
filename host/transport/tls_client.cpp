/*
 * Builds the TLS context that sets which certificates are trusted and which protocol versions are
 * spoken, then ties a single session to the one host its peer must prove to be.
 */
#include "host/transport/tls_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

bool expect_peer(SSL* session, const std::string& host) {
    SSL_set_verify(session, SSL_VERIFY_PEER, nullptr);
    boost::system::error_code not_literal;
    boost::asio::ip::make_address(host, not_literal);
    if (!not_literal) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), host.c_str()) == 1;
    return SSL_set1_host(session, host.c_str()) == 1 && SSL_set_tlsext_host_name(session, host.c_str()) == 1;
}

}  // namespace host::transport
