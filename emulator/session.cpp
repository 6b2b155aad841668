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

class RestSession final : public host::RestTransport {
public:
    RestSession(std::weak_ptr<Discord*> discord, host::Clock& clock, Snowflake account)
        : discord_(std::move(discord)), clock_(clock), account_(account) {}

    host::Async<host::RestResponse> send(host::RestRequest request) override {
        double latency = 0;
        if (auto d = discord_.lock()) latency = (*d)->latency();
        if (latency > 0) co_await clock_.sleep(host::Duration(latency));
        auto d = discord_.lock();
        if (!d) throw ConnectionError();
        RestOutcome outcome = (*d)->execute(account_, request, true);
        if (std::holds_alternative<ConnectionDropped>(outcome)) throw ConnectionError();
        co_return std::get<host::RestResponse>(std::move(outcome));
    }

private:
    std::weak_ptr<Discord*> discord_;
    host::Clock& clock_;
    Snowflake account_;
};

}  // namespace

host::RestResponse answer_of(RestOutcome outcome) {
    if (auto* response = std::get_if<host::RestResponse>(&outcome)) return std::move(*response);
    host::RestResponse r;
    r.status = 0;
    return r;
}

std::unique_ptr<host::RestTransport> open_rest_session(std::weak_ptr<Discord*> discord, host::Clock& clock,
                                                       Snowflake account) {
    return std::make_unique<RestSession>(std::move(discord), clock, account);
}

}  // namespace emulator
