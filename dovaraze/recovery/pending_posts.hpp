// Whether each of an attack's reports went out: the summary in the log channel and the alert to the
// guild's owner, each noted as about to be sent and as sent (once Discord answered it, whether it
// took it or refused it), written beside the request, never before it. A report of an attacker is a
// round of the two, the summary first; each part of a round goes with its own nonce, so that Discord
// posts it once however often a stop makes it asked. A round a stop cut is finished by the next
// report of the attacker, the start's: a part known sent is not sent again, one about to be sent and
// not known sent is looked for on Discord first, and one never begun is sent. No report is repeated,
// and none is missed; a row of a part not known sent is kept until it is, however long the stop.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/pending_acts.hpp"
#include "host/async.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace dovaraze {

class History;

class PendingPosts {
public:
    using Part = history_rows::ReportPart;

    PendingPosts(const Context& context, History& history) : context_(context), history_(history) {}

    // What the history held at start.
    void adopt(const std::vector<history_rows::PendingPost>& rows);

    // What to do with a part of the attacker's report now.
    enum class Step {
        send,  // send it (noted about to be sent first)
        look,  // a stop cut it after it was about to be sent: look for it on Discord, and send it
               // only when it is not there
        skip,  // sent already
    };
    struct Round {
        Step summary = Step::send;
        Step alert = Step::send;
    };
    // The steps of the attacker's next report: the rest of a round a stop cut, or a new round.
    // Never waits.
    Round next(Snowflake guild_id, Snowflake actor) const;
    // The part as last noted; none when it never was.
    const history_rows::PendingPost* last(Snowflake guild_id, Snowflake actor, Part part) const;
    // Whether a report of the attacker was begun at `since` (wall seconds) or after, as noted.
    bool begun_since(Snowflake guild_id, Snowflake actor, double since) const;
    // The part is about to be sent: noted, and its round told (its nonce is made of it). The
    // request does not wait for the note to be written.
    std::int64_t about_to_send(Snowflake guild_id, Snowflake actor, Part part);
    // The guilds and attackers with a round a stop cut (a part about to be sent, or the alert not
    // begun after its summary went): the start reports them, however long ago.
    std::vector<std::pair<Snowflake, Snowflake>> unfinished() const;
    // Discord answered (or, after a stop, showed it posted): `message_id` names the message, 0 when
    // none was posted. Never waits.
    void sent(Snowflake guild_id, Snowflake actor, Part part, Snowflake message_id);

private:
    using Key = std::tuple<Snowflake, Snowflake, Part>;
    void note(const history_rows::PendingPost& row);

    const Context& context_;
    History& history_;
    std::map<Key, history_rows::PendingPost> rows_;
};

}  // namespace dovaraze
