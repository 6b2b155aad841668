// What a recovery run tells: the summary in the log channel and the alert to the guild's owner, as
// the run and the guild's debt stand when it is asked (the reports read them, and change nothing
// in either), each sent once however the bot is stopped (what went out is PendingPosts' to keep);
// and, for a run that could not read what the attacker did, what the gateway showed went.
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/recovery/pending_posts.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dovaraze {

class ConfigStore;
class Enforcement;
class ShownDeletions;
struct RecoveryRun;

// What a report said: whether one was made, and whether it said everything the guild lost is back.
struct ReportSaid {
    bool made = false;
    bool settled = true;
};

class RecoveryReports {
public:
    RecoveryReports(const Context& context, ConfigStore& configs, Enforcement& enforcement, const ShownDeletions& shown,
                    PendingPosts& sent)
        : context_(context), configs_(configs), enforcement_(enforcement), shown_(shown), sent_(sent) {}

    // The run's summary and the owner's alert, as the run stands: what it did, what it could not
    // read, and what the guild lost that is not back at this moment: every loss owed (to this
    // run's attacker or any other's), and, until the run has looked again, the deletions the
    // gateway showed that the audit log may still name its attacker for. "Server Restored" only
    // when there is none. A run that did and found nothing, and reported nothing before, with
    // nothing missing, is only logged. Each is noted as about to be sent, committed, sent and
    // noted as sent; a report of the attacker a stop cut is finished instead (what went out before
    // the stop is not sent again, what may have is looked for first).
    // `unkept`: what the summary says when what it states could not be written to the history.
    host::Async<ReportSaid> report(const RecoveryRun& run, std::string unkept = {});
    // What the guild lost that is not back, as a report names it now, one line each.
    std::vector<std::string> not_yet_undone(const RecoveryRun& run) const;
    // The report of a run that could not read what the attacker did: nothing was undone, and these
    // are the deletions the gateway showed within the window.
    host::Async<void> report_unreadable(const RecoveryRun& run, std::string unkept = {});
    // Tells the guild's owner that `owed` items an attack took were still owed when the bot
    // stopped, and that they are made once protection is turned on again: by direct message, or
    // in the log channel when the owner's direct messages refuse it.
    host::Async<void> tell_owed_while_off(host::GuildPtr guild, std::size_t owed);
    // Tells the guild's owner by direct message what the attack was and what the recovery did;
    // in the log channel only when the owner's direct messages refuse it. `not_looked_at` names
    // what the recovery could not read, when it could not read everything; `not_yet_undone` the
    // deletions it has not undone yet because the audit log does not show them yet; `unpunished`
    // says the attacker could not be punished and is still there; `resumed`, that the recovery
    // went on after the bot was restarted; `unkept`, what of it the history could not keep;
    // `nonce`, when given, goes with it (enforced). The message it posted; 0 when none.
    host::Async<Snowflake> send_owner_alert(host::GuildPtr guild, host::AccountPtr attacker,
                                            std::vector<std::string> recovery_actions,
                                            std::vector<std::string> not_looked_at = {},
                                            std::vector<std::string> not_yet_undone = {}, bool unpunished = false,
                                            bool resumed = false, std::string unkept = {},
                                            std::optional<std::string> nonce = std::nullopt);

private:
    // One part of the run's report, as `step` says: sent (noted about to be, sent by `send` with
    // the part's nonce, noted sent), looked for on Discord first, or left.
    host::Async<void> once(const RecoveryRun& run, PendingPosts::Part part, PendingPosts::Step step,
                           std::function<host::Async<Snowflake>(std::string nonce)> send);
    // The part of the attacker's report that a stop may have cut, as Discord shows it posted (the
    // bot's, by its title and the attacker, through every message newer than the one sent before
    // it, or than a while before it was about to be sent); 0 when it does not.
    host::Async<Snowflake> posted(const RecoveryRun& run, PendingPosts::Part part);

    const Context& context_;
    ConfigStore& configs_;
    Enforcement& enforcement_;
    const ShownDeletions& shown_;
    PendingPosts& sent_;
};

}  // namespace dovaraze
