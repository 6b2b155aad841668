// How an answer says that the setting it confirms is not on disk: the change works now, but the
// configuration file still holds the old value and the next start brings it back.
#pragma once
#include "host/embed.hpp"

#include <string>
#include <string_view>

namespace dovaraze {

inline constexpr std::string_view kNotSavedName = "Not Saved";
inline constexpr std::string_view kNotSaved =
    "The change is active but could not be saved to disk: it will be lost when the bot restarts "
    "unless a later change is saved.";

// Adds the "Not Saved" warning field to a confirming embed when the save failed.
void add_not_saved(host::Embed& embed, bool saved);

// The warning on its own: "<warning> <not saved>".
std::string not_saved_warning();

// A one-line confirmation: "<check> text" when saved, else "<warning> text. <not saved>".
std::string confirm_saved(std::string_view text, bool saved);

}  // namespace dovaraze
