#include "host/text.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>
#include <locale.h>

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

// The code point starting at text[i] and its length in bytes; none for a byte that does not begin
// a well-formed sequence.
bool decode_utf8(std::string_view text, std::size_t i, char32_t& cp, std::size_t& len) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) {
        cp = b;
        len = 1;
        return true;
    }
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        cp = b & 0x07;
    } else {
        return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode's range are not text.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    return cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// A UTF-8 character-type locale of its own, so the mapping does not depend on (or change) the
// process's locale.
class Utf8Ctype {
public:
    Utf8Ctype() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {}
    ~Utf8Ctype() {
        if (locale_) freelocale(locale_);
    }
    Utf8Ctype(const Utf8Ctype&) = delete;
    Utf8Ctype& operator=(const Utf8Ctype&) = delete;
    char32_t lower(char32_t cp) const {
        if (cp < 0x80) return static_cast<char32_t>(to_lower(static_cast<char>(cp)));
        if (!locale_) return cp;
        return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale_));
    }

private:
    locale_t locale_;
};

}  // namespace

std::string unicode_lower(std::string_view text) {
    const Utf8Ctype ctype;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        std::size_t len = 1;
        if (!decode_utf8(text, i, cp, len)) {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        encode_utf8(ctype.lower(cp), out);
        i += len;
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return to_lower(x) == to_lower(y); });
}

namespace {
bool continues_sequence(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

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
