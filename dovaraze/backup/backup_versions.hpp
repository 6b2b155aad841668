// The versions of each guild's backup, and which of them describes the guild before an attack.
//
// A backup is taken on time, whatever the guild is doing: one taken during an attack or a repair
// holds the guild half-destroyed or half-rebuilt, so a repair must not read it. Every version
// therefore knows the moment its snapshot was read, and the guild's attacks and repairs are kept as
// spans of time: a punished attacker's, from their first action the repair undoes to the end of
// that repair; a restoration's, from its confirmation to its answer. A repair undoing what was done
// from a moment on reads the newest version read before that moment that no span holds.
//
// `backup_<guild id>.json` is always the newest version, in the backup's own format; its
// modification time is the moment its snapshot was read. Each older version that a repair within
// its reach may still read stays beside it as `backup_<guild id>.json.<UTC moment>` (the same
// moment in its name), and goes once a newer one that no span holds is older than that reach. The
// spans are kept in `backup_<guild id>.json.repairs` for as long as a kept version may fall in one;
// a span still open when the bot stopped is closed when it starts again.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/core/json_file.hpp"
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/worker_thread.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovaraze {

struct BackupVersion {
    std::filesystem::path file;
    double read_at = 0;  // wall seconds: when its snapshot was read
    bool operator==(const BackupVersion&) const = default;
};

// Whether two readings of a version's moment are the same moment: a file's time and a name hold it
// to the microsecond, and reading either back as seconds may move it by a rounding.
inline bool same_moment(double a, double b) { return a - b < 1e-4 && b - a < 1e-4; }
// A moment as a version keeps it: to the microsecond.
double version_moment(double seconds);

// A stretch of time in which the guild was under attack or being rebuilt.
struct RepairSpan {
    enum class What : std::uint8_t { attack, restoration };
    What what = What::attack;
    Snowflake who = 0;  // the attacker, or who asked for the restoration
    double from = 0;    // wall seconds
    std::optional<double> to;
    bool holds(double moment) const { return from <= moment && (!to || moment <= *to); }
};

class BackupVersions {
public:
    // How far back a repair may reach when it chooses its version: older versions than the newest
    // one no span holds from before then are not kept.
    static constexpr double kReachSeconds = 2 * 3600;

    explicit BackupVersions(const Context& context);
    ~BackupVersions();
    BackupVersions(const BackupVersions&) = delete;
    BackupVersions& operator=(const BackupVersions&) = delete;

    // The guild's versions, oldest first; the last is `backup_<guild id>.json`. Never waits.
    std::vector<BackupVersion> versions(Snowflake guild_id);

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
    Choice describing(Snowflake guild_id, std::optional<double> before = std::nullopt, Snowflake attacker = 0);

    // Where the version read at `read_at` is now: the newest file while it is the newest, else the
    // older version it was kept as; none when it is gone.
    std::optional<BackupVersion> locate(Snowflake guild_id, double read_at);

    // Writes `text` as the guild's newest version, its snapshot read at `read_at`; the version it
    // replaces is kept under its own name first. Atomic: a failure leaves the newest as it was.
    // Throws FileError.
    std::filesystem::path write(Snowflake guild_id, std::string_view text, double read_at);

    // A span, held open until its holder ends it. One whose holder goes without ending it (the
    // loop torn down with it) stays open until the next start closes it.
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
    // An attack no repair follows: its span from `from` to now (the one open for the attacker
    // widened instead, when there is one; its holder ends it).
    void attacked(Snowflake guild_id, Snowflake attacker, double from);
    // A restoration's, from now on.
    Held restoration(Snowflake guild_id, Snowflake by);
    // The guild's spans, for the tests and the reports.
    std::vector<RepairSpan> spans(Snowflake guild_id);

    // Lets go of the versions and spans no repair can need any more. Never waits (the files go on a
    // thread of their own).
    void prune(Snowflake guild_id);
    void prune_all();
    // Returns once every file write asked so far is done.
    host::Async<void> flush();

    // The file name of an older version read at `read_at`; the moment such a name holds.
    static std::filesystem::path older_version_path(const std::filesystem::path& newest, double read_at);
    static std::optional<double> moment_of(std::string_view file_name, std::string_view newest_name);

private:
    struct Span {
        RepairSpan span;
        std::uint64_t id = 0;
        int holders = 1;
    };
    struct Guild {
        bool loaded = false;
        std::filesystem::path newest;
        std::vector<BackupVersion> older;  // oldest first
        std::vector<Span> spans;
        // Every version, oldest first, as listed for the newest's moment `listed_for`; listed
        // again once the newest has another moment or `older` changes.
        std::vector<BackupVersion> listed;
        std::optional<double> listed_for;
        bool listed_fresh = false;
    };
    Guild& guild(Snowflake guild_id);
    // The guild's versions, oldest first: the newest file's moment read anew, the rest as kept.
    const std::vector<BackupVersion>& listed(Guild& kept);
    // Finds every guild's older versions in the folder, once.
    void scan();
    void load(Snowflake guild_id, Guild& kept);
    // Whether a span (but `attacker`'s own, when one is named) holds the moment; `by` is told which.
    bool overlapped(const Guild& kept, double read_at, RepairSpan* by = nullptr, Snowflake attacker = 0) const;
    void widen(Snowflake guild_id, std::uint64_t id, double from);
    // A holder went without ending its span: one fewer holds it (it stays open).
    void let_go(Snowflake guild_id, std::uint64_t id);
    void end(Snowflake guild_id, std::uint64_t id);
    void save_spans(Snowflake guild_id, const Guild& kept);
    // Runs a file job as a task of its own that flush() waits for.
    void in_background(host::Async<void> job, const char* what);
    std::filesystem::path newest_path(Snowflake guild_id) const;

    const Context& context_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::map<Snowflake, Guild> guilds_;
    bool scanned_ = false;
    std::uint64_t next_span_ = 1;
    KeptJsonFiles files_;
    host::WorkerThread writer_;
    int background_ = 0;
    host::Wakeup idle_;
};

}  // namespace dovaraze
