// What a recovery run tells: the summary in the log channel and the alert to the guild's owner, as
// the run and the guild's debt stand when it is asked (the reports read them, and change nothing
// in either); and, for a run that could not read what the attacker did, what the gateway showed
// went.
#pragma once
#include "dovaraze/core/context.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

#include <string>
#include <vector>

namespace dovaraze {

class ConfigStore;
class Enforcement;
class SeenDeletions;
struct RecoveryRun;

// What a report said: whether one was made, and whether it said everything the guild lost is back.
struct ReportSaid {
    bool made = false;
    bool settled = true;
};

class RecoveryReports {
public:
    RecoveryReports(const Context& context, ConfigStore& configs, Enforcement& enforcement, const SeenDeletions& seen)
        : context_(context), configs_(configs), enforcement_(enforcement), seen_(seen) {}

    // The run's summary and the owner's alert, as the run stands: what it did, what it could not
    // read, and what the guild lost that is not back at this moment: every loss owed (to this
    // run's attacker or any other's), and, until the run has looked again, the deletions the
    // gateway showed that the audit log may still name its attacker for. "Server Restored" only
    // when there is none. A run that did and found nothing, and reported nothing before, with
    // nothing missing, is only logged.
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
    // went on after the bot was restarted.
    host::Async<void> send_owner_alert(host::GuildPtr guild, host::AccountPtr attacker,
                                       std::vector<std::string> recovery_actions,
                                       std::vector<std::string> not_looked_at = {},
                                       std::vector<std::string> not_yet_undone = {}, bool unpunished = false,
                                       bool resumed = false);

private:
    const Context& context_;
    ConfigStore& configs_;
    Enforcement& enforcement_;
    const SeenDeletions& seen_;
};

}  // namespace dovaraze
