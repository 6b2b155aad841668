// What a recovery run tells: the summary in the log channel and the alert to the guild's owner, as
// the run stands when it is asked (the reports read the run, and change nothing in it); and, for a
// run that could not read what the attacker did, what the gateway showed went.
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

class RecoveryReports {
public:
    RecoveryReports(const Context& context, ConfigStore& configs, Enforcement& enforcement, const SeenDeletions& seen)
        : context_(context), configs_(configs), enforcement_(enforcement), seen_(seen) {}

    // The run's summary and the owner's alert, as the run stands: what it did, what it could not
    // read, what it has not undone yet. A run that did and found nothing, and reported nothing
    // before, is only logged. True when a report was made.
    host::Async<bool> report(const RecoveryRun& run);
    // The report of a run that could not read what the attacker did: nothing was undone, and these
    // are the deletions the gateway showed within the window.
    host::Async<void> report_unreadable(const RecoveryRun& run);
    // Tells the guild's owner by direct message what the attack was and what the recovery did;
    // in the log channel only when the owner's direct messages refuse it. `not_looked_at` names
    // what the recovery could not read, when it could not read everything; `not_yet_undone` the
    // deletions it has not undone yet because the audit log does not show them yet; `unpunished`
    // says the attacker could not be punished and is still there.
    host::Async<void> send_owner_alert(host::GuildPtr guild, host::AccountPtr attacker,
                                       std::vector<std::string> recovery_actions,
                                       std::vector<std::string> not_looked_at = {},
                                       std::vector<std::string> not_yet_undone = {}, bool unpunished = false);

private:
    const Context& context_;
    ConfigStore& configs_;
    Enforcement& enforcement_;
    const SeenDeletions& seen_;
};

}  // namespace dovaraze
