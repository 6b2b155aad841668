// Embed and role colours: a 24-bit RGB value with the usual named palette.
#pragma once
#include <compare>
#include <cstdint>

namespace host {

// A value type small enough to pass by copy, usable in constant expressions. Channels are not
// stored apart: r(), g() and b() cut them out of the one number.
struct Color {
    // Laid out as 0xRRGGBB. The constructor keeps it within 24 bits; code that assigns the field
    // directly has to keep that range itself.
    std::uint32_t value = 0;

    constexpr Color() = default;
    // Explicit, so a plain integer never turns into a colour unnoticed. Bits above the low 24 are
    // dropped: 0x1FF0000 becomes 0xFF0000.
    constexpr explicit Color(std::uint32_t rgb) : value(rgb & 0xFFFFFFu) {}

    // For teal, 0x1ABC9C, the shift by 16 leaves 0x1A, so r() is 26; g() is 0xBC, 188, and b() is
    // 0x9C, 156.
    constexpr int r() const { return static_cast<int>((value >> 16) & 0xFF); }
    constexpr int g() const { return static_cast<int>((value >> 8) & 0xFF); }
    constexpr int b() const { return static_cast<int>(value & 0xFF); }

    friend constexpr bool operator==(Color, Color) = default;

    // The underscore is needed because default is a keyword. Equal to a default-constructed Color,
    // and to black, since zero stands for them all.
    static constexpr Color default_() { return Color(0); }
    static constexpr Color teal() { return Color(0x1ABC9C); }
    static constexpr Color dark_teal() { return Color(0x11806A); }
    static constexpr Color green() { return Color(0x2ECC71); }
    static constexpr Color dark_green() { return Color(0x1F8B4C); }
    static constexpr Color blue() { return Color(0x3498DB); }
    static constexpr Color dark_blue() { return Color(0x206694); }
    static constexpr Color purple() { return Color(0x9B59B6); }
    static constexpr Color dark_purple() { return Color(0x71368A); }
    static constexpr Color magenta() { return Color(0xE91E63); }
    static constexpr Color dark_magenta() { return Color(0xAD1457); }
    static constexpr Color gold() { return Color(0xF1C40F); }
    static constexpr Color dark_gold() { return Color(0xC27C0E); }
    static constexpr Color orange() { return Color(0xE67E22); }
    static constexpr Color dark_orange() { return Color(0xA84300); }
    static constexpr Color red() { return Color(0xE74C3C); }
    static constexpr Color dark_red() { return Color(0x992D22); }
    static constexpr Color lighter_gray() { return Color(0x95A5A6); }
    static constexpr Color light_gray() { return Color(0x979C9F); }
    static constexpr Color dark_gray() { return Color(0x607D8B); }
    static constexpr Color darker_gray() { return Color(0x546E7A); }
    // The grey spellings call the gray ones, so a value is changed in one place.
    static constexpr Color lighter_grey() { return lighter_gray(); }
    static constexpr Color light_grey() { return light_gray(); }
    static constexpr Color dark_grey() { return dark_gray(); }
    static constexpr Color darker_grey() { return darker_gray(); }
    static constexpr Color blurple() { return Color(0x5865F2); }
    static constexpr Color og_blurple() { return Color(0x7289DA); }
    static constexpr Color greyple() { return Color(0x99AAB5); }
    static constexpr Color dark_theme() { return Color(0x313338); }
    static constexpr Color fuchsia() { return Color(0xEB459E); }
    static constexpr Color yellow() { return Color(0xFEE75C); }
};

using Colour = Color;

}  // namespace host
