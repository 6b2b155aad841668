// Small ASCII text helpers shared across the host, the emulator and the extension.
#pragma once

#include <string>
#include <string_view>

namespace host {

// "manage_roles" -> "Manage Roles": "_" becomes a space, an ASCII letter after anything but an
// ASCII letter (a digit and an apostrophe included) is upper case, every other ASCII letter lower
// case; other bytes pass unchanged.
std::string title_case(std::string_view text);

// ASCII letters to lower case; every other byte (UTF-8 included) unchanged.
std::string lower(std::string_view text);

// Every letter to lower case by Unicode's case mapping (names that differ only in case, in any
// script, fold to one text); bytes that are not valid UTF-8 pass unchanged.
std::string unicode_lower(std::string_view text);

// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

}  // namespace host
