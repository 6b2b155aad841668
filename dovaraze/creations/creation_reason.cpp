#include "dovaraze/creations/creation_reason.hpp"

#include <fmt/format.h>

#include <charconv>

namespace dovaraze {

namespace {

constexpr std::string_view kPrefix = "DovaRaze: Restoring ";
constexpr std::string_view kIdOpen = " (backup id ";
// Discord keeps at most 512 characters of a reason; counted in bytes here, which is never more
// than the characters they hold, so the reason fits however Discord counts.
constexpr std::size_t kMostBytes = 512;

}  // namespace

const char* made_kind_words(MadeKind kind) {
    switch (kind) {
        case MadeKind::role: return "role";
        case MadeKind::category: return "category";
        case MadeKind::voice_channel: return "voice channel";
        case MadeKind::forum: return "forum channel";
        case MadeKind::text_channel: break;
    }
    return "text channel";
}

std::string creation_reason(std::string_view what, std::string_view name, Snowflake backed_up_id) {
    const std::string head = fmt::format("{}{} ", kPrefix, what);
    const std::string tail = fmt::format("{}{})", kIdOpen, backed_up_id);
    const std::size_t room = kMostBytes > head.size() + tail.size() ? kMostBytes - head.size() - tail.size() : 0;
    std::size_t cut = std::min(room, name.size());
    // Never inside a character: back to the first byte of the one the cut falls in.
    while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return head + std::string(name.substr(0, cut)) + tail;
}

std::optional<Snowflake> reason_backed_up_id(std::string_view reason) {
    if (reason.empty() || reason.back() != ')') return std::nullopt;
    const std::size_t open = reason.rfind(kIdOpen);
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view digits = reason.substr(open + kIdOpen.size(), reason.size() - 1 - open - kIdOpen.size());
    Snowflake id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || id == 0) return std::nullopt;
    return id;
}

}  // namespace dovaraze
