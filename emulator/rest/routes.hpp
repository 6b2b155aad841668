// The REST routes the emulated Discord answers (method + path template -> handler), and how
// request paths match templates: for dispatch, rate-limit buckets, faults and the journal.
#pragma once
#include "emulator/request.hpp"

#include <string>
#include <vector>

namespace emulator::rest {

struct Ctx;
using Handler = Answer (*)(Ctx&);

struct Route {
    const char* method;
    const char* pattern;
    Handler handler;
    bool needs_auth;
    std::vector<std::string> segments;
};

// The route for a method and a path's segments, its variable segments appended to `params`; none
// when nothing matches. `path_known` tells whether the path matched under another method.
const Route* find_route(const std::string& method, const std::vector<std::string>& segs,
                        std::vector<std::string>* params, bool* path_known);

// Route template of a path, e.g. "/guilds/{guild_id}/bans/{user_id}", for rate-limit buckets
// and journals; the path itself when no route matches.
std::string route_of(const std::string& method, const std::string& path);

// Whether a request must carry the bot's authorisation: false only for the routes Discord answers
// without one (webhook and interaction tokens, invites, /gateway).
bool needs_auth(const std::string& method, const std::string& path);

// A path's segments, empty ones (doubled or trailing slashes) dropped.
std::vector<std::string> split_path(const std::string& path);

// True when `path` matches `pattern` segment by segment ("*" and "{...}" match any segment).
bool path_matches(const std::string& pattern, const std::string& path);

}  // namespace emulator::rest
