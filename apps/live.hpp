// The runner against Discord itself: the extension in a bot connected over HTTPS and WSS with the
// given token, until SIGINT or SIGTERM (or until Discord ends the session for good).
#pragma once
#include "host/transport/wss_gateway.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace runner {

struct LiveOptions {
    std::string token;  // never printed
    std::string api_base = "https://discord.com/api/v10";
    std::optional<std::string> trusted_certificate_pem;  // none: the system's trust store
    std::optional<host::transport::ShardRange> shards;    // none: every shard Discord recommends
    std::filesystem::path extension_dir;
};

// 0 after a stop by signal (every configuration written, the sessions closed with 1000); 1, after
// one line on standard error, when the token is refused (at the login or at any later request,
// which ends the run as a stop does), Discord cannot be reached, the extension does not load
// (another bot running on the same data folder among the reasons: the line names the folder) or
// the gateway session ends for good, whatever signal comes after that. The unload that writes the
// configurations gets a minute; a signal during the stop (a second one, or one after the run
// ended by itself) ends the stop within seconds. A stop that leaves the unload unfinished exits
// with 1 at once (the configurations already written stay as they are), and says so unless a cause
// above is the exit's. With REDIS_URL set, the extension's message cache is kept in that Redis.
int run_live(const LiveOptions& options);

}  // namespace runner
