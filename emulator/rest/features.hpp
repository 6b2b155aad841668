// Guild features that gate what a request may do: boosts unlock some (animated icons, role
// icons), the Community setting others (announcement and stage channels).
#pragma once
#include "emulator/world.hpp"

#include <string_view>

namespace emulator::rest {

// Whether the guild has the feature, listed or granted by its boost tier.
bool has_feature(const Guild& g, std::string_view feature);
// 50101 unless the guild has the boost-granted feature.
void require_boost_feature(const Guild& g, std::string_view feature);
// 50035 on `field` when a channel of `type` needs a feature the guild lacks (announcement and
// stage channels need COMMUNITY).
void require_channel_type_allowed(const Guild& g, int type, const std::string& field);
// 50035 on `field` when the category already holds its 50 channels (`channel` itself not counted).
void require_room_in_category(const World& world, const Guild& g, Snowflake category, Snowflake channel,
                              const std::string& field);

}  // namespace emulator::rest
