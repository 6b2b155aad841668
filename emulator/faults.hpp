// Fault injection for the emulated Discord: matching requests are answered with a forced status,
// or lose their connection, instead of being run.
#pragma once
#include "emulator/session.hpp"
#include "emulator/world.hpp"
#include "emulator/request.hpp"

#include <optional>
#include <string>
#include <vector>

namespace emulator {

// Answers matching requests with a forced status instead of running them. A fault hits requests
// sent through a connected bot's RestTransport; an actor's requests only when `account` names it.
struct Fault {
    std::string method = "*";  // "*" for any
    // Exact path ("/guilds/1/bans/2"), or a pattern whose "*" / "{name}" segments match any one
    // segment ("/guilds/{guild_id}/audit-logs"); empty matches every path.
    std::string path;
    int status = 500;  // 0: the transport throws a connection error instead of answering
    std::optional<int> code;             // Discord error code; a per-status default otherwise
    std::optional<std::string> message;  // error message; a per-status default otherwise
    std::optional<double> retry_after;   // 429: sent in the body and as Retry-After
    bool global = false;                 // 429: the "global" flag
    int times = -1;                      // how many requests it answers; -1 for always
    std::optional<Snowflake> account;    // only this account's requests
};

class Faults {
public:
    void add(Fault fault) { faults_.push_back(std::move(fault)); }
    void clear() { faults_.clear(); }
    // The forced outcome of the first fault that matches the request, using up one of its
    // `times`; none when no fault matches.
    std::optional<RestOutcome> forced(Snowflake account, const Request& request, bool from_bot);

private:
    std::vector<Fault> faults_;
};

}  // namespace emulator
