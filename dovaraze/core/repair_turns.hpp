// The turn of a guild's repairs. Whatever makes or deletes a guild's structure from its backup (a
// recovery's pass, a restoration) does it in the guild's turn, one at a time: two of them working
// from the same guild at once would each make again what the other was making. A long repair (a
// restoration) gives the turn to those waiting between two of its items, and leaves it during its
// pauses and while it waits for anything else. The turn records who holds it and who waits,
// which is all the others need to know of a repair: a restoration asked for meanwhile can say what
// it waits for, and a raid's clean-up, which would take the channels' rate limits, can wait until
// no repair holds, wants or is about to want the guild.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/request_priority.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace dovaraze {

using host::Snowflake;

class RepairTurns {
    struct Table;

public:
    // What a repair is.
    enum class Work : std::uint8_t { recovery, restoration };
    struct Holder {
        Work work = Work::recovery;
        Snowflake attacker = 0;  // a recovery's: whose actions it undoes
    };

    // A guild's turn, held: given to the next waiter (or freed) when it goes. It keeps the table
    // alive, so it may outlive the RepairTurns that handed it out.
    class Turn {
    public:
        // The one moved from holds nothing.
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

        // Hands the turn to the repairs waiting for it, if any, and holds it again once they have
        // gone, waiting at `priority` (below theirs, so that one asking meanwhile goes first too);
        // returns at once when nobody waits. True when it gave way. Throws Cancelled when cancelled
        // while it waits: it then holds nothing.
        host::Async<bool> give_way(host::Priority priority);
        // Leaves the turn for `pause`, to the repairs waiting and any that asks meanwhile, then
        // holds it again as give_way does: nobody waits for the holder's pause. Meanwhile the
        // holder still counts as wanting the turn, and the guild is not quiet. True when another
        // repair held it meanwhile.
        host::Async<bool> rest(host::Duration pause, host::Priority priority);
        // Leaves the turn while the holder waits for something else (a rate limit, a download),
        // to the repairs waiting and any that asks meanwhile, until back(): as during a pause,
        // the holder still counts as wanting the turn, and the guild is not quiet. Only while it
        // holds the turn.
        void leave();
        // Holds the turn again after leave(), waiting at `priority` as give_way does. True when
        // another repair held it meanwhile. Throws Cancelled when cancelled while it waits: it
        // then holds nothing.
        host::Async<bool> back(host::Priority priority);

    private:
        friend class RepairTurns;
        Turn(std::shared_ptr<Table> table, Snowflake guild_id) : table_(std::move(table)), guild_id_(guild_id) {}
        // back(), after waiting `pause` (none: no wait at all).
        host::Async<bool> back_after(host::Duration pause, host::Priority priority);
        std::shared_ptr<Table> table_;
        Snowflake guild_id_;
        // Left: who held the turn, and how many times the turn had been taken by then.
        std::optional<Holder> away_;
        std::uint64_t taken_when_left_ = 0;
    };

    // A repair of the guild on its way (an attacker being punished, whose recovery follows), until
    // it goes.
    class Expected {
    public:
        Expected(Expected&&) noexcept = default;
        Expected& operator=(Expected&&) = delete;
        ~Expected();

    private:
        friend class RepairTurns;
        Expected(std::shared_ptr<Table> table, Snowflake guild_id) : table_(std::move(table)), guild_id_(guild_id) {}
        std::shared_ptr<Table> table_;
        Snowflake guild_id_;
    };

    RepairTurns(host::Clock& clock, host::Executor executor);
    ~RepairTurns();
    RepairTurns(const RepairTurns&) = delete;
    RepairTurns& operator=(const RepairTurns&) = delete;

    // Waits for the guild's turn, then holds it for `who`: the most urgent waiter first, among
    // equals the one that asked first. Throws Cancelled when the waiting task is cancelled (the
    // turn is then not held by it).
    host::Async<Turn> take(Snowflake guild_id, Holder who, host::Priority priority = host::Priority::normal);
    // Who holds the guild's turn now; none when it is free. Never waits.
    std::optional<Holder> holder(Snowflake guild_id) const;
    // Whether a repair of this kind holds or waits for the guild's turn. Never waits.
    bool wanted(Snowflake guild_id, Work work) const;
    // Marks a repair of the guild as on its way until the mark goes. Never waits.
    Expected expect(Snowflake guild_id);
    // Returns once no repair holds, waits for or is on its way to the guild's turn: true then;
    // false when `limit` (none: no limit) passed first.
    host::Async<bool> quiet(Snowflake guild_id, std::optional<host::Duration> limit = std::nullopt);
    // Whether no repair holds, waits for or is on its way to the guild's turn now. Never waits.
    bool quiet_now(Snowflake guild_id) const;

private:
    std::shared_ptr<Table> table_;
};

// "the recovery", "the restoration": what the holder is, as the log and the answers name it.
const char* work_name(RepairTurns::Work work);

}  // namespace dovaraze
