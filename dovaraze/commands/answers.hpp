// What every command's answers share: the emoji codes each kind of answer opens with, the on/off
// texts, command hints written with the prefix the member typed, and the typed chat confirmation.
#pragma once
#include "dovaraze/core/not_saved.hpp"
#include "dovaraze/core/typed_dialog.hpp"
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/commands.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovaraze::answers {

// Embed titles of the commands.
inline constexpr std::string_view kTitle = "<a:94843fireball:1415550664897069226> ";
// Short answers, by kind.
inline constexpr std::string_view kWarning = "<:warningcircle:1394409293532364900> ";
inline constexpr std::string_view kShowing = "<:googledocs:1333804398291325050> ";
inline constexpr std::string_view kSuccess = "<:check:1328304584464273449> ";
inline constexpr std::string_view kFailure = "<:close:1328304559860482070> ";
inline constexpr std::string_view kTimedOut = "<:wallclock:1394106763967725668> ";
inline constexpr std::string_view kWorking = "<:synchronize:1413693633646825482> ";
inline constexpr std::string_view kBackingUp = "<:backup:1413697519564619897> ";
inline constexpr std::string_view kNoBackup = "<:CloudHistory:1413698221703823441> ";
inline constexpr std::string_view kInformation = "<:information:1376480302398177381> ";

// "<:check:…> Enabled" or "<:close:…> Disabled".
std::string on_off(bool on);
// A command as the member would type it, between backquotes: "`!dovaraze log #channel`".
std::string command_hint(const host::Context& ctx, std::string_view command);
// "`!dovaraze enable` - Enable protection"
std::string command_line(const host::Context& ctx, std::string_view command, std::string_view description);

// How long a typed confirmation is waited for.
inline constexpr host::Duration kReplyTimeout = std::chrono::seconds(30);

// Takes a reply whose whole content, lower-cased (not trimmed), is one of `words`.
TypedDialog::Accept one_of(std::vector<std::string> words);

}  // namespace dovaraze::answers
