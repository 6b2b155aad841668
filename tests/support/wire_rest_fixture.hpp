// The HTTPS REST transport against the emulator's REST front over loopback sockets, TLS verified
// against the certificate made for the test, on virtual time.
#pragma once
#include "emulator/discord.hpp"
#include "emulator/wire/rest_front.hpp"
#include "emulator/wire/test_certificate.hpp"
#include "host/loop.hpp"
#include "host/transport/https_rest.hpp"
#include "tests/support/logs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wire_test {

using host::RestRequest;
using host::RestResponse;
using host::Snowflake;
using host::json;
using host::transport::HttpsRest;
using host::transport::HttpsRestOptions;

inline std::string sid(Snowflake id) { return std::to_string(id); }

inline RestRequest request(std::string method, std::string path, std::optional<json> body = std::nullopt,
                           std::optional<std::string> reason = std::nullopt) {
    RestRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (body) r.body = body->dump();
    r.reason = std::move(reason);
    return r;
}

class WireRestTest : public ::testing::Test {
protected:
    WireRestTest() {
        front.start();
        g = discord.standard_guild(bot);
    }

    HttpsRestOptions options() {
        HttpsRestOptions o;
        o.token = discord.token(bot);
        o.api_base = front.api_base();
        o.trusted_certificate_pem = certificate.certificate_pem;
        return o;
    }
    std::unique_ptr<HttpsRest> client(HttpsRestOptions o) {
        return std::make_unique<HttpsRest>(loop.clock(), std::move(o), log.logger());
    }
    std::unique_ptr<HttpsRest> client() { return client(options()); }

    RestResponse send(HttpsRest& rest, RestRequest r) { return loop.run_task(rest.send(std::move(r))); }

    // The error `r` fails with, "" when it does not fail.
    std::string failure(HttpsRest& rest, RestRequest r) {
        try {
            send(rest, std::move(r));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Sends every request at once, each as its own task, and runs until all are answered; the
    // answers in the order of the requests (status 0 for one that failed).
    std::vector<RestResponse> send_all(HttpsRest& rest, std::vector<RestRequest> requests) {
        auto answers = std::make_shared<std::vector<std::optional<RestResponse>>>(requests.size());
        for (std::size_t i = 0; i < requests.size(); ++i)
            boost::asio::co_spawn(loop.executor(), sending(rest, std::move(requests[i]), answers, i),
                                  [answers, i](std::exception_ptr error) {
                                      if (error) (*answers)[i] = RestResponse{0, "", {}};
                                  });
        loop.run_until([&] {
            for (const auto& a : *answers)
                if (!a) return false;
            return true;
        });
        std::vector<RestResponse> out;
        for (auto& a : *answers) out.push_back(a.value_or(RestResponse{0, "", {}}));
        return out;
    }

    // When the emulator answered each request whose path is `path`, in order (monotonic seconds).
    std::vector<double> answered_at(const std::string& method, const std::string& path) {
        std::vector<double> out;
        for (const auto* e : discord.journal().find(method, path)) out.push_back(e->time);
        return out;
    }
    double now() { return loop.clock().monotonic(); }

    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    testing_support::CapturedLog log{"host"};
    emulator::Discord discord{loop.clock(), loop.executor()};
    emulator::wire::TestCertificate certificate = emulator::wire::make_test_certificate();
    emulator::wire::RestFront front{discord, loop.executor(), certificate};
    Snowflake bot = discord.create_bot("Warden");
    emulator::StandardGuild g;

private:
    static host::Async<void> sending(HttpsRest& rest, RestRequest r,
                                     std::shared_ptr<std::vector<std::optional<RestResponse>>> answers, std::size_t i) {
        RestResponse answer = co_await rest.send(std::move(r));
        (*answers)[i] = std::move(answer);
    }
};

}  // namespace wire_test
