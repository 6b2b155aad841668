/*
 * Builds the short texts that command answers share and the word test that typed confirmations are
 * checked with.
 */
#include "dovaraze/commands/answers.hpp"

#include "host/models.hpp"
#include "host/text.hpp"

#include <algorithm>

namespace dovaraze::answers {

std::string on_off(bool on) {
    return on ? std::string(kSuccess) + "Enabled" : std::string(kFailure) + "Disabled";
}

std::string command_hint(const host::Context& ctx, std::string_view command) {
    return "`" + ctx.prefix + std::string(command) + "`";
}

std::string command_line(const host::Context& ctx, std::string_view command, std::string_view description) {
    return command_hint(ctx, command) + " - " + std::string(description);
}

TypedDialog::Accept one_of(std::vector<std::string> words) {
    // The closure owns its words, so it outlives the caller's list; only the reply is lower-cased,
    // so words must be given in lower case.
    return [words = std::move(words)](const std::string& content) {
        return std::find(words.begin(), words.end(), host::lower(content)) != words.end();
    };
}

}  // namespace dovaraze::answers
