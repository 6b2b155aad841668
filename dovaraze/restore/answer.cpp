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
std::string made_lines(const RestorationTally& made, bool with_positions) {
    std::string out = fmt::format("• Created {} roles\n• Created {} channels\n", made.roles, made.channels);
    if (with_positions) out += fmt::format("• Fixed {} channel positions and categories\n", made.positions);
    if (made.emojis > 0) out += "• Restored " + counted(made.emojis, "emoji", "emojis") + "\n";
    if (made.stickers > 0) out += "• Restored " + counted(made.stickers, "sticker", "stickers") + "\n";
    if (made.icon) out += "• Restored the server icon\n";
    return out;
}

// "• …" lines naming the first of `lines`, the rest counted.
std::string named_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < kNamedFailures; ++i) out += "• " + lines[i] + "\n";
    if (lines.size() > kNamedFailures) out += fmt::format("• … and {} more\n", lines.size() - kNamedFailures);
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
                        run.tally.roles, run.tally.channels, run.tally.positions) +
                from};

    const bool made = run.tally.made_anything();
    std::string text = made ? "Server restoration incomplete: some items could not be restored.\n\n"
                            : "Server restoration failed: nothing could be restored.\n\n";
    text += made_lines(run.tally, true);
    text += fmt::format("• Encountered {} errors (see logs for details)\n", run.errors);
    text += "\nNot restored:\n";
    text += named_lines(run.tally.failures);
    text += from;
    return RestoreOutcome{made ? RestoreStatus::incomplete : RestoreStatus::failed, std::move(text)};
}

std::string made_before_failure(const RestoreRun& run) {
    if (!run.tally.made_anything()) return "\n\nNothing in the server was changed.";
    return "\n\nMade before it stopped:\n" + made_lines(run.tally, run.tally.positions > 0);
}

std::string cut_answer(const CutRestoration& cut) {
    std::string text = fmt::format("The bot stopped while this restoration (from the backup taken {}) was under way, "
                                   "and it could not go on after the restart: {}.\n\n",
                                   cut.backup_moment, cut.why);
    const RestorationTally& made = cut.made;
    text += made.made_anything() ? "Made before it stopped:\n" + made_lines(made, made.positions > 0)
                     : "Nothing was made before it stopped.\n";
    if (!made.failures.empty()) text += "\nCould not be made:\n" + named_lines(made.failures);
    if (!cut.missing)
        text += "\nNot restored: whatever else the backup held (it can no longer be read).\n";
    else if (cut.missing->empty())
        text += "\nNothing the backup held is missing from the server now.\n";
    else
        text += "\nNot restored:\n" + named_lines(*cut.missing);
    text += "\nConfirm a restore again to restore what is missing.";
    return text;
}

}  // namespace dovaraze
