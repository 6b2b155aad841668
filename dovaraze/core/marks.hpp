// The custom emoji codes that open the system's titles, setting lines and replies, and the ones
// each kind of answer to a command opens with.
#pragma once
#include <string_view>

namespace dovaraze {

inline constexpr const char* kFireball = "<a:94843fireball:1415550664897069226>";
inline constexpr const char* kCheckMark = "<:check:1328304584464273449>";
inline constexpr const char* kCloseMark = "<:close:1328304559860482070>";
inline constexpr const char* kWarningMark = "<:warningcircle:1394409293532364900>";
inline constexpr const char* kClockMark = "<:wallclock:1394106763967725668>";

namespace answers {

// Embed titles of the commands.
inline constexpr std::string_view kTitle = "<a:94843fireball:1415550664897069226> ";
// Short answers, by kind.
inline constexpr std::string_view kWarning = "<:warningcircle:1394409293532364900> ";
inline constexpr std::string_view kShowing = "<:googledocs:1333804398291325050> ";
inline constexpr std::string_view kSuccess = "<:check:1328304584464273449> ";
inline constexpr std::string_view kFailure = "<:close:1328304559860482070> ";
inline constexpr std::string_view kTimedOut = "<:wallclock:1394106763967725668> ";
inline constexpr std::string_view kWorking = "<:synchronize:1413693633646825482> ";
inline constexpr std::string_view kBackingUp = "<:backup:1413697519564619897> ";
inline constexpr std::string_view kNoBackup = "<:CloudHistory:1413698221703823441> ";
inline constexpr std::string_view kInformation = "<:information:1376480302398177381> ";

}  // namespace answers

}  // namespace dovaraze
