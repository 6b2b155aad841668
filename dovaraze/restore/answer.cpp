// What a restoration tells the administrator: the summary of a run with nothing failed, or what
// came back and what did not.
#include "dovaraze/restore/restore_run.hpp"

#include <fmt/format.h>

namespace dovaraze {

namespace {

// The items not restored that an answer names one by one; the rest are counted. Keeps the answer
// well inside an embed's description however large the guild.
constexpr std::size_t kNamedFailures = 15;

std::string counted(int n, const char* one, const char* many) { return fmt::format("{} {}", n, n == 1 ? one : many); }

// "• Created …" lines: the roles and channels, then what else came back.
std::string made_lines(const RestoreRun& run, bool with_positions) {
    std::string out = fmt::format("• Created {} roles\n• Created {} channels\n", run.created_roles, run.created_channels);
    if (with_positions) out += fmt::format("• Fixed {} channel positions and categories\n", run.position_fixes);
    if (run.created_emojis > 0) out += "• Restored " + counted(run.created_emojis, "emoji", "emojis") + "\n";
    if (run.created_stickers > 0) out += "• Restored " + counted(run.created_stickers, "sticker", "stickers") + "\n";
    if (run.icon_restored) out += "• Restored the server icon\n";
    return out;
}

}  // namespace

RestoreOutcome restore_answer(const RestoreRun& run, const std::string& file_name) {
    const std::string from = "\nRestoration performed from backup: " + file_name;
    if (run.errors == 0)
        return RestoreOutcome{
            RestoreStatus::restored,
            fmt::format("Server restoration completed!\n\n• Created {} roles\n• Created {} channels\n• Fixed {} channel "
                        "positions and categories\n",
                        run.created_roles, run.created_channels, run.position_fixes) +
                from};

    const bool made = run.made_anything();
    std::string text = made ? "Server restoration incomplete: some items could not be restored.\n\n"
                            : "Server restoration failed: nothing could be restored.\n\n";
    text += made_lines(run, true);
    text += fmt::format("• Encountered {} errors (see logs for details)\n", run.errors);
    text += "\nNot restored:\n";
    for (std::size_t i = 0; i < run.failures.size() && i < kNamedFailures; ++i) text += "• " + run.failures[i] + "\n";
    if (run.failures.size() > kNamedFailures) text += fmt::format("• … and {} more\n", run.failures.size() - kNamedFailures);
    text += from;
    return RestoreOutcome{made ? RestoreStatus::incomplete : RestoreStatus::failed, std::move(text)};
}

std::string made_before_failure(const RestoreRun& run) {
    if (!run.made_anything()) return "\n\nNothing in the server was changed.";
    return "\n\nMade before it stopped:\n" + made_lines(run, run.position_fixes > 0);
}

}  // namespace dovaraze
