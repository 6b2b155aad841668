/*
 * Writes the texts a recovery records and reads the finished list back for the reports. The
 * writers put a fixed beginning from the header before an item, and count_actions and failures
 * recognise a text by that beginning alone, so the wording is also the data format. The counts
 * then go to summary_field or alert_summary_lines, while recovery_actions_field works on the texts
 * themselves. Nothing is kept between calls.
 */
#include "dovaraze/recovery/action_texts.hpp"

#include "dovaraze/recovery/repair_debt.hpp"

#include <fmt/format.h>


namespace dovaraze::recovery_text {

namespace {

// substr cuts at the end of a shorter text instead of throwing, so such a text simply compares
// unequal.
bool begins(std::string_view text, std::string_view beginning) { return text.substr(0, beginning.size()) == beginning; }

// Characters, as Discord counts a field's length (UTF-8 continuation bytes are not counted).
std::size_t characters(std::string_view text) {
    std::size_t count = 0;
    // Continuation bytes have the bit form 10xxxxxx. "• a" is five bytes but counts as 3, since
    // two of the bullet's three bytes are skipped.
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        // Tests the output, not the position, so empty lines at the front leave no line feed: {"",
        // "a"} gives "a".
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace

std::string text(std::string_view beginning, std::string_view rest) {
    std::string out(beginning);
    out += rest;
    return out;
}

std::string_view failed_restore(LostKind kind) {
    switch (kind) {
        case LostKind::category: return kFailedCategory;
        case LostKind::voice_channel: return kFailedVoiceChannel;
        case LostKind::role: return kFailedRole;
        case LostKind::text_channel: break;
    }
    // Text channels come here, as would a value with no case above.
    return kFailedTextChannel;
}

std::string given_up(std::string_view beginning, std::string_view item, std::string_view why) {
    return fmt::format("{} ({})", text(beginning, item), why);
}

std::string failed(std::string_view beginning, std::string_view item, bool refused) {
    std::string out = text(beginning, item);
    // Both endings bring their own leading space.
    out += refused ? kInsufficientPermissions : kError;
    return out;
}

std::string not_in_backup(std::string_view beginning, std::string_view item) {
    std::string out = text(beginning, item);
    out += kNotInBackup;
    return out;
}

std::string too_late(std::string_view beginning, std::string_view item) {
    std::string out = text(beginning, item);
    out += kTooLate;
    return out;
}

std::string bullet_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> bullets;
    // With the bullet in front no line is empty, so join separates them all.
    for (const auto& line : lines) bullets.push_back("• " + line);
    return join(bullets);
}

ActionCounts count_actions(const std::vector<std::string>& actions) {
    ActionCounts counts;
    for (const std::string& action : actions) {
        // None of the tested beginnings starts another, so a text adds to one count at most.
        // Clean-ups, reverted permissions and moves into a category match none and are left out.
        if (begins(action, kFailed)) {
            ++counts.failures;
        } else if (begins(action, kDeletedChannel)) {
            ++counts.deleted_channels;
        } else if (begins(action, kDeletedRole)) {
            ++counts.deleted_roles;
        } else if (begins(action, kUnbannedUser)) {
            ++counts.unbanned_users;
        } else if (begins(action, kRestoredTextChannel) || begins(action, kRestoredVoiceChannel) ||
                   begins(action, kRestoredCategory)) {
            ++counts.restored_channels;
        } else if (begins(action, kRestoredRole)) {
            ++counts.restored_roles;
        }
    }
    return counts;
}

std::vector<std::string> failures(const std::vector<std::string>& actions) {
    std::vector<std::string> out;
    for (const std::string& action : actions)
        if (begins(action, kFailed)) out.push_back(action);
    return out;
}

std::string recovery_actions_field(const std::vector<std::string>& actions) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < actions.size() && i < 10; ++i) lines.push_back("• " + actions[i]);
    for (;;) {
        // Worked out anew each turn, so dropped lines join the remainder: 12 actions start as ten
        // lines and "2 more", then nine lines and "3 more".
        const std::size_t more = actions.size() - lines.size();
        std::string value = join(lines);
        if (more > 0) {
            if (!value.empty()) value += '\n';
            value += fmt::format("• ... and {} more actions", more);
        }
        // The remainder line is part of the measured length. Stopping at no lines keeps pop_back
        // off an empty vector; no actions at all give an empty string.
        if (characters(value) <= kFieldLimit || lines.empty()) return value;
        lines.pop_back();
    }
}

std::string summary_field(const ActionCounts& counts) {
    std::string out = fmt::format(
        "• Deleted {} malicious channels\n• Deleted {} malicious roles\n• Unbanned {} users\n• Restored {} channels\n"
        "• Restored {} roles",
        counts.deleted_channels, counts.deleted_roles, counts.unbanned_users, counts.restored_channels,
        counts.restored_roles);
    if (counts.failures > 0) out += fmt::format("\n• Failed {} actions", counts.failures);
    return out;
}

std::vector<std::string> alert_summary_lines(const ActionCounts& counts) {
    std::vector<std::string> lines;
    auto add = [&lines](int count, std::string_view before, std::string_view after) {
        // Copies both views into the new line before returning, so callers may pass temporary
        // strings.
        if (count > 0) lines.push_back(fmt::format("{}{}{}", before, count, after));
    };
    constexpr std::string_view kBin = "<:bin:1328304504675897374> ";
    constexpr std::string_view kSync = "<:synchronize:1413693633646825482> ";
    add(counts.deleted_channels, fmt::format("{}Removed ", kBin), " malicious channels");
    add(counts.deleted_roles, fmt::format("{}Removed ", kBin), " malicious roles");
    add(counts.unbanned_users, "<:adduser:1413693945468157992> Unbanned ", " users");
    add(counts.restored_channels, fmt::format("{}Restored ", kSync), " deleted channels");
    add(counts.restored_roles, fmt::format("{}Restored ", kSync), " deleted roles");
    add(counts.failures, "<:close:1328304559860482070> ", " recovery actions failed");
    return lines;
}

}  // namespace dovaraze::recovery_text
