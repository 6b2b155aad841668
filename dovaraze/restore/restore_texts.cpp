/*
 * Turns a command name into a fresh set of strings, from which the other two functions pick a
 * title or extend the progress line. They keep no state, so the set can be rebuilt from the name
 * alone.
 */
#include "dovaraze/restore/restore_texts.hpp"

#include "dovaraze/core/marks.hpp"

namespace dovaraze {

using namespace answers;

RestoreTexts restore_texts(std::string_view command) {
    // The match is exact and case-sensitive: "Recover" or an empty name gets the restore wording
    // below. Values fill the struct by position, and since every field is a string, two swapped
    // lines would still compile.
    if (command == "recover")
        return {
            "recover",
            std::string(kWorking) + "Performing recovery... This may take a while.",
            std::string(kSuccess) + "Recovery Completed",
            std::string(kWarning) + "Recovery Incomplete",
            std::string(kFailure) + "Recovery Failed",
            std::string(kWarning) + "Recovery Cut Short",
            std::string(kSuccess) + "Recovery operation cancelled.",
            std::string(kTimedOut) + "Confirmation timed out. Recovery cancelled.",
        };
    return {
        "restore",
        std::string(kWorking) + "Restoring from backup... This may take a while.",
        std::string(kSuccess) + "Server Restored Successfully",
        std::string(kWarning) + "Restoration Incomplete",
        std::string(kFailure) + "Restoration Failed",
        std::string(kWarning) + "Restoration Cut Short",
        std::string(kSuccess) + "Restoration cancelled.",
        "⏱" + std::string(kTimedOut) + "Confirmation timed out. Restoration cancelled.",
    };
}

host::Embed restore_result(const RestoreTexts& texts, const RestoreOutcome& outcome) {
    // A restoration that left something out is never shown as a success.
    if (outcome.status == RestoreStatus::restored)
        return host::Embed(texts.success_title, outcome.message, host::Color::blue());
    if (outcome.status == RestoreStatus::incomplete)
        return host::Embed(texts.incomplete_title, outcome.message, host::Color::orange());
    // Reached by every status other than the two tested above, so a newly added one would show red
    // until it gets its own branch.
    return host::Embed(texts.failure_title, outcome.message, host::Color::red());
}

std::string resumed_progress(const RestoreTexts& texts) {
    // The original progress text stays as the first line, with the notice below it.
    return texts.progress + "\nThe bot was restarted while it worked; it goes on from where it stopped.";
}

}  // namespace dovaraze
