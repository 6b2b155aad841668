/*
 * Translates restoration stages to names and back through one table, so the two directions cannot
 * disagree. Both functions search it from the top and report a miss through their result, without
 * throwing.
 */
#include "dovaraze/restore/backup_restorer.hpp"

namespace dovaraze {

namespace {

struct StageName {
    RestoreStage stage;
    const char* name;
};
// A stage needs a row here to be translated either way.
constexpr StageName kStages[] = {
    {RestoreStage::confirmed, "confirmed"},
    {RestoreStage::roles, "roles"},
    {RestoreStage::categories, "categories"},
    {RestoreStage::text_channels, "text_channels"},
    {RestoreStage::voice_channels, "voice_channels"},
    {RestoreStage::forum_channels, "forum_channels"},
    {RestoreStage::emojis, "emojis"},
    {RestoreStage::stickers, "stickers"},
    {RestoreStage::icon, "icon"},
    {RestoreStage::channel_positions, "channel_positions"},
    {RestoreStage::category_positions, "category_positions"},
    {RestoreStage::ended, "ended"},
    {RestoreStage::cut, "cut"},
};

}  // namespace

const char* restore_stage_name(RestoreStage stage) {
    for (const StageName& s : kStages)
        if (s.stage == stage) return s.name;
    // A stage without a row gives an empty string, never a null pointer.
    return "";
}

// The match is exact, including case: "roles" is found, "Roles" gives nullopt.
std::optional<RestoreStage> restore_stage_named(std::string_view name) {
    for (const StageName& s : kStages)
        if (name == s.name) return s.stage;
    return std::nullopt;
}

}  // namespace dovaraze
