// The custom emoji codes that open the system's titles, setting lines and replies.
#pragma once

namespace dovaraze {

inline constexpr const char* kFireball = "<a:94843fireball:1415550664897069226>";
inline constexpr const char* kCheckMark = "<:check:1328304584464273449>";
inline constexpr const char* kCloseMark = "<:close:1328304559860482070>";
inline constexpr const char* kWarningMark = "<:warningcircle:1394409293532364900>";
inline constexpr const char* kClockMark = "<:wallclock:1394106763967725668>";

}  // namespace dovaraze
