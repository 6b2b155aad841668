// The REST side of a bot's connection to the emulated Discord. A request waits out the configured
// latency, then runs through faults, rate limits, the router and the journal. What it comes to is
// Discord's answer or a dropped connection; the transport turns a drop into the error a real
// connection raises.
#pragma once
#include "emulator/world.hpp"
#include "emulator/request.hpp"

#include <memory>
#include <variant>

namespace host {
class Clock;
}

namespace emulator {

class Discord;

// The connection went away before any answer came.
struct ConnectionDropped {};

using RestOutcome = std::variant<Answer, ConnectionDropped>;

// The answer as an actor reads it: actors have no connection to lose, so a drop reads as an
// answer with status 0.
Answer answer_of(RestOutcome outcome);

// The RestTransport of a connected bot. Once the Discord is gone, requests fail as dropped.
std::unique_ptr<host::RestTransport> open_rest_session(std::weak_ptr<Discord*> discord, host::Clock& clock,
                                                       Snowflake account);

}  // namespace emulator
