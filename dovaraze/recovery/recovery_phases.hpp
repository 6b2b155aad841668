// The work of one pass of a recovery run, in the guild's repair turn: reading what the attacker did
// within the run's window, taking stock of the guild and of what was made again for its backup,
// and the phases that undo it, in the order a pass takes them. Each phase handles its items'
// failures itself. It keeps nothing of its own: everything it works on is the run's, or what the
// guild is owed (its debt).
#pragma once
#include "dovaraze/core/context.hpp"
#include "dovaraze/history/pending_creations.hpp"
#include "dovaraze/recovery/recovery_item.hpp"
#include "host/async.hpp"
#include "host/models/base.hpp"

namespace dovaraze {

class Backup;
class Enforcement;
class MessageCleanup;
class RepairDebts;
struct Loss;
struct RecoveryRun;

// The row that notes the loss's item as about to be made again (at `at`, the bot's clock), paying
// the loss.
history_rows::PendingCreation pending_creation_row(const Loss& loss, double at);

class RecoveryPhases {
public:
    RecoveryPhases(const Context& context, Backup& backup, Enforcement& enforcement, MessageCleanup& messages,
                   RepairDebts& debts)
        : context_(context), backup_(backup), enforcement_(enforcement), messages_(messages), debts_(debts) {}

    // The attacker's audit entries since the run's cut-off of every kind a pass undoes that no
    // earlier pass of the run saw, oldest first, into a fresh pass; what could not be read (a read
    // that failed, or reached its bound first) goes to `run.not_looked_at`. False when nothing at
    // all could be read (`run.read_error` says why).
    host::Async<bool> read_attacker_entries(RecoveryRun& run);
    // What the pass's deletions took, captured from the run's backup unless the gateway's captures
    // took it; one the backup never held is named in the run's report.
    host::Async<void> capture_deletions(RecoveryRun& run);
    // The guild as Discord has it now, the record of what was made again in it, and the forms of
    // what the run owes taken from the run's backup.
    host::Async<void> take_stock(RecoveryRun& run);
    // The phases over the pass's entries, in order.
    host::Async<void> undo(RecoveryRun& run);

private:
    // Every kind's entries since the cut-off into the pass; see read_attacker_entries.
    host::Async<bool> attacker_window(RecoveryRun& run);
    // Makes the owed channel or category the deletion `lost` took again, unless something stands
    // for it: inside its category (made again first when that is owed too), and, for a category,
    // with the channels owed or stranded that belong in it. An item whose category went while it
    // was made stays owed until the category is back. True when it was made.
    host::Async<bool> remake_channel(RecoveryRun& run, Snowflake lost);
    // Whether something stands for the loss already: the item itself, or the one made again in its
    // place as the record of what was made holds it. It is then made, as that. A name proves
    // nothing: a channel of the lost one's kind and name that the bot did not make for it stands
    // for nothing, and the item is made again beside it. Or whether this repair made it before a
    // stop cut its answer (adopted at the start, from the bot's own creations in the audit log):
    // the run then takes it up as made by itself.
    struct Standing {
        bool standing = false;
        host::ChannelPtr adopted;
    };
    Standing found_standing(RecoveryRun& run, const Loss& loss);
    // Notes that the loss's item is about to be made, unless it was noted with the rest of its
    // phase: its request goes out beside it, never waiting for the history. A stop that cuts the
    // answer (or the row's write) leaves it to be proved at the start from the bot's creations in
    // the audit log, never made twice. Never waits.
    void note_pending(RecoveryRun& run, const Loss& loss);
    // Every item of the attacker's owed losses of the phase (roles, or channels) that nothing
    // stands for is about to be made: noted together, so that the phase's rows go in one write.
    // Never waits.
    void note_owed_pending(RecoveryRun& run, bool roles);
    // Where a channel made again goes: the category standing for its backed-up one (made again
    // first, whoever lost it, when it is owed too), else the category of its recorded name, else
    // none. `settled` when making the category made the channel too.
    struct Parent {
        host::CategoryPtr category;
        bool settled = false;
    };
    host::Async<Parent> parent_of(RecoveryRun& run, Snowflake lost);
    // The creation itself, as the loss's form and the parent say; `made` is what Discord made.
    host::Async<ItemEnd> make_channel(RecoveryRun& run, Snowflake lost, host::CategoryPtr category,
                                      host::ChannelPtr& made);
    // After a creation failed: whether its category went meanwhile. The loss then waits for the
    // category, and is made inside it once the category is back.
    host::Async<bool> category_went(RecoveryRun& run, Snowflake lost, host::CategoryPtr category);
    // A category made again gets its channels back: those standing elsewhere moved into it, those
    // owed made inside it.
    host::Async<void> fill_category(RecoveryRun& run, Snowflake lost, host::ChannelPtr category);
    host::Async<void> undo_attacker_additions(RecoveryRun& run);
    host::Async<void> recreate_deleted_channels(RecoveryRun& run);
    host::Async<void> recreate_deleted_roles(RecoveryRun& run);
    host::Async<void> restore_recreated_role_overwrites(RecoveryRun& run);
    host::Async<void> revert_role_permissions(RecoveryRun& run);
    host::Async<void> revert_channel_overwrites(RecoveryRun& run);
    // Every channel the backup had in the category the deletion `lost` took that stands at the top
    // level or in a category that is gone (Discord put it there when the category went, or it was
    // made again before the category was) goes into the category made in its place, whichever
    // pass made it.
    host::Async<void> move_stranded_into(RecoveryRun& run, Snowflake lost, host::ChannelPtr category);

    const Context& context_;
    Backup& backup_;
    Enforcement& enforcement_;
    MessageCleanup& messages_;
    RepairDebts& debts_;
};

}  // namespace dovaraze
