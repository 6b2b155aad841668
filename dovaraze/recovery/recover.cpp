// The recovery run through its stages: the first pass in the guild's repair turn, open for what the
// audit log shows late, the late pass in the turn again, settled.
#include "dovaraze/recovery/recovery.hpp"

#include "dovaraze/attribution/attribution.hpp"
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/core/error_text.hpp"
#include "dovaraze/core/json_file.hpp"
#include "dovaraze/recovery/action_texts.hpp"
#include "dovaraze/recovery/recovery_run.hpp"
#include "host/bot.hpp"
#include "host/clock.hpp"
#include "host/models.hpp"
#include "host/time_text.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>

namespace dovaraze {

namespace {

// How long after its read a run looks again. An entry the audit log shows later than the monitors
// wait for it is charged to nobody, so by then everything the attacker is charged with shows.
constexpr host::Duration kLookAgainAfter = Attribution::kPatience + std::chrono::seconds{2};
// How many times a run looks again at most: once for what the audit log shows late, and again for
// what is counted against the attacker while a late pass works.
constexpr int kMostLooks = 3;
// How long before the catch an attack's report may bear Discord's moment, seconds: the bot's clock
// keeps to Discord's within a second or two.
constexpr double kReportedMargin = 60;

void log_failure(const Context& context, const std::exception& e) {
    context.log->error("Error during recovery process: {}", e.what());
    context.log->error("{}", traceback_text(e, "DovaRaze.recover_changes"));
}

}  // namespace

Recovery::Recovery(const Context& context, ConfigStore& configs, Enforcement& enforcement, Attribution& attribution,
                   Backup& backup, RateLimiter& rate_limiter, RepairTurns& turns)
    : context_(context),
      configs_(configs),
      enforcement_(enforcement),
      attribution_(attribution),
      backup_(backup),
      turns_(turns),
      shown_(context),
      messages_(context, rate_limiter),
      raid_cleanup_(context, turns, messages_, rate_limiter),
      debts_(context, backup),
      pending_posts_(context, backup.history()),
      reports_(context, configs, enforcement, shown_, pending_posts_),
      phases_(context, backup, enforcement, messages_, debts_),
      unanswered_(context, backup.history()),
      claims_(std::make_shared<Claims>()) {}

bool Recovery::in_progress(Snowflake guild_id) const {
    const std::optional<RepairTurns::Holder> holder = turns_.holder(guild_id);
    return holder && holder->work == RepairTurns::Work::recovery;
}

bool Recovery::in_progress(Snowflake guild_id, Snowflake attacker_id) const {
    return claims_->count({guild_id, attacker_id}) > 0;
}

struct Recovery::FirstPass {
    explicit FirstPass(host::Clock& clock) : woke(clock) {}
    bool over = false;
    host::Wakeup woke;
    void end() {
        over = true;
        woke.notify_all();
    }
    host::Async<void> wait() {
        while (!over) co_await woke.wait_for(std::chrono::minutes{1});
    }
};

host::Async<void> Recovery::recover_changes(host::GuildPtr guild, host::AccountPtr member, RecoveryCall call) {
    if (stopping_) return host::completed();
    // Fixed before the turn is waited for: a run that waited reads as far back as one that did not.
    if (!call.caught_at) call.caught_at = context_.clock().now();
    // Only the same attacker's recovery is a duplicate: another attacker's (a raider's beside a
    // nuker's) has its own deletions to give back, and takes its turn after the one running.
    std::optional<Claim> claim = Claim::claim(claims_, {guild->id, member->id});
    if (!claim) {
        context_.log->info("DovaRaze: Recovery already in progress for guild {}, skipping duplicate recovery", guild->id);
        return host::completed();
    }
    auto first = std::make_shared<FirstPass>(context_.clock());
    const Snowflake attacker_id = member->id;
    // Owed now, before the run's task begins: with the punishment's end, in one commit.
    owe(guild->id, attacker_id, call);
    start_run(std::move(*claim), std::move(guild), std::move(member), attacker_id, std::move(call), first);
    auto waited = [](std::shared_ptr<FirstPass> pass) -> host::Async<void> { co_await pass->wait(); };
    return waited(std::move(first));
}

void Recovery::start_run(Claim claim, host::GuildPtr guild, host::AccountPtr member, Snowflake attacker_id,
                         RecoveryCall call, std::shared_ptr<FirstPass> first) {
    const std::uint64_t id = next_run_++;
    runs_.emplace(id, context_.spawn(host::with_priority(kRepairing, run(std::move(claim), std::move(guild),
                                                                         std::move(member), attacker_id,
                                                                         std::move(call), std::move(first))),
                                     "a recovery"));
    // The runs that ended are let go as others start.
    std::erase_if(runs_, [](const auto& run) { return run.second.done(); });
}

host::Async<host::AccountPtr> Recovery::attacker_of(const host::Guild& guild, Snowflake attacker_id) {
    host::AccountPtr attacker = guild.get_member(attacker_id);
    if (!attacker) attacker = context_.bot.get_user(attacker_id);
    if (attacker) co_return attacker;
    std::string error;
    try {
        co_return co_await context_.bot.fetch_user(attacker_id);
    } catch (const std::exception& e) {
        error = e.what();
    }
    context_.log->error("DovaRaze: Could not recover guild {} after what {} did: the user could not be read ({})",
                        guild.id, attacker_id, error);
    co_return nullptr;
}

host::Async<void> Recovery::run(Claim claim, host::GuildPtr guild, host::AccountPtr member, Snowflake attacker_id,
                                RecoveryCall call, std::shared_ptr<FirstPass> first) {
    // However the run ends (an error, the stop), whoever awaits its first pass goes on.
    struct Told {
        std::shared_ptr<FirstPass> first;
        ~Told() {
            if (first && !first->over) first->end();
        }
    } told{std::move(first)};
    if (!member) member = co_await attacker_of(*guild, attacker_id);
    if (!member) co_return;
    if (!call.caught_at) call.caught_at = context_.clock().now();
    std::shared_ptr<RecoveryRun> run = co_await set_up(std::move(guild), std::move(member), std::move(call));
    std::exception_ptr failure;
    try {
        co_await in_turn(*run, first_pass(*run));
        if (told.first) told.first->end();
        // Open for the attacker until the audit log has shown what it shows late; whoever awaited
        // the recovery goes on meanwhile. The claim stays with the run to its end.
        if (run->stage == RunStage::open) co_await follow_up(*run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_await give_up_owed(*run);
    // The run ended the attack: what it had to say is said (or there was nothing to say).
    if (!failure) {
        run->debt->reported(run->member->id);
        debts_.changed(run->guild->id);
    }
    // However it ended (the stop included), the attack and its repair are over for the backups.
    run->span.end();
    debts_.prune();
    if (failure) std::rethrow_exception(failure);
}

host::Async<std::shared_ptr<RecoveryRun>> Recovery::set_up(host::GuildPtr guild, host::AccountPtr member,
                                                           RecoveryCall call) {
    auto run = std::make_shared<RecoveryRun>();
    run->guild = std::move(guild);
    run->member = std::move(member);
    run->kind = call.kind;
    run->unpunished = call.unpunished;
    run->resumed = call.resumed;
    run->unreported = call.unreported;
    run->reported_since = call.reported_since;
    run->recovery_actions = std::move(call.not_resumed);
    const Snowflake guild_id = run->guild->id;
    run->debt = debts_.debt(guild_id);
    run->ledger = debts_.ledger(guild_id);
    const Punished how = owe(guild_id, run->member->id, call);
    // Ten minutes before the attacker was caught, or further back to their earliest action or loss
    // no run repaired yet: a punishment given up and a later one repair everything either saw.
    run->cutoff_time = *call.caught_at - kRecoveryWindow;
    const double began = debts_.attack_began(guild_id, run->member->id, how.caught_at);
    if (began < how.caught_at) {
        // A second before it: the read stops at the first entry at or before its floor, and
        // what the attacker did in the same instant as that action must be read with it.
        run->cutoff_time = std::min(run->cutoff_time, host::time_point_at(began - 1));
    }
    // The same moment on the loop's clock, for the deletions the gateway showed since.
    run->window_start = context_.clock().monotonic() -
                        std::chrono::duration<double>(context_.clock().now() - run->cutoff_time).count();
    // A run that goes on after a restart undoes only what no run took up before the stop: a ban
    // lifted then, or a permission reset then, may have been changed since by the owner.
    if (run->resumed)
        if (const auto attacker = run->ledger->attackers().find(run->member->id);
            attacker != run->ledger->attackers().end())
            for (const auto& [entry_id, at] : attacker->second.taken_up) run->entries_taken_up.insert(entry_id);
    // From the attacker's first action known (what they were caught for, when nothing earlier is)
    // until the run is over, the guild's backups describe the attack: none of them is read for a
    // repair. The run moves the start back to the first action it undoes once it has read them.
    run->attack_from = began;
    run->span = backup_.versions().attack(guild_id, run->member->id, run->attack_from);
    co_return run;
}

Punished Recovery::owe(Snowflake guild_id, Snowflake attacker_id, const RecoveryCall& call) {
    std::shared_ptr<RepairDebt> debt = debts_.debt(guild_id);
    // From now on everything the attacker deleted is owed to this repair, what was captured before
    // their punishment and what is captured after it alike.
    Punished how;
    how.nuker = call.kind == AttackerKind::nuker;
    const host::TimePoint caught_at = call.caught_at.value_or(context_.clock().now());
    how.caught_at = std::chrono::duration<double>(caught_at.time_since_epoch()).count();
    how.unpunished = call.unpunished;
    // A run that goes on after a stop keeps whether the attack was reported.
    if (const Punished* before = debt->punished(attacker_id)) how.reported = before->reported;
    debt->owe(attacker_id, how);
    debts_.changed(guild_id);
    return how;
}

host::Async<bool> Recovery::choose_backup(RecoveryRun& run) {
    const Snowflake guild_id = run.guild->id;
    for (const auto& entry : run.pass.entries)
        run.attack_from = std::min(run.attack_from, Attribution::entry_time(*entry));
    run.attack_from = debts_.attack_began(guild_id, run.member->id, run.attack_from);
    run.span.reaches_back_to(run.attack_from);
    // The newest backup read before the attack began that no other attack or repair holds.
    std::string error;
    try {
        RepairDebts::Chosen chosen = co_await debts_.backup_before(guild_id, run.attack_from, run.member->id);
        std::shared_ptr<const BackupCopy> copy = std::move(chosen.copy);
        // What the backup read may hold of the attack is said in every report: nobody takes the
        // guild for restored as it was before when it may not be.
        auto caveat = [&run](std::string line) {
            if (std::find(run.not_looked_at.begin(), run.not_looked_at.end(), line) == run.not_looked_at.end())
                run.not_looked_at.push_back(std::move(line));
        };
        if (copy && chosen.after_attack_began)
            caveat(fmt::format("No backup was taken before the attack began: the one taken since (at {}) was used, "
                               "so what the attacker changed before it (permissions, overwrites) may be as they left "
                               "it, and what they deleted before it is made only from what the bot saw deleted",
                               host::format_discord_time(host::time_point_at(copy->version.read_at), 'f')));
        if (copy && chosen.from_forms)
            caveat("No backup could be read (each is damaged in the bot's history): what the attacker deleted is made "
                   "from what was kept of it as it was deleted, and what they changed (permissions, overwrites) is "
                   "not put back");
        for (double read_at : copy && !chosen.from_forms ? chosen.unreadable : std::vector<double>{})
            caveat(fmt::format("The backup taken at {} could not be read (it is damaged); an older one was used, "
                               "so what changed between the two is not put back",
                               host::format_discord_time(host::time_point_at(read_at), 'f')));
        if (copy) {
            if (!run.backup_copy || run.backup_copy->version.id != copy->version.id)
                context_.log->info("DovaRaze: Recovery of guild {} works from its backup read at {}, the newest from "
                                   "before the attack",
                                   guild_id, host::format_iso8601(host::time_point_at(copy->version.read_at)));
            run.backup_copy = std::move(copy);
            run.backup_error.clear();
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!error.empty()) {
        run.backup_error = error;
        run.backup_copy.reset();
    }
    if (run.backup_copy) co_return true;
    if (run.backup_error.empty())
        context_.log->warn("No backup available for recovery in guild {}", guild_id);
    else
        context_.log->error("Error loading backup for recovery: {}", run.backup_error);
    co_return false;
}

host::Async<void> Recovery::follow_up(RecoveryRun& run) {
    // The guild's turn is free meanwhile, and taken again only when there is more to undo: what
    // the audit log showed late, what was counted against the attacker since the run read, or
    // what is still owed of theirs (a channel whose category went while it was made).
    for (int looks = 0; looks < kMostLooks; ++looks) {
        const bool more = co_await look_again(run);
        if (!more) break;
        co_await in_turn(run, late_pass(run));
        if (!run.ledger->has_uncovered(run.member->id)) break;
        // Counted while the late pass worked: its entries are this run's to read.
        run.look_again_at = context_.clock().monotonic() + kLookAgainAfter.count();
    }
    run.stage = RunStage::settled;
}

host::Async<void> Recovery::history_read() { co_await debts_.adopt(backup_.history().take_debts()); }

host::Async<void> Recovery::resume_owed() {
    if (resumed_ || stopping_) co_return;
    resumed_ = true;
    const std::vector<Snowflake> owed_guilds = co_await debts_.guilds();
    if (stopping_) co_return;
    // Nothing goes on before what a stop may have cut is known made or not: what was about to be
    // made, and every item owed, which a repair may have asked for before its row was written.
    // Only where the bot is: elsewhere there is nothing to look at.
    std::map<Snowflake, std::vector<history_rows::PendingCreation>> owed_items;
    for (Snowflake guild_id : owed_guilds)
        if (const std::shared_ptr<RepairDebt> debt = debts_.find(guild_id); debt && context_.bot.get_guild(guild_id))
            for (const Loss* loss : debt->owed())
                owed_items[guild_id].push_back(pending_creation_row(*loss, loss->lost_at));
    co_await unanswered_.settle(std::move(owed_items));
    if (stopping_) co_return;
    for (Snowflake guild_id : owed_guilds) {
        host::GuildPtr guild = context_.bot.get_guild(guild_id);
        std::shared_ptr<RepairDebt> debt = debts_.find(guild_id);
        if (!guild || !debt) continue;
        if (!configs_.get_guild_config(guild_id).enabled) {
            // Kept: turning protection on goes on with it.
            const std::size_t owed = debt->owed().size();
            if (owed == 0) continue;
            context_.log->warn("DovaRaze: Guild {} is owed {} items from before the restart, but its protection is "
                               "off; they are made once it is turned on",
                               guild_id, owed);
            co_await reports_.tell_owed_while_off(guild, owed);
            continue;
        }
        resume_guild(guild);
    }
    read_back_after_stop();
}

void Recovery::protection_on(host::GuildPtr guild) {
    // Once the start has gone through the guilds; before it, the start does it.
    if (!resumed_ || stopping_ || !guild) return;
    resume_guild(guild);
}

void Recovery::resume_guild(const host::GuildPtr& guild) {
    const Snowflake guild_id = guild->id;
    std::shared_ptr<RepairDebt> debt = debts_.find(guild_id);
    if (!debt) return;
    const double now = context_.clock().time();
    std::map<Snowflake, std::vector<Snowflake>> by_actor;
    for (const Loss* loss : debt->owed()) by_actor[loss->actor].push_back(loss->deleted_id);
    // An attack whose report a stop kept from going out (or cut) is reported by the run that goes
    // on, even when nothing of it is left to make, however long the stop.
    std::set<Snowflake> cut;
    for (const auto& [cut_guild, actor] : pending_posts_.unfinished())
        if (cut_guild == guild_id) cut.insert(actor);
    for (const auto& [actor, how] : debt->punished())
        if (!how.reported || cut.count(actor)) by_actor[actor];
    if (by_actor.empty()) return;
    for (const auto& [actor, owed] : by_actor) {
        const Punished* how = debt->punished(actor);
        if (!how) continue;
        std::optional<Claim> claim = Claim::claim(claims_, {guild_id, actor});
        // A run under way for them makes it.
        if (!claim) continue;
        RecoveryCall call;
        call.kind = how->nuker ? AttackerKind::nuker : AttackerKind::raider;
        call.caught_at = host::time_point_at(how->caught_at);
        call.unpunished = how->unpunished;
        call.resumed = true;
        call.unreported = !how->reported || cut.count(actor);
        // What of it went out before the stop, nothing of it kept, is looked for first: reports
        // come after the catch.
        if (call.unreported) call.reported_since = how->caught_at - kReportedMargin;
        // Lost longer ago than a repair reaches back: reported, not made.
        for (Snowflake lost : owed) {
            const Loss& loss = *debt->find(lost);
            if (now - loss.lost_at < kDebtMemorySeconds) continue;
            call.not_resumed.push_back(recovery_text::too_late(recovery_text::failed_restore(loss.kind()), loss.name()));
            debt->impossible(lost, "its repair window ended while the bot was stopped");
        }
        context_.log->info("DovaRaze: Resuming the recovery of guild {} after {}: {} items were still owed when the "
                           "bot stopped",
                           guild_id, actor, owed.size());
        start_run(std::move(*claim), guild, nullptr, actor, std::move(call), nullptr);
    }
    debts_.changed(guild_id);
}

host::Async<void> Recovery::stop() {
    stopping_ = true;
    std::vector<host::TaskHandle> runs;
    for (auto& run : runs_) runs.push_back(std::move(run.second));
    runs_.clear();
    co_await host::end_all(std::move(runs));
    co_await debts_.stop();
}

host::Async<void> Recovery::in_turn(const RecoveryRun& run, host::Async<void> pass) {
    const Snowflake guild_id = run.guild->id;
    if (const std::optional<RepairTurns::Holder> holder = turns_.holder(guild_id))
        context_.log->info("DovaRaze: Recovery for {} in guild {} waits for the {} under way", run.member->id,
                           guild_id, work_name(holder->work));
    // A nuker's run goes before the raiders' that came first: theirs has the guild's structure to
    // give back.
    const host::Priority priority = run.kind == AttackerKind::nuker ? host::Priority::urgent : host::Priority::normal;
    RepairTurns::Holder who;
    who.work = RepairTurns::Work::recovery;
    who.attacker = run.member->id;
    std::exception_ptr failure;
    {
        RepairTurns::Turn turn = co_await turns_.take(guild_id, who, priority);
        try {
            co_await std::move(pass);
        } catch (...) {
            // However the pass ends (an error, cancellation), the turn goes to the next waiter.
            failure = std::current_exception();
        }
        // What the pass made is no longer owed: once nothing is, no repair is on its way.
        debts_.changed(guild_id);
    }
    context_.log->info("DovaRaze: Released recovery lock for guild {}", guild_id);
    if (failure) std::rethrow_exception(failure);
}

host::Async<void> Recovery::first_pass(RecoveryRun& run) {
    const Snowflake guild_id = run.guild->id;
    run.stage = RunStage::first_pass;
    bool unreadable = false;
    try {
        if (backup_.versions().versions(guild_id).empty()) {
            context_.log->warn("No backup available for recovery in guild {}", guild_id);
            end_unread(run);
            co_return;
        }

        const bool read = co_await phases_.read_attacker_entries(run);
        if (!read) {
            unreadable = true;
        } else {
            const bool chosen = co_await choose_backup(run);
            if (!chosen) {
                end_unread(run);
                co_return;
            }
            co_await phases_.capture_deletions(run);
            run.look_again_at = context_.clock().monotonic() + kLookAgainAfter.count();
            co_await phases_.take_stock(run);
            if (run.reported_since) co_await recognise_made_before(run);
            co_await phases_.undo(run);
            co_await report(run);
            run.stage = RunStage::open;
        }
    } catch (const std::exception& e) {
        // What the phases left undone is not taken up again by a later pass, which sees only
        // what this one did not.
        run.stage = RunStage::settled;
        log_failure(context_, e);
    }
    if (!unreadable) co_return;
    // The run ends here as on any error it cannot go on from; the administrators must still
    // learn that nothing was given back.
    run.stage = RunStage::settled;
    try {
        std::rethrow_exception(run.read_failure);
    } catch (const std::exception& e) {
        log_failure(context_, e);
    }
    const bool kept = co_await backup_.history().noted_written();
    co_await reports_.report_unreadable(run, kept ? std::string() : backup_.history().unkept_text());
}

host::Async<void> Recovery::recognise_made_before(RecoveryRun& run) {
    std::vector<history_rows::PendingCreation> owed;
    for (Snowflake lost : run.debt->owed_by(run.member->id))
        if (const Loss* loss = run.debt->find(lost)) owed.push_back(pending_creation_row(*loss, loss->lost_at));
    if (owed.empty()) co_return;
    co_await unanswered_.recognise(run.guild, *run.made, std::move(owed), true);
}

void Recovery::end_unread(RecoveryRun& run) {
    // Everything the attacker did up to now was this run's: another would end the same way.
    run.ledger->cover(run.member->id, context_.clock().time());
    run.stage = RunStage::settled;
}

host::Async<void> Recovery::give_up_owed(RecoveryRun& run) {
    // What is being captured is owed too: it is given up with the rest, never left half-named.
    co_await debts_.all_captured(run.guild->id);
    // Nothing but this run makes what its attacker is owed: what it leaves is given up, and named,
    // so that no report goes on naming it as on its way. One waiting for a category another run
    // still owes is that run's to make.
    const std::string why = !run.read_error.empty() ? "the audit log could not be read, so its recovery could not go on"
                            : !run.backup_error.empty() || !run.backup_copy
                                ? "there was no backup to make it from"
                                : "its recovery ended before it could be made again";
    std::vector<std::string> given_up;
    for (Snowflake lost : run.debt->owed_by(run.member->id)) {
        const Loss& loss = *run.debt->find(lost);
        if (loss.waits_for)
            if (const Loss* category = run.debt->open(*loss.waits_for); category && category->owed() &&
                                                                       category->actor != run.member->id)
                continue;
        given_up.push_back(recovery_text::given_up(recovery_text::failed_restore(loss.kind()), loss.name(), why));
        run.debt->impossible(lost, why);
    }
    if (given_up.empty()) co_return;
    debts_.changed(run.guild->id);
    context_.log->warn("DovaRaze: The recovery of guild {} after {} gave up {} items it could not make again: {}",
                       run.guild->id, run.member->id, given_up.size(), why);
    // A run that reported before tells what it gave up; one that could not read anything told
    // already what to do, and its report names what the gateway showed deleted.
    if (run.reports == 0 && !run.read_error.empty()) co_return;
    run.recovery_actions.insert(run.recovery_actions.end(), given_up.begin(), given_up.end());
    try {
        co_await report(run);
    } catch (const std::exception& e) {
        log_failure(context_, e);
    }
}

host::Async<bool> Recovery::look_again(RecoveryRun& run) {
    const double wait = run.look_again_at - context_.clock().monotonic();
    if (wait > 0) co_await context_.clock().sleep(host::Duration(wait));
    bool read = false;
    std::string error;
    try {
        read = co_await phases_.read_attacker_entries(run);
        if (!read) error = run.read_error;
    } catch (const std::exception& e) {
        error = e.what();
    }
    // What the attacker's entries name now, and what of theirs is still owed (a channel whose
    // category went while it was made), is for a late pass.
    if (read && (!run.pass.entries.empty() || !run.debt->owed_by(run.member->id).empty())) {
        run.stage = RunStage::late_pass;
        co_return true;
    }
    run.stage = RunStage::settled;
    if (!read) {
        context_.log->warn("DovaRaze: Could not look again at what {} did in guild {}: {}", run.member->id,
                           run.guild->id, error);
        run.not_looked_at.push_back(
            fmt::format("What the audit log showed late: it could not be read again ({})", error));
    }
    // Nothing more to undo; a report that named deletions as not undone is put right (they
    // were someone else's, or someone made them again).
    if (run.reports == 0 || run.last_report_settled) co_return false;
    try {
        co_await report(run);
    } catch (const std::exception& e) {
        log_failure(context_, e);
    }
    co_return false;
}

host::Async<void> Recovery::late_pass(RecoveryRun& run) {
    const std::size_t done_before = run.recovery_actions.size();
    try {
        // What the audit log showed late may go back further than what the first pass read.
        const bool chosen = co_await choose_backup(run);
        if (!chosen) {
            run.stage = RunStage::settled;
            co_return;
        }
        co_await phases_.capture_deletions(run);
        co_await phases_.take_stock(run);
        co_await phases_.undo(run);
        // A report that named deletions as not undone, or what could not be read, is put right.
        if (run.recovery_actions.size() > done_before || !run.last_report_settled || !run.not_looked_at.empty())
            co_await report(run);
        else
            context_.log->info("DovaRaze: Nothing more to undo for {} in guild {}", run.member->id, run.guild->id);
    } catch (const std::exception& e) {
        log_failure(context_, e);
    }
    run.stage = RunStage::settled;
}

host::Async<void> Recovery::report(RecoveryRun& run) {
    // What stands again (a restoration, another run, or someone made it) is not owed any more.
    if (run.made) debts_.close_standing(*run.guild, *run.made);
    // What the report states is in the history before it is sent, or it says it is not.
    const bool kept = co_await backup_.history().noted_written();
    const ReportSaid said = co_await reports_.report(run, kept ? std::string() : backup_.history().unkept_text());
    if (!said.made) co_return;
    run.debt->reported(run.member->id);
    debts_.changed(run.guild->id);
    ++run.reports;
    run.last_report_settled = said.settled;
}

}  // namespace dovaraze
