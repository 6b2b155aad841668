// The titles of the reports an attack ends with, as the bot writes them: the tests count them where
// Discord holds them (the log channel, the owner's direct messages).
#pragma once

namespace testing_support {

// The punishment's alert in the log channel.
inline constexpr const char* kPunishmentTitle = "<a:94843fireball:1415550664897069226> Anti-Nuke System Triggered";
// The recovery's summary in the log channel.
inline constexpr const char* kSummaryTitle = "<:synchronize:1413693633646825482> DovaRaze: Smart Recovery Performed";
// The owner's alert by direct message.
inline constexpr const char* kOwnerAlertTitle = "🚨 DovaRaze Alert: Attack Detected & Stopped";

}  // namespace testing_support
