/*
 * Carries a bot's REST calls into the emulated Discord as a coroutine: it waits out the latency,
 * parses the body and hands the request to execute_for_bot under the session's account. A Discord
 * that is gone and an outcome without an answer both end in the same ConnectionError. The session
 * holds the Discord only weakly, so an open transport does not keep it alive.
 */
#include "emulator/session.hpp"

#include "emulator/discord.hpp"
#include "host/clock.hpp"

#include <stdexcept>

namespace emulator {

namespace {

class ConnectionError : public std::runtime_error {
public:
    ConnectionError() : std::runtime_error("Connection reset by peer") {}
};

// What Discord answers a body that is not JSON.
host::RestResponse invalid_json() {
    host::RestResponse r;
    r.status = 400;
    r.body = R"({"message": "The request body contains invalid JSON.", "code": 50109})";
    return r;
}

class RestSession final : public host::RestTransport {
public:
    RestSession(std::weak_ptr<Discord*> discord, host::Clock& clock, Snowflake account)
        : discord_(std::move(discord)), clock_(clock), account_(account) {}

    host::Async<host::RestResponse> send(host::RestRequest request) override {
        double latency = 0;
        // The lock lasts only for this statement, so a sleeping request does not hold the Discord
        // alive.
        if (auto d = discord_.lock()) latency = (*d)->latency();
        if (latency > 0) co_await clock_.sleep(host::Duration(latency));
        // Locked anew, because the Discord may have gone away during the sleep.
        auto d = discord_.lock();
        if (!d) throw ConnectionError();
        Request r;
        r.method = std::move(request.method);
        r.path = std::move(request.path);
        r.query = std::move(request.query);
        r.form = std::move(request.form);
        r.reason = std::move(request.reason);
        if (request.body) {
            // Parsed with exceptions off, so bad JSON shows as a discarded value and is answered
            // with a 400 before execute_for_bot sees the request.
            json body = json::parse(*request.body, nullptr, false);
            if (body.is_discarded()) co_return invalid_json();
            r.body = std::move(body);
        }
        auto answer = (*d)->execute_for_bot(account_, std::move(r));
        if (!answer) throw ConnectionError();
        co_return std::move(*answer);
    }

private:
    std::weak_ptr<Discord*> discord_;
    host::Clock& clock_;
    Snowflake account_;
};

}  // namespace

Answer answer_of(RestOutcome outcome) {
    if (auto* response = std::get_if<Answer>(&outcome)) return std::move(*response);
    Answer r;
    r.status = 0;
    return r;
}

std::unique_ptr<host::RestTransport> open_rest_session(std::weak_ptr<Discord*> discord, host::Clock& clock,
                                                       Snowflake account) {
    return std::make_unique<RestSession>(std::move(discord), clock, account);
}

}  // namespace emulator
