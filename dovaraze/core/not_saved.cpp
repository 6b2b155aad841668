/*
 * Builds the texts that tell a user whether a confirmed change also reached the disk.
 */
#include "dovaraze/core/not_saved.hpp"

#include "dovaraze/core/marks.hpp"

namespace dovaraze {

void add_not_saved(host::Embed& embed, bool saved) {
    if (!saved) embed.add_field(std::string(kWarningMark) + " " + std::string(kNotSavedName), std::string(kNotSaved), false);
}

std::string not_saved_warning() { return std::string(kWarningMark) + " " + std::string(kNotSaved); }

std::string confirm_saved(std::string_view text, bool saved) {
    std::string out = std::string(saved ? kCheckMark : kWarningMark) + " " + std::string(text);
    if (saved) return out;
    // Keeps the two sentences apart: unsaved "Limit set" becomes "Limit set." before the warning,
    // while "Done!" gains no period.
    if (!out.ends_with('.') && !out.ends_with('!')) out += '.';
    return out + " " + std::string(kNotSaved);
}

}  // namespace dovaraze
