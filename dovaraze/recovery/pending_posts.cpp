/*
 * Keeps the latest row for each guild, actor and part in a map and passes every change on to the
 * history. A part is noted by about_to_send and later marked by sent, which does nothing for a
 * part that has no row. The summary's row decides which round is current, and an alert row counts
 * only while it carries the same round number. From those two rows next works out the steps, and
 * unfinished builds its list from next.
 */
#include "dovaraze/recovery/pending_posts.hpp"

#include "dovaraze/history/history.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"

namespace dovaraze {

void PendingPosts::adopt(const std::vector<history_rows::PendingPost>& rows) {
    for (const history_rows::PendingPost& row : rows)
        rows_.insert_or_assign(Key{row.guild_id, row.actor, row.part}, row);
}

const history_rows::PendingPost* PendingPosts::last(Snowflake guild_id, Snowflake actor, Part part) const {
    auto it = rows_.find(Key{guild_id, actor, part});
    // Points into the map, so a later note of the same part changes what the caller sees through
    // it.
    return it == rows_.end() ? nullptr : &it->second;
}

bool PendingPosts::begun_since(Snowflake guild_id, Snowflake actor, double since) const {
    const history_rows::PendingPost* summary = last(guild_id, actor, Part::summary);
    return summary && summary->pending_since >= since;
}

PendingPosts::Round PendingPosts::next(Snowflake guild_id, Snowflake actor) const {
    const history_rows::PendingPost* summary = last(guild_id, actor, Part::summary);
    const history_rows::PendingPost* alert = last(guild_id, actor, Part::alert);
    // With a summary of round 3 sent and an alert of round 2 sent, the alert belongs to the old
    // round: the steps are skip for the summary and send for the alert.
    const bool alert_of_round = summary && alert && alert->round == summary->round;
    const bool finished = !summary || (summary->sent && alert_of_round && alert->sent);
    if (finished) return Round{};
    Round round;
    round.summary = summary->sent ? Step::skip : Step::look;
    round.alert = !alert_of_round ? Step::send : alert->sent ? Step::skip : Step::look;
    return round;
}

std::int64_t PendingPosts::about_to_send(Snowflake guild_id, Snowflake actor, Part part) {
    history_rows::PendingPost row;
    row.guild_id = guild_id;
    row.actor = actor;
    row.part = part;
    row.pending_since = context_.clock().time();
    const history_rows::PendingPost* before = last(guild_id, actor, part);
    // The message of the last one sent stays named: this one, if a stop cuts it, is looked for after it.
    if (before) row.message_id = before->message_id;
    // A summary of round 2 already sent makes this one round 3; one not known sent keeps it at
    // round 2.
    if (part == Part::summary) {
        // A new round once the last summary went; the same one sent again when a stop cut it.
        row.round = !before ? 1 : before->sent ? before->round + 1 : before->round;
    } else {
        // The alert borrows the summary's round, so the summary has to be noted first, or the
        // alert is numbered with the previous round.
        const history_rows::PendingPost* summary = last(guild_id, actor, Part::summary);
        row.round = summary ? summary->round : 1;
    }
    note(row);
    return row.round;
}

std::vector<std::pair<Snowflake, Snowflake>> PendingPosts::unfinished() const {
    std::vector<std::pair<Snowflake, Snowflake>> out;
    for (const auto& [key, row] : rows_) {
        const auto& [guild_id, actor, part] = key;
        if (part != Part::summary) continue;
        const Round round = next(guild_id, actor);
        // Send for both parts means a finished round here: an unfinished one has a summary row,
        // whose step is then look or skip.
        if (round.summary != Step::send || round.alert != Step::send) out.emplace_back(guild_id, actor);
    }
    return out;
}

void PendingPosts::sent(Snowflake guild_id, Snowflake actor, Part part, Snowflake message_id) {
    auto it = rows_.find(Key{guild_id, actor, part});
    if (it == rows_.end()) return;
    history_rows::PendingPost row = it->second;
    row.sent = true;
    // With 0 the row keeps the message id it already had.
    if (message_id != 0) row.message_id = message_id;
    note(row);
}

void PendingPosts::note(const history_rows::PendingPost& row) {
    rows_.insert_or_assign(Key{row.guild_id, row.actor, row.part}, row);
    history_.note_report(row);
}

}  // namespace dovaraze
