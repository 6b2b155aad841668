// The gateway's TLS over loopback sockets: the server's certificate must chain to the one trusted
// and name the host connected to, and a host name is sent as the TLS server name.
#include "tests/support/wire_gateway_fixture.hpp"

#include <string>
#include <vector>

using namespace wire_test;

namespace {

TEST_F(WssGatewayTest, AServerCertificateNotTrustedIsRefused) {
    auto other = emulator::wire::make_test_certificate();
    for (const std::optional<std::string>& trusted : {std::optional<std::string>(other.certificate_pem), std::optional<std::string>()}) {
        SCOPED_TRACE(trusted ? "another certificate trusted" : "the system's trust store");
        log.sink().clear();
        recorder = Recorder();
        auto o = options();
        o.trusted_certificate_pem = trusted;
        open(o);
        loop.run_for(30s);
        EXPECT_TRUE(recorder.events.empty());
        EXPECT_EQ(front->stats().connections, 0);
        EXPECT_EQ(session().counters().connections, 0);
        EXPECT_TRUE(log.sink().contains("certificate verify failed"));
        gateway->disconnect();
        loop.run_until_idle();
    }
}

// The gateway served under a host name and a certificate made for some name: the connection is
// made only when the certificate names the host connected to; a host name (never an address) is
// sent as the server name.
TEST_F(WssGatewayTest, TheCertificateMustNameTheHostAndAHostNameIsSent) {
    struct Case {
        const char* host;
        const char* names;  // the certificate's
        bool accepted;
        const char* server_name;  // sent in the handshake
    };
    const Case cases[] = {
        {"localhost", "DNS:localhost", true, "localhost"},
        {"localhost", "DNS:other.example", false, "localhost"},
        {"localhost", "IP:127.0.0.1", false, "localhost"},
        {"127.0.0.1", "IP:127.0.0.1", true, ""},
        {"127.0.0.1", "DNS:localhost", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " with a certificate for " + c.names);
        if (gateway) gateway->disconnect();
        loop.run_until_idle();
        front.reset();
        log.sink().clear();
        recorder = Recorder();
        const auto named = emulator::wire::make_test_certificate(c.names);
        auto fo = front_options();
        fo.host = c.host;
        front = std::make_unique<emulator::wire::GatewayFront>(discord, named, fo);
        auto o = options();
        o.trusted_certificate_pem = named.certificate_pem;
        open(o);
        loop.run_for(5s);

        const auto& names = front->stats().server_names;
        ASSERT_FALSE(names.empty());
        for (const auto& name : names) EXPECT_EQ(name, c.server_name);
        if (c.accepted) {
            EXPECT_EQ(recorder.count("READY"), 1u);
            EXPECT_EQ(front->stats().connections, 1);
        } else {
            EXPECT_TRUE(recorder.events.empty());
            EXPECT_EQ(front->stats().connections, 0);
            EXPECT_TRUE(log.sink().contains("certificate verify failed"));
        }
    }
}

}  // namespace
