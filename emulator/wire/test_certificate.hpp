// A certificate made when a test starts, so the wire front serves TLS and the clients connect with
// verification on, trusting this certificate alone.
#pragma once
#include <boost/asio/ssl/context.hpp>

#include <string>

namespace emulator::wire {

struct TestCertificate {
    std::string certificate_pem;  // self-signed, for the names it was made for
    std::string private_key_pem;  // its EC P-256 key
};

// A fresh self-signed certificate for `names` (subject alternative names in OpenSSL's form),
// valid from an hour ago for a day. Throws std::runtime_error when OpenSSL refuses a step.
TestCertificate make_test_certificate(const std::string& names = "IP:127.0.0.1,DNS:localhost");

// A TLS 1.2+ server context that presents `certificate`.
boost::asio::ssl::context server_context(const TestCertificate& certificate);

}  // namespace emulator::wire
