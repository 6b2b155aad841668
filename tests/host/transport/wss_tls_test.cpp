// The gateway's TLS over loopback sockets: the server's certificate must chain to the one trusted
// and name the host connected to, a host name is sent as the TLS server name, and a server that
// refuses the session with a fatal alert is an error that is retried ever less often.
#include "tests/support/raw_tls_server.hpp"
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
        next_case();
        front.reset();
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

// A server that refuses the TLS session with a fatal alert (it asks for a client certificate the
// bot does not have): each refusal is an error line naming the alert, and the tries come after
// waits that grow as after any connection that could not be made, up to their cap.
TEST_F(WssGatewayTest, AFatalAlertFromTheServerIsAnErrorNamingItAndTheTriesBackOff) {
    using testing_support::RefusingTlsServer;
    struct Case {
        RefusingTlsServer::Alert alert;
        const char* name;
    };
    const Case cases[] = {
        {RefusingTlsServer::Alert::certificate_required, "alert certificate required"},
        {RefusingTlsServer::Alert::handshake_failure, "alert handshake failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        RefusingTlsServer server(certificate, c.alert);
        discord.set_gateway_url(server.url());
        open(options());
        loop.run_for(300s);
        gateway->disconnect();
        loop.run_until_idle();

        EXPECT_TRUE(recorder.events.empty());
        const auto errors = log.sink().texts(testing_support::Level::err);
        ASSERT_FALSE(errors.empty());
        for (const auto& line : errors) EXPECT_NE(line.find(c.name), std::string::npos) << line;
        // One line a refusal (the server counts its last one as the client gives up, or just after).
        EXPECT_NEAR(static_cast<double>(errors.size()), server.refused(), 1.0);
        // 1 s doubling to 60 s, each jittered down to half at most: in five minutes, about ten
        // tries rather than hundreds, each after its announced wait.
        const auto waits = announced_waits(log.sink());
        EXPECT_EQ(waits.size(), errors.size());
        ASSERT_GE(waits.size(), 6u);
        EXPECT_LE(waits.size(), 14u);
        for (std::size_t i = 0; i < waits.size(); ++i) {
            const double full = std::min(60.0, static_cast<double>(1u << std::min<std::size_t>(i, 10)));
            EXPECT_GE(waits[i], full / 2 - 0.05) << i;
            EXPECT_LE(waits[i], full + 0.05) << i;
        }
    }
}

}  // namespace
