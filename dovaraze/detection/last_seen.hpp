// Where the bot's watch of each protected guild had reached: the moment up to which it saw what was
// done there. The gateway shows it (the last event about the guild, an audit entry pushed
// included: the guild's events up to then were all delivered), and so does a read-back of the
// guild's audit log once it is done. The run's beat writes it to the history, coarsely; after any
// gap (a stop, a session that could not resume, the clock moved, the loop held, events replayed
// late) the audit log is read back to it. A gap holds the moment back to where it began until a
// read-back has covered it, so that a stop meanwhile reads it back at the next start: the events
// handled since say nothing of what the gap hid (those of a gap noticed while the bot runs came
// late, or not at all).
//
// Beside it, since when each guild's protection has been on (as the bot noted it when it was
// turned on; the configuration says whether it is on): a read-back starts no earlier, and none
// reaches back further than the bot remembers, however far behind a moment lies.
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
    // aside as damaged, or every moment it kept lies ahead of the clock), and the furthest any
    // read-back reaches: what was counted is kept no longer, so nothing older could be judged as
    // it would have been live.
    static constexpr double kUnknownSeconds = 24 * 3600;

    LastSeen(const Context& context, const ConfigStore& configs);

    // The moments the previous runs wrote, as the history read them at the start: how far the
    // watch had reached, and since when each guild has been protected.
    void load(std::map<Snowflake, double> kept, std::map<Snowflake, double> protected_since) {
        kept_ = std::move(kept);
        protected_since_ = std::move(protected_since);
    }
    // The moment the previous run wrote for the guild; none when it wrote none.
    std::optional<double> kept(Snowflake guild_id) const;
    // The guild's audit log was read back from `from` to `until` (wall seconds): everything written
    // in between was seen, and a gap it spans is over.
    void covered(Snowflake guild_id, double from, double until);
    // The bot's watch of the guild had a gap from `since` on, noticed at `noticed` (wall seconds):
    // until a read-back from `since` or before, begun once it was noticed, has covered it, the
    // guild counts as seen up to `since` at most. `late`: its events came late (the loop held, a
    // session's events replayed), rather than not at all.
    void opened(Snowflake guild_id, double since, double noticed, bool late);
    // Where the open gaps of the guild whose events came late began; none when it has none.
    std::optional<double> late_since(Snowflake guild_id) const;
    // Up to when this run saw what was done in the guild; none while it saw nothing of it.
    std::optional<double> seen(const host::Guild& guild) const;
    // The guild's protection was turned on at `at` (wall seconds).
    void protected_from(Snowflake guild_id, double at) { protected_since_[guild_id] = at; }
    // Since when the guild has been protected, as far as the bot noted it; none when it never did.
    std::optional<double> protected_since(Snowflake guild_id) const;
    // The earliest moment a read-back of the guild starting at `since` may read from, at `now`
    // (wall seconds): not before its protection was turned on, nor further back than kUnknownSeconds.
    double read_back_from(Snowflake guild_id, double since, double now) const;
    // The protected guilds' moments for the beat to write: those that moved by kCoarseSeconds or
    // more since they were last written (all that moved at all, when `all`: the last beat).
    std::vector<history_rows::Seen> to_write(bool all = false);

private:
    struct Gap {
        double since = 0;
        double noticed = 0;
        std::optional<double> late_since;
    };

    const Context& context_;
    const ConfigStore& configs_;
    std::map<Snowflake, double> kept_;
    std::map<Snowflake, double> protected_since_;
    std::unordered_map<Snowflake, double> covered_;
    // The open gaps of each guild (a read-back that covers a gap closes it; one that fails leaves
    // it to the next that can).
    std::unordered_map<Snowflake, std::vector<Gap>> gaps_;
    std::unordered_map<Snowflake, double> written_;
};

// The first of `moments` that is known and not ahead of `now`: a moment ahead was taken on a clock
// that ran ahead, and says nothing of how far the watch had reached. None when there is none.
std::optional<double> first_not_ahead(std::initializer_list<std::optional<double>> moments, double now);

}  // namespace dovaraze
