// What the gateway showed of a guild's deletions, kept for the window a recovery reads: the
// deletions a run has not undone that the audit log may still name its attacker for, and, when the
// log cannot be read at all, at least what went.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace dovaraze {

struct RecoveryRun;

class ShownDeletions {
public:
    explicit ShownDeletions(const Context& context) : context_(context) {}

    // The deletions the gateway showed since the run's window began of items the backup holds (or
    // that were made again for what it holds) that the run has not taken up, that no repair owes
    // yet and that the guild still lacks: what the audit log may name the attacker for late. One
    // line each.
    std::vector<std::string> not_undone(const RecoveryRun& run) const;
    // Every deletion of the guild the gateway showed in the last `window` seconds, one line each.
    std::vector<std::string> lately(Snowflake guild_id, double window) const;

    host::Async<void> on_guild_channel_delete(host::ChannelPtr channel);
    host::Async<void> on_guild_role_delete(host::RolePtr role);

private:
    // A deletion the gateway delivered: what it was, and when it came.
    struct Shown {
        double at = 0;  // the loop's monotonic clock
        Snowflake id = 0;
        std::string name;
        bool role = false;
    };
    void note(Snowflake guild_id, Shown shown);
    static std::string line(const Shown& shown);

    const Context& context_;
    // Per guild, the deletions of the last window, oldest first.
    std::map<Snowflake, std::deque<Shown>> shown_;
};

}  // namespace dovaraze
