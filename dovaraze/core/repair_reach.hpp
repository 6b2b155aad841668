// How far back a repair reaches, and how long what a guild lost is remembered: read by the repairs,
// by the start's look for creations a stop cut, and by the restorations that take up a cut one.
#pragma once
#include <chrono>

namespace dovaraze {

// A run reads what its attacker did from ten minutes before they were caught at the least.
inline constexpr std::chrono::minutes kRecoveryWindow{10};
inline constexpr double kRecoveryWindowSeconds = std::chrono::duration<double>(kRecoveryWindow).count();
// How long a loss is kept without a repair: the hour over which the guild's limits count, so that a
// punishment for the last of an attacker's actions still repairs the first. It is also how far back
// a repair reaches.
inline constexpr double kDebtMemorySeconds = 3600;

}  // namespace dovaraze
