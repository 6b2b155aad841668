// The versions of each guild's backup, and which of them describes the guild before an attack.
//
// A backup is taken on time, whatever the guild is doing: one taken during an attack or a repair
// holds the guild half-destroyed or half-rebuilt, so a repair must not read it. Every version
// therefore holds the moment its snapshot was read, and the guild's attacks and repairs are kept as
// spans of time: a punished attacker's, from their first action the repair undoes to the end of
// that repair; a restoration's, from its confirmation to its answer. A repair undoing what was done
// from a moment on reads the newest version read before that moment that no span holds.
//
// Every version and span is a row of the history: this object keeps them in memory, read whole at
// start, and notes each change for the history to write. A version is never changed once written;
// it goes once no open loss, unrepaired attack or repair within its reach may read it.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/history_rows.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace dovaraze {

class HistoryDatabase;

class BackupVersions {
public:
    // How far back a repair may reach when it chooses its version: older versions than the newest
    // one no span holds from before then are not kept.
    static constexpr double kReachSeconds = 2 * 3600;
    // How long an attack no repair follows is kept open for the owner's restore at most.
    static constexpr double kUnrepairedSeconds = 24 * 3600;

    BackupVersions(const Context& context, HistoryDatabase& database);
    ~BackupVersions();
    BackupVersions(const BackupVersions&) = delete;
    BackupVersions& operator=(const BackupVersions&) = delete;

    // What the history held at start.
    void load(std::map<Snowflake, std::vector<BackupVersion>> versions, std::map<Snowflake, std::vector<history_rows::Span>> spans,
              std::uint64_t next_span);

    // The guild's versions, oldest first. Never waits.
    const std::vector<BackupVersion>& versions(Snowflake guild_id) const;
    // The newest; none when the guild has no backup.
    std::optional<BackupVersion> newest(Snowflake guild_id) const;
    // A version written (or found): the newest.
    void add(Snowflake guild_id, const BackupVersion& version);

    // Which version describes the guild before `before` (none: now): the newest read before it that
    // no span holds; and, when a newer version was passed over for that, the newest one and the span
    // that holds it. For the repair of `attacker`'s attack, when no version was read before it
    // began: the earliest one no other span holds, which holds the least of the attack (what they
    // did before it cannot be read from any backup), with `after_attack_began` set.
    struct Choice {
        std::optional<BackupVersion> version;
        std::optional<BackupVersion> passed_over;
        std::optional<RepairSpan> because;
        bool after_attack_began = false;
    };
    Choice describing(Snowflake guild_id, std::optional<double> before = std::nullopt, Snowflake attacker = 0) const;
    // Every version a repair may read in place of the one describing() chooses, in the order it
    // would take them when the ones before cannot be read (a document damaged in the history):
    // the clean ones read before `before`, newest first; then, for `attacker`'s repair, those no
    // other span holds read since, earliest first. Each is marked as describing() marks its choice.
    struct Candidate {
        BackupVersion version;
        bool after_attack_began = false;
    };
    std::vector<Candidate> candidates(Snowflake guild_id, std::optional<double> before = std::nullopt,
                                      Snowflake attacker = 0) const;

    // The version of this row, while it is kept.
    std::optional<BackupVersion> locate(Snowflake guild_id, std::int64_t id) const;

    // A span, held open until its holder ends it. One whose holder goes without ending it (the
    // loop torn down with it) stays open until the next start closes it at the stop.
    class Held {
    public:
        Held() = default;
        Held(Held&& other) noexcept;
        Held& operator=(Held&& other) noexcept;
        ~Held();
        // Moves the span's start back to `from` when that is earlier.
        void reaches_back_to(double from);
        // Ends the span now.
        void end();
        bool holding() const { return versions_ != nullptr; }

    private:
        friend class BackupVersions;
        Held(BackupVersions& versions, Snowflake guild_id, std::uint64_t id)
            : versions_(&versions), alive_(versions.alive_), guild_id_(guild_id), id_(id) {}
        BackupVersions* versions_ = nullptr;
        // A run may outlive this object when the loop is torn down with it still going.
        std::weak_ptr<bool> alive_;
        Snowflake guild_id_ = 0;
        std::uint64_t id_ = 0;
    };
    // The attacker's span from `from` on (the one open for them widened, when there is one).
    Held attack(Snowflake guild_id, Snowflake attacker, double from);
    // An attack no repair follows: its span from `from` on, open until the owner restores the guild
    // or every loss of the attacker is closed (the one open for the attacker widened instead, when
    // there is one). Kept open across a stop.
    void attacked(Snowflake guild_id, Snowflake attacker, double from);
    // An attack over already (the repair that followed it ended before the bot knew of it again):
    // its span from `from` to `to`.
    void attacked_between(Snowflake guild_id, Snowflake attacker, double from, double to);
    // The attackers of the guild whose attack no repair follows, still open.
    std::vector<Snowflake> unrepaired(Snowflake guild_id) const;
    // Every loss of the attacker is closed: their attack no repair followed ends now.
    void attack_over(Snowflake guild_id, Snowflake attacker);
    // The owner restored the guild: every attack no repair followed ends now.
    void restored(Snowflake guild_id);
    // A restoration's, from now on.
    Held restoration(Snowflake guild_id, Snowflake by);
    // The guild's spans, for the tests and the reports.
    std::vector<RepairSpan> spans(Snowflake guild_id) const;

    // Lets go of the versions and spans no repair can need any more, but those `needed` names (the
    // versions open losses' forms were read from). Never waits: the history writes it.
    void prune(Snowflake guild_id, const std::set<std::int64_t>& needed = {});
    // Every guild's, as of now: what fell due while the bot was stopped too.
    void prune_all(const std::map<Snowflake, std::set<std::int64_t>>& needed = {});
    // The guilds with any version.
    std::vector<Snowflake> guilds() const;

private:
    struct Span {
        RepairSpan span;
        std::uint64_t id = 0;
        int holders = 1;
    };
    struct Guild {
        std::vector<BackupVersion> versions;  // oldest first
        std::vector<Span> spans;
    };
    Guild& guild(Snowflake guild_id) { return guilds_[guild_id]; }
    // Whether a span (but `attacker`'s own, when one is named) holds the moment; `by` is told which.
    bool overlapped(const Guild& kept, double read_at, RepairSpan* by = nullptr, Snowflake attacker = 0) const;
    void widen(Snowflake guild_id, std::uint64_t id, double from);
    // A holder went without ending its span: one fewer holds it (it stays open).
    void let_go(Snowflake guild_id, std::uint64_t id);
    void end(Snowflake guild_id, std::uint64_t id);
    // Notes the span for the history.
    void save(Snowflake guild_id, const Span& span);

    const Context& context_;
    HistoryDatabase& database_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::map<Snowflake, Guild> guilds_;
    std::uint64_t next_span_ = 1;
};

}  // namespace dovaraze
