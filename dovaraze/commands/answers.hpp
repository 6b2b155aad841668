// What every command's answers share: the emoji codes each kind of answer opens with (kept with
// the other marks, where the restoration's texts read them too), the on/off texts, command hints
// written with the prefix the member typed, and the typed chat confirmation.
#pragma once
#include "dovaraze/core/marks.hpp"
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
