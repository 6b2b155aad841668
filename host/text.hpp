// Small text helpers shared across the host, the emulator and the extension.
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

// Text folded for comparing without case: every character lowered and folded by Unicode's simple
// (one character for one) case mapping, so that names that differ only in case, in any script, fold
// to one text; bytes that are not valid UTF-8 pass unchanged. No locale is involved: the same text
// folds the same everywhere.
std::string unicode_lower(std::string_view text);
// Whether unicode_lower would make the two texts one, told in place: the bytes they share are
// skipped, and what follows is folded character by character only until they part.
bool equal_folded(std::string_view a, std::string_view b);

// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// Characters (code points) of UTF-8 text, the unit of Discord's length limits: every byte that
// does not continue a sequence counts once.
std::size_t code_points(std::string_view text);

// The first `n` characters of `text` (all of it when shorter); never ends inside a UTF-8 sequence.
std::string_view first_chars(std::string_view text, std::size_t n);

// `text` when it has at most `max` characters, else its first `max` - 3 characters followed by
// "...", `max` characters in all (below 3, only the first `max` characters).
std::string shorten(std::string_view text, std::size_t max);

}  // namespace host
