/*
 * Tells handlers whether a guild may use a gated feature and ends the request with an API error
 * when it may not. The two feature guards both rest on has_feature, which looks in the guild's own
 * list first and then at its boost tier. The category guard counts channels instead. None of them
 * changes the world, so a handler can run them before its first write.
 */
#include "emulator/rest/features.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace emulator::rest {

namespace {

// The boost tier from which Discord grants a feature; 0 when boosts do not grant it.
int tier_granting(std::string_view feature) {
    if (feature == "ANIMATED_ICON" || feature == "INVITE_SPLASH") return 1;
    if (feature == "ROLE_ICONS" || feature == "BANNER") return 2;
    if (feature == "ANIMATED_BANNER" || feature == "VANITY_URL") return 3;
    return 0;
}

constexpr std::size_t category_capacity = 50;

}  // namespace

bool has_feature(const Guild& g, std::string_view feature) {
    if (std::find(g.features.begin(), g.features.end(), feature) != g.features.end()) return true;
    int tier = tier_granting(feature);
    // Without the tier > 0 test, a feature that boosts do not grant, such as COMMUNITY, would pass
    // for an unboosted guild, since 0 >= 0 holds.
    return tier > 0 && g.premium_tier >= tier;
}

void require_boost_feature(const Guild& g, std::string_view feature) {
    if (!has_feature(g, feature)) throw ApiError(400, 50101, "This server needs more boosts to perform this action");
}

void require_channel_type_allowed(const Guild& g, int type, const std::string& field) {
    if ((type == guild_announcement || type == guild_stage_voice) && !has_feature(g, "COMMUNITY"))
        invalid_form(field, "Value must be one of {0, 2, 4, 15, 16}.", "BASE_TYPE_CHOICES");
}

void require_room_in_category(const World& world, const Guild& g, Snowflake category, Snowflake channel,
                              const std::string& field) {
    std::size_t held = 0;
    for (Snowflake id : g.channels) {
        auto it = world.channels.find(id);
        // A channel already in a full category is not counted against itself: with 50 held it sees
        // 49 and passes, while a newcomer sees 50 and is refused.
        if (id != channel && it != world.channels.end() && !is_thread(it->second.type) &&
            it->second.parent_id == category)
            ++held;
    }
    if (held >= category_capacity)
        invalid_form(field, fmt::format("Maximum number of channels in category reached ({})", category_capacity),
                     "CHANNEL_PARENT_MAX_CHANNELS");
}

}  // namespace emulator::rest
