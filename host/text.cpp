#include "host/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace host {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string title_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool after_letter = false;
    for (char c : text) {
        if (c == '_') c = ' ';
        bool letter = is_upper(c) || is_lower(c);
        if (letter) c = after_letter ? to_lower(c) : to_upper(c);
        after_letter = letter;
        out.push_back(c);
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), to_lower);
    return out;
}

namespace {

// Unicode's lower-case mapping, then its simple case folding, which brings together what lower
// case leaves apart: the final sigma and σ, the Greek symbol forms and their letters, the long s
// and s. Folding alone would leave the Turkish capital İ as it is; lowered first it is i, the
// letter whose capital it is.
UChar32 fold(UChar32 cp) {
    if (cp < 0x80) return static_cast<UChar32>(to_lower(static_cast<char>(cp)));
    return u_foldCase(u_tolower(cp), U_FOLD_CASE_DEFAULT);
}

bool continues_sequence(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string unicode_lower(std::string_view text) {
    // A character folds to at most half as many bytes again (a two-byte letter to a three-byte one).
    std::string out(text.size() + text.size() / 2, '\0');
    auto* to = reinterpret_cast<std::uint8_t*>(out.data());
    std::int32_t written = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        if (bytes[i] < 0x80) {
            to[written++] = static_cast<std::uint8_t>(to_lower(static_cast<char>(bytes[i++])));
            continue;
        }
        const std::int32_t start = i;
        UChar32 cp = 0;
        U8_NEXT(bytes, i, length, cp);
        if (cp < 0) {
            // Not text: the bytes stay as they are.
            std::memcpy(to + written, bytes + start, static_cast<std::size_t>(i - start));
            written += i - start;
            continue;
        }
        U8_APPEND_UNSAFE(to, written, fold(cp));
    }
    out.resize(static_cast<std::size_t>(written));
    return out;
}

bool equal_folded(std::string_view a, std::string_view b) {
    // Identical bytes fold alike: skipped eight at a time.
    const std::size_t shorter = std::min(a.size(), b.size());
    std::size_t same = 0;
    for (std::uint64_t wa = 0, wb = 0; same + 8 <= shorter; same += 8) {
        std::memcpy(&wa, a.data() + same, sizeof wa);
        std::memcpy(&wb, b.data() + same, sizeof wb);
        if (wa != wb) break;
    }
    while (same < shorter && a[same] == b[same]) ++same;
    if (same == a.size() && same == b.size()) return true;
    // From the first byte of the character where they part, as both texts have it.
    while (same > 0 && ((same < a.size() && continues_sequence(a[same])) ||
                        (same < b.size() && continues_sequence(b[same]))))
        --same;
    const auto* pa = reinterpret_cast<const std::uint8_t*>(a.data());
    const auto* pb = reinterpret_cast<const std::uint8_t*>(b.data());
    const auto na = static_cast<std::int32_t>(a.size());
    const auto nb = static_cast<std::int32_t>(b.size());
    auto i = static_cast<std::int32_t>(same);
    auto j = i;
    while (i < na && j < nb) {
        const std::int32_t from_a = i, from_b = j;
        UChar32 ca = 0, cb = 0;
        U8_NEXT(pa, i, na, ca);
        U8_NEXT(pb, j, nb, cb);
        if (ca >= 0 && cb >= 0) {
            if (ca != cb && fold(ca) != fold(cb)) return false;
        } else if (ca >= 0 || cb >= 0 || a.substr(static_cast<std::size_t>(from_a), static_cast<std::size_t>(i - from_a)) !=
                                              b.substr(static_cast<std::size_t>(from_b), static_cast<std::size_t>(j - from_b))) {
            // Bytes that are not text equal only themselves.
            return false;
        }
    }
    return i == na && j == nb;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return to_lower(x) == to_lower(y); });
}

std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continues_sequence(c); }));
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (continues_sequence(text[i])) continue;
        if (count == n) return text.substr(0, i);
        ++count;
    }
    return text;
}

std::string shorten(std::string_view text, std::size_t max) {
    constexpr std::string_view kEllipsis = "...";
    if (code_points(text) <= max) return std::string(text);
    if (max < kEllipsis.size()) return std::string(first_chars(text, max));
    std::string out(first_chars(text, max - kEllipsis.size()));
    out += kEllipsis;
    return out;
}

}  // namespace host
