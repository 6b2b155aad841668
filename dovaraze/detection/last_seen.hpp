// Where the bot's watch of each protected guild had reached: the moment up to which it saw what was
// done there. The gateway shows it (the last event about the guild, an audit entry pushed
// included: the guild's events up to then were all delivered), and so does a read-back of the
// guild's audit log once it is done. The run's beat writes it to the history, coarsely; after any
// gap (a stop, a session that could not resume, the clock moved) the audit log is read back to it.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/seen_rows.hpp"
#include "host/models/base.hpp"

#include <initializer_list>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace dovaraze {

class ConfigStore;

class LastSeen {
public:
    // How far a guild's moment moves before the beat writes it again: a read-back after a stop
    // reads back this much more at worst, and a busy bot writes a row per guild a minute at most.
    static constexpr double kCoarseSeconds = 60;
    // How far back a guild is read when no moment of it is known (the history was begun anew, set
    // aside as damaged, or every moment it kept lies ahead of the clock).
    static constexpr double kUnknownSeconds = 24 * 3600;

    LastSeen(const Context& context, const ConfigStore& configs);

    // The moments the previous run wrote, as the history read them at the start.
    void load(std::map<Snowflake, double> kept) { kept_ = std::move(kept); }
    // The moment the previous run wrote for the guild; none when it wrote none.
    std::optional<double> kept(Snowflake guild_id) const;
    // The guild's audit log was read back to `until` (wall seconds): everything written up to it
    // was seen.
    void covered(Snowflake guild_id, double until);
    // Up to when this run saw what was done in the guild; none while it saw nothing of it.
    std::optional<double> seen(const host::Guild& guild) const;
    // The protected guilds' moments for the beat to write: those that moved by kCoarseSeconds or
    // more since they were last written (all that moved at all, when `all`: the last beat).
    std::vector<history_rows::Seen> to_write(bool all = false);

private:
    const Context& context_;
    const ConfigStore& configs_;
    std::map<Snowflake, double> kept_;
    std::unordered_map<Snowflake, double> covered_;
    std::unordered_map<Snowflake, double> written_;
};

// The first of `moments` that is known and not ahead of `now`: a moment ahead was taken on a clock
// that ran ahead, and says nothing of how far the watch had reached. None when there is none.
std::optional<double> first_not_ahead(std::initializer_list<std::optional<double>> moments, double now);

}  // namespace dovaraze
