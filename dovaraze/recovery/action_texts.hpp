// The texts a recovery run records, one per thing it did or failed to do, and how the summary in
// the log channel and the owner's alert read them back: by the words each text begins with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovaraze {
enum class LostKind : std::uint8_t;
}

namespace dovaraze::recovery_text {

// What each phase records, followed by a name (or, for the clean-up, a count).
inline constexpr std::string_view kDeletedChannel = "Deleted malicious channel: ";
inline constexpr std::string_view kDeletedRole = "Deleted malicious role: ";
inline constexpr std::string_view kUnbannedUser = "Unbanned user: ";
inline constexpr std::string_view kCleanedUp = "Cleaned up ";  // + count + kCleanedUpEnd
inline constexpr std::string_view kCleanedUpEnd = " malicious messages";
inline constexpr std::string_view kRestoredTextChannel = "Restored deleted text channel: ";
inline constexpr std::string_view kRestoredVoiceChannel = "Restored deleted voice channel: ";
inline constexpr std::string_view kRestoredCategory = "Restored deleted category: ";
inline constexpr std::string_view kRestoredRole = "Restored deleted role: ";
inline constexpr std::string_view kRestoredRoleOverwrites = "Restored channel permissions for role: ";
inline constexpr std::string_view kRevertedRole = "Reverted permissions for role: ";
inline constexpr std::string_view kRevertedChannel = "Reverted permissions for channel: ";
inline constexpr std::string_view kMovedIntoCategory = "Moved back into its recreated category: ";
// Every failure begins so; the phases name what failed after it.
inline constexpr std::string_view kFailed = "Failed to ";
inline constexpr std::string_view kFailedRoleRevert = "Failed to revert permissions for role: ";
inline constexpr std::string_view kFailedChannelRevert = "Failed to revert channel permissions: ";
inline constexpr std::string_view kFailedChannelDelete = "Failed to delete malicious channel: ";
inline constexpr std::string_view kFailedRoleDelete = "Failed to delete malicious role: ";
inline constexpr std::string_view kFailedUnban = "Failed to unban user: ";
inline constexpr std::string_view kFailedTextChannel = "Failed to restore deleted text channel: ";
inline constexpr std::string_view kFailedVoiceChannel = "Failed to restore deleted voice channel: ";
inline constexpr std::string_view kFailedCategory = "Failed to restore deleted category: ";
inline constexpr std::string_view kFailedRole = "Failed to restore deleted role: ";
inline constexpr std::string_view kFailedRoleOverwrites = "Failed to restore channel permissions for role: ";
inline constexpr std::string_view kFailedMoveIntoCategory = "Failed to move back into its recreated category: ";
// The failure's beginning for a deleted item of this kind that was not made again.
std::string_view failed_restore(LostKind kind);
// A failure naming an item no run is left to make again, and why.
std::string given_up(std::string_view beginning, std::string_view item, std::string_view why);
// Appended to a failure: why it failed.
inline constexpr std::string_view kInsufficientPermissions = " (insufficient permissions)";
inline constexpr std::string_view kError = " (error)";
inline constexpr std::string_view kNotInBackup = " (not in the backup)";
inline constexpr std::string_view kTooLate = " (its repair window ended while the bot was stopped)";

// One text: the beginning and what follows it.
std::string text(std::string_view beginning, std::string_view rest);
// A failure's line: the beginning, the item, and why it failed (Discord refused the bot's
// permissions, or another error).
std::string failed(std::string_view beginning, std::string_view item, bool refused);
// The failure's line for a deleted item the backup never held: nothing to make it again from.
std::string not_in_backup(std::string_view beginning, std::string_view item);
// The failure's line for a loss owed when the bot stopped that was lost longer ago, by the time it
// was back, than a repair reaches back.
std::string too_late(std::string_view beginning, std::string_view item);

// The reports of a run that could not read everything the attacker did.
inline constexpr std::string_view kIncompleteTitle = "<:warningcircle:1394409293532364900> Recovery May Be Incomplete";
inline constexpr std::string_view kNothingUndone = "Nothing to undo was found in what could be read.";
inline constexpr std::string_view kUnreadableTitle = "<:close:1328304559860482070> DovaRaze: Recovery Not Possible";
// The reports of a run that has not looked again yet at what the audit log shows late, while
// deletions it may name the attacker for are not undone.
inline constexpr std::string_view kNotYetUndoneTitle = "<:warningcircle:1394409293532364900> Not Yet Undone";
// The field of a report whose facts could not be written to the bot's history.
inline constexpr std::string_view kUnkeptTitle = "⚠️ Not Kept In The History";
// The run's summary in the log channel, and the owner's alert (by direct message; in the log
// channel, after the prefix, when the owner's direct messages refuse it).
inline constexpr std::string_view kSummaryTitle =
    "<:synchronize:1413693633646825482> DovaRaze: Smart Recovery Performed";
inline constexpr std::string_view kAlertTitle = "🚨 DovaRaze Alert: Attack Detected & Stopped";
inline constexpr std::string_view kAlertUnpunishedTitle = "🚨 DovaRaze Alert: Attack Detected, Attacker Not Punished";
inline constexpr std::string_view kOwnerAlertPrefix = "🚨 Guild Owner Alert: ";
inline constexpr std::string_view kAttackerField = "🎯 Attacker";
// The owner's alert names what failed under this title.
inline constexpr std::string_view kNotDoneTitle = "<:close:1328304559860482070> Not Done";
// The texts of `actions` that are failures, in their order.
std::vector<std::string> failures(const std::vector<std::string>& actions);
// "• " before each line, joined by line feeds.
std::string bullet_lines(const std::vector<std::string>& lines);

// How many texts of a run are of the kinds the reports count. A text is classed by its beginning
// only, so a name inside it never moves it into another count.
struct ActionCounts {
    int deleted_channels = 0;
    int deleted_roles = 0;
    int unbanned_users = 0;
    int restored_channels = 0;  // text and voice channels and categories
    int restored_roles = 0;
    int failures = 0;
};
ActionCounts count_actions(const std::vector<std::string>& actions);

// Discord's limit on an embed field's value, in characters.
inline constexpr std::size_t kFieldLimit = 1024;
// The "Recovery Actions" field: a bullet line per text, at most ten, then "• ... and N more
// actions" for the rest; lines are dropped from the end (and counted in N) until the value fits
// in one field.
std::string recovery_actions_field(const std::vector<std::string>& actions);
// The "Summary" field: the five counts, then the failures when there are any.
std::string summary_field(const ActionCounts& counts);
// The lines of the owner alert's "Recovery Actions Completed" field, each only when its count
// is above 0: what was removed, lifted and restored, then the failures. Reverted permissions and
// deleted messages are the summary's to list.
std::vector<std::string> alert_summary_lines(const ActionCounts& counts);

}  // namespace dovaraze::recovery_text
