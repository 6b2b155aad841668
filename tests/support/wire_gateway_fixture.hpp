// WSS gateway sessions against the emulator's gateway front over loopback sockets, TLS verified
// against the certificate made for the test, on virtual time: a receiver that records what it is
// handed, and the fixture that opens the gateway.
#pragma once
#include "emulator/discord.hpp"
#include "emulator/wire/gateway_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "host/transport/wss_gateway.hpp"
#include "tests/support/logs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wire_test {

using namespace std::chrono_literals;
using host::Snowflake;
using host::transport::ShardRange;
using host::transport::WssGateway;
using host::transport::WssGatewayOptions;

// The waits the sessions announced ("reconnecting in 1.3 s"), in seconds.
inline std::vector<double> announced_waits(testing_support::CaptureSink& sink) {
    std::vector<double> out;
    const std::string marker = "reconnecting in ";
    for (const auto& text : sink.texts()) {
        auto at = text.find(marker);
        if (at != std::string::npos) out.push_back(std::strtod(text.c_str() + at + marker.size(), nullptr));
    }
    return out;
}

class Recorder : public host::GatewayReceiver {
public:
    void receive(const host::GatewayEvent& event) override {
        events.push_back(event);
        if (on_receive) on_receive(event);
    }
    void closed(const host::GatewayClose& c) override {
        ++closes;
        close = c;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.name);
        return out;
    }
    std::size_t count(const std::string& name) const {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
    }

    std::vector<host::GatewayEvent> events;
    std::optional<host::GatewayClose> close;
    int closes = 0;
    // Called after each event is recorded (a slow receiver moves the clock here).
    std::function<void(const host::GatewayEvent&)> on_receive;
};

class WssGatewayTest : public ::testing::Test {
protected:
    WssGatewayTest() {
        bot = discord.create_bot("Guardian");
        g = discord.standard_guild(bot);
        front = std::make_unique<emulator::wire::GatewayFront>(discord, certificate, front_options());
        rest = discord.connect(bot);
    }
    ~WssGatewayTest() override {
        if (gateway) gateway->disconnect();
        loop.run_until_idle();
        gateway.reset();
        front.reset();
        loop.run_until_idle();
    }

    static emulator::wire::GatewayFrontOptions front_options() {
        emulator::wire::GatewayFrontOptions o;
        o.heartbeat_interval = 40s;
        return o;
    }

    WssGatewayOptions options() {
        WssGatewayOptions o;
        o.token = discord.token(bot);
        o.trusted_certificate_pem = certificate.certificate_pem;
        o.seed = 7;
        o.log = log.logger();
        // Real I/O holds virtual time still this long at most: long enough for a handshake on a
        // loaded machine, so that a case's connection is made before its virtual seconds run.
        o.wire.virtual_grace = 2s;
        return o;
    }

    // A table's next case starts afresh: the last case's gateway gone, its log and events forgotten.
    void next_case() {
        if (gateway) gateway->disconnect();
        loop.run_until_idle();
        log.sink().clear();
        recorder = Recorder();
    }

    void open(WssGatewayOptions o, host::intents::Intents intents = host::intents::unprivileged) {
        gateway = std::make_unique<WssGateway>(loop.clock(), *rest.rest, std::move(o));
        gateway->connect(recorder, intents);
        loop.run_until_idle();
    }

    // What the emulator sent the bot's sessions, in order, as the recorder should have it.
    std::vector<std::string> sent_texts() const {
        std::vector<std::string> out;
        for (const auto& s : discord.dispatched())
            if (s.bot == bot) out.push_back(s.event->name + " " + s.event->data);
        return out;
    }
    // What the recorder got, RESUMED left out (the wire's own, not an emulator event).
    std::vector<std::string> received_texts() const {
        std::vector<std::string> out;
        for (const auto& e : recorder.events)
            if (e.name != "RESUMED") out.push_back(e.name + " " + e.data);
        return out;
    }
    const host::transport::GatewaySession& session(std::size_t i = 0) const { return *gateway->sessions().at(i); }

    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    emulator::Discord discord{loop.clock(), loop.executor()};
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    testing_support::CapturedLog log{"host"};
    Snowflake bot = 0;
    emulator::StandardGuild g;
    std::unique_ptr<emulator::wire::GatewayFront> front;
    emulator::Connection rest;
    Recorder recorder;
    std::unique_ptr<WssGateway> gateway;
};

}  // namespace wire_test
