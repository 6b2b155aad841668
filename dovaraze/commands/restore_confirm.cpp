// `dovaraze backup restore` and `dovaraze recover`: rebuild the guild from its backup file once
// the invoking administrator has typed "confirm".
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup/backup_document.hpp"
#include "dovaraze/commands/answers.hpp"
#include "dovaraze/commands/backup_restorer.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/scoped_key.hpp"
#include "host/models.hpp"
#include "host/text.hpp"
#include "host/time_text.hpp"

#include <fmt/format.h>

#include <chrono>

#include <filesystem>

namespace dovaraze {

namespace {
using namespace answers;
}  // namespace

// Where the two commands' answers differ.
struct RestoreTexts {
    std::string progress;
    std::string success_title;
    std::string incomplete_title;
    std::string failure_title;
    std::string cancelled;
    std::string timed_out;
};

namespace {

constexpr const char* kConfirmHint = "Reply with `confirm` to proceed, or `cancel` to abort.";

RestoreTexts restore_texts();
RestoreTexts recover_texts();

}  // namespace

host::Async<void> Commands::confirm_and_restore(host::ContextPtr ctx, BackupVersion backup, host::Embed prompt,
                                                RestoreTexts texts) {
    co_await ctx->send(std::move(prompt));
    TypedDialog confirmation = dialog(ctx);
    std::vector<std::string> words{"confirm", "cancel"};
    const TypedDialog::Reply reply = co_await confirmation.next(kReplyTimeout, one_of(std::move(words)));
    if (reply.refused) co_return;
    if (!reply.message) {
        co_await ctx->send(texts.timed_out);
        co_return;
    }
    if (host::lower(reply.message->content) != "confirm") {
        co_await ctx->send(texts.cancelled);
        co_return;
    }
    const Snowflake guild_id = ctx->guild->id;
    // Two restorations of one guild at once would each create what the other just created.
    std::optional<ScopedKey<std::unordered_set<Snowflake>>> restoring =
        ScopedKey<std::unordered_set<Snowflake>>::claim(restoring_, guild_id);
    if (!restoring) {
        co_await ctx->send(std::string(kWarning) +
                           "A restoration of this server is already running. Try again when it has finished.");
        co_return;
    }

    host::MessagePtr progress_msg = co_await ctx->send(texts.progress);
    // Another repair of the server under way: the administrator sees what the restoration waits for.
    RestoreWaiting waiting = [progress_msg, progress = texts.progress](std::string what) -> host::Async<void> {
        host::MessageEdit edit;
        edit.content = std::optional<std::string>(progress + "\n" + what);
        co_await progress_msg->edit(std::move(edit));
    };
    RestoreOutcome outcome{RestoreStatus::failed, "Restoration failed: restoring from a backup is not available."};
    // The backup confirmed, whatever is written meanwhile: a version is never changed.
    const std::optional<BackupVersion> confirmed = backup_.versions().locate(guild_id, backup.id);
    if (!confirmed)
        outcome.message = "Restoration failed: the backup confirmed is no longer there.";
    else if (restorer_)
        outcome = co_await restorer_->restore_version(ctx->guild, *confirmed, waiting);
    // What the answer states is in the history before it is shown, or it says it is not.
    if (!co_await backup_.history().committed()) outcome.message += "\n\n" + backup_.history().unkept_text();
    // A restoration that left something out is never shown as a success.
    host::Embed result = outcome.status == RestoreStatus::restored
                             ? host::Embed(texts.success_title, outcome.message, host::Color::blue())
                         : outcome.status == RestoreStatus::incomplete
                             ? host::Embed(texts.incomplete_title, outcome.message, host::Color::orange())
                             : host::Embed(texts.failure_title, outcome.message, host::Color::red());
    host::MessageEdit edit;
    edit.embeds = std::vector<host::Embed>{std::move(result)};
    co_await progress_msg->edit(std::move(edit));
}

namespace {

std::string moment_text(double read_at) {
    return host::format_local_datetime(host::time_point_at(read_at));
}

std::string during_text(const RepairSpan& span) {
    if (span.what == RepairSpan::What::restoration) return "during a restoration";
    return span.unrepaired ? fmt::format("during the attack by <@{}>", span.who)
                           : fmt::format("during the attack by <@{}> and its repair", span.who);
}

// Why the newest backup is not the one restored: the attack or repair it was taken during.
std::string passed_over_text(const BackupVersions::Choice& choice) {
    return fmt::format("A later backup ({}) was taken {}, so it is not used: the server is restored as it was before.",
                       moment_text(choice.passed_over->read_at), during_text(*choice.because));
}

// The backup a restore uses when every backup was taken during an attack or a repair: the newest
// there is, and what it may lack.
std::optional<BackupVersion> only_backup(const BackupVersions::Choice& choice, host::Embed& prompt) {
    if (choice.version || !choice.passed_over) return choice.version;
    prompt.add_field("Backup Used",
                     fmt::format("The only backup ({}) was taken {}: what had been deleted or changed by then is "
                                 "restored as that backup holds it, or not at all.",
                                 moment_text(choice.passed_over->read_at), during_text(*choice.because)),
                     false);
    return choice.passed_over;
}

}  // namespace

host::Async<void> Commands::backup_restore(host::ContextPtr ctx) {
    // An operator's copy put in place of the newest file is the newest backup.
    co_await backup_.history().notice_newest(ctx->guild->id);
    // The newest backup that no attack or repair holds: the server as it was before them.
    const BackupVersions::Choice choice = backup_.versions().describing(ctx->guild->id);
    if (!choice.version && !choice.passed_over) {
        co_await ctx->send(std::string(kNoBackup) + "No backups found for this server.");
        co_return;
    }
    host::Embed prompt(std::string(kWarning) + "Confirm Server Restoration",
                       "Are you sure you want to restore your server from backup?\n\nThis will:\n"
                       "• Recreate deleted channels and roles\n• Fix permissions\n"
                       "• NOT delete any existing channels or roles\n\n**This operation cannot be undone.**",
                       host::Color::orange());
    prompt.add_field("Backup Date", moment_text((choice.version ? choice.version : choice.passed_over)->read_at), true);
    const std::optional<BackupVersion> used = only_backup(choice, prompt);
    if (choice.version && choice.passed_over) prompt.add_field("Backup Used", passed_over_text(choice), false);
    prompt.add_field("Confirm", kConfirmHint, false);
    co_await confirm_and_restore(ctx, *used, std::move(prompt), restore_texts());
}

host::Async<void> Commands::dovaraze_recover(host::ContextPtr ctx) {
    co_await backup_.history().notice_newest(ctx->guild->id);
    const BackupVersions::Choice choice = backup_.versions().describing(ctx->guild->id);
    if (!choice.version && !choice.passed_over) {
        co_await ctx->send(std::string(kFailure) + "No backups found for this server. Cannot perform recovery.");
        co_return;
    }
    host::Embed prompt(std::string(kWarning) + "Confirm Recovery Operation",
                       "This will attempt to restore recently deleted channels and roles from backup.\n\n"
                       "**This will:**\n• Recreate deleted channels and roles\n"
                       "• NOT delete any existing channels or roles\n\nAre you sure you want to proceed?",
                       host::Color::orange());
    const std::optional<BackupVersion> used = only_backup(choice, prompt);
    if (choice.version && choice.passed_over) prompt.add_field("Backup Used", passed_over_text(choice), false);
    prompt.add_field("Confirm", kConfirmHint, false);
    co_await confirm_and_restore(ctx, *used, std::move(prompt), recover_texts());
}

namespace {

RestoreTexts restore_texts() {
    return {
        std::string(kWorking) + "Restoring from backup... This may take a while.",
        std::string(kSuccess) + "Server Restored Successfully",
        std::string(kWarning) + "Restoration Incomplete",
        std::string(kFailure) + "Restoration Failed",
        std::string(kSuccess) + "Restoration cancelled.",
        "⏱" + std::string(kTimedOut) + "Confirmation timed out. Restoration cancelled.",
    };
}

RestoreTexts recover_texts() {
    return {
        std::string(kWorking) + "Performing recovery... This may take a while.",
        std::string(kSuccess) + "Recovery Completed",
        std::string(kWarning) + "Recovery Incomplete",
        std::string(kFailure) + "Recovery Failed",
        std::string(kSuccess) + "Recovery operation cancelled.",
        std::string(kTimedOut) + "Confirmation timed out. Recovery cancelled.",
    };
}

}  // namespace

}  // namespace dovaraze
