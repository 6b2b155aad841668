// Pacing and fault injection for the emulated Discord, and the journal of every request.
#pragma once
#include "emulator/world.hpp"

#include <deque>
#include <map>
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

// Discord-style rate limits, off unless enabled: a global limit per account per second and a
// per-route bucket (method + route with its major parameter) per account.
struct RateLimits {
    bool enabled = false;
    int global_per_second = 50;
    int per_route = 5;
    double route_window = 5.0;  // seconds
};

struct JournalEntry {
    double time = 0;       // clock monotonic seconds when answered
    Snowflake account = 0;  // 0 for token-only routes
    bool from_bot = false;  // sent through a RestTransport (not an actor helper)
    std::string method;
    std::string path;
    std::string route;  // the route template, e.g. "/guilds/{guild_id}/bans/{user_id}"
    std::map<std::string, std::string> query;
    std::optional<json> body;
    std::optional<std::string> reason;
    int status = 0;
    json response;
};

class Journal {
public:
    const std::vector<JournalEntry>& entries() const { return entries_; }
    // Entries whose method matches ("*" any) and whose path or route matches `pattern` (as for
    // faults: exact path, route template, or "*" segments).
    std::vector<const JournalEntry*> find(const std::string& method, const std::string& pattern) const;
    std::size_t count(const std::string& method, const std::string& pattern) const;
    void clear() { entries_.clear(); }
    void add(JournalEntry entry) { entries_.push_back(std::move(entry)); }

private:
    std::vector<JournalEntry> entries_;
};

// True when `path` matches `pattern` segment by segment ("*" and "{...}" match any segment).
bool path_matches(const std::string& pattern, const std::string& path);

}  // namespace emulator
