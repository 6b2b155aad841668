// Rules of the emulated Discord that tests tune.
#pragma once
#include <cstddef>
#include <string>

namespace emulator {

struct Settings {
    // Seconds after an action before its audit entry shows in queries (and its
    // GUILD_AUDIT_LOG_ENTRY_CREATE goes out).
    double audit_visibility_delay = 0;
    // Where GET /gateway/bot sends bots to connect and READY's resume_gateway_url: a wire front's
    // address once one is served.
    std::string gateway_url = "wss://gateway.discord.gg";
    // READY's resume_gateway_url when it differs from gateway_url (Discord names a host of its
    // own for resumes); empty: gateway_url.
    std::string resume_gateway_url;
    // The shard count GET /gateway/bot recommends; 0: one shard per 1,000 of the bot's guilds.
    int recommended_shards = 0;
    // The most guilds one shard may carry: an identify whose shard would hold more is closed
    // with 4011 (sharding required).
    std::size_t max_guilds_per_shard = 2500;
};

}  // namespace emulator
