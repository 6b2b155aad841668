// `dovaraze backup restore` and `dovaraze recover`: rebuild the guild from its backup file once
// the invoking administrator has typed "confirm".
#include "dovaraze/backup/backup.hpp"
#include "dovaraze/backup_format/backup_document.hpp"
#include "dovaraze/commands/answers.hpp"
#include "dovaraze/commands/commands.hpp"
#include "dovaraze/core/scoped_key.hpp"
#include "dovaraze/restore/backup_restorer.hpp"
#include "dovaraze/restore/restorations.hpp"
#include "dovaraze/restore/restore_texts.hpp"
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

namespace {

constexpr const char* kConfirmHint = "Reply with `confirm` to proceed, or `cancel` to abort.";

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
    if (!restoring || (restorations_ && restorations_->under_way(guild_id))) {
        co_await ctx->send(std::string(kWarning) +
                           "A restoration of this server is already running. Try again when it has finished.");
        co_return;
    }

    host::MessagePtr progress_msg = co_await ctx->send(texts.progress);
    // The backup confirmed, whatever is written meanwhile: a version is never changed.
    const std::optional<BackupVersion> confirmed = backup_.versions().locate(guild_id, backup.id);
    if (confirmed && restorer_ && restorations_) {
        // A task of the extension's from here on, recorded before it makes anything: it outlives a
        // stop (taken up at the next start), and an unload ends it. Its record holds the guild from
        // here: the claim goes with this command.
        Restorations::Confirmed what{ctx->guild, ctx->author->id, *confirmed, progress_msg, texts.command};
        const bool started = co_await restorations_->start(std::move(what), *restorer_);
        if (started) co_return;
        host::MessageEdit edit;
        edit.content = std::optional<std::string>(std::string(kWarning) +
                                                  "A restoration of this server is already running. Try again when it "
                                                  "has finished.");
        co_await progress_msg->edit(std::move(edit));
        co_return;
    }
    const RestoreOutcome outcome{RestoreStatus::failed,
                                 confirmed ? "Restoration failed: restoring from a backup is not available."
                                           : "Restoration failed: the backup confirmed is no longer there."};
    host::MessageEdit edit;
    edit.embeds = std::vector<host::Embed>{restore_result(texts, outcome)};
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
    co_await confirm_and_restore(ctx, *used, std::move(prompt), restore_texts("restore"));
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
    co_await confirm_and_restore(ctx, *used, std::move(prompt), restore_texts("recover"));
}

}  // namespace dovaraze
