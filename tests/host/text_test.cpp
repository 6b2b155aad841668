#include "host/permissions.hpp"
#include "host/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace host;

namespace {

TEST(Text, TitleCaseCapitalisesEachRunOfLetters) {
    struct Case {
        const char* text;
        const char* title;
    };
    const Case cases[] = {
        {"", ""},
        {"manage_roles", "Manage Roles"},
        {"administrator", "Administrator"},
        {"send_messages_in_threads", "Send Messages In Threads"},
        {"channel_delete", "Channel Delete"},
        {"ALL_CAPS", "All Caps"},
        {"mIxEd", "Mixed"},
        {"a__b", "A  B"},
        {"_leading", " Leading"},
        {"manage_2fa", "Manage 2Fa"},  // a letter after a digit starts a word
        {"it's", "It'S"},
        {"émoji_name", "éMoji Name"},  // bytes outside ASCII pass through and are no letters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(title_case(c.text), c.title);
    }
}

// Missing-permission messages title-case permission names. On names of lower-case letters and
// "_" alone, title_case only capitalises each word's first letter, which is all those messages
// ever did.
TEST(Text, PermissionNamesAreLowerCaseWordsJoinedByUnderscores) {
    for (const auto& flag : Permissions::flags()) {
        SCOPED_TRACE(flag.name);
        EXPECT_EQ(flag.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos);
    }
}

TEST(Text, LowerAndIequalsTouchAsciiLettersOnly) {
    EXPECT_EQ(lower("Content-Type: ÉCOLE 42"), "content-type: École 42");
    EXPECT_EQ(lower(""), "");
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {{"Retry-After", "retry-after", true}, {"X-RateLimit-Bucket", "x-ratelimit-bucket", true},
                          {"", "", true},  {"abc", "abcd", false}, {"É", "é", false}, {"a-b", "a_b", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(iequals(c.a, c.b), c.equal);
    }
}

// Folded as before for every script a server's names and chat are written in; where the fold now
// differs, text that differs only in case had folded to two texts: the final sigma (ς) and σ, the
// micro sign and μ, the long s and s, the Greek symbol forms and their letters. Cherokee folds to
// its capitals, as Unicode's folding has it (before: to its small letters; either brings the two
// cases together). The Turkish capital İ is i, the letter whose capital it is, as before; the
// dotless ı keeps its own letter. Bytes that are not UTF-8 stay as they are, their ASCII neighbours
// folded.
TEST(Text, UnicodeLowerFoldsEveryScriptAndKeepsBrokenBytes) {
    struct Case {
        const char* script;
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"Latin with accents", "ÉCOLE Général Ça ÀÔÜ", "école général ça àôü"},
        {"German", "Straße STRASSE ẞ", "straße strasse ß"},
        {"Latin digraphs", "Ǆ ǅ ǆ", "ǆ ǆ ǆ"},
        {"Latin capitals whose small letters are longer", "ȺȺȺȺ Ⱦ", "ⱥⱥⱥⱥ ⱦ"},
        {"Greek capitals", "ΣΩΚΡΑΤΗΣ", "σωκρατησ"},
        {"Greek final sigma", "Σωκράτης ΟΔΟΣ σοφός", "σωκράτησ οδοσ σοφόσ"},
        {"Greek with iota subscript", "ᾼ ᾳ", "ᾳ ᾳ"},
        {"Cyrillic", "МОДЕРАТОРЫ Ёлка", "модераторы ёлка"},
        {"Turkish dotted and dotless i", "İSTANBUL ılık IĞDIR", "istanbul ılık iğdir"},
        {"Cherokee", "ᏣᎳᎩ ꮳꮃꭹ", "ᏣᎳᎩ ᏣᎳᎩ"},
        {"signs that are letters", "µs ſ", "μs s"},
        {"emoji", "Staff-Chat 42 🎉👍🏽", "staff-chat 42 🎉👍🏽"},
        {"nothing", "", ""},
        {"a lone continuation byte, a cut-off sequence", "A\x80" "B\xC3", "a\x80" "b\xC3"},
        {"an emoji cut short", "\xF0\x9F\x8E" "A", "\xF0\x9F\x8E" "a"},
        {"an overlong form", "\xC0\xAF" "Z", "\xC0\xAF" "z"},
        {"a surrogate", "\xED\xA0\x80" "Q", "\xED\xA0\x80" "q"},
        {"past Unicode's range", "\xF4\x90\x80\x80" "R", "\xF4\x90\x80\x80" "r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(unicode_lower(c.in), c.out);
    }
}

// Texts compared in place are equal exactly when their folded forms are: texts of every script,
// sharing long stretches and parting anywhere (inside a character, in bytes that are not text, at
// the end of one).
TEST(Text, EqualFoldedIsUnicodeLowerCompared) {
    const std::vector<std::string> texts = {
        "", "a", "A", "ab", "ÉCOLE Général", "école général", "école généra", "ECOLE GENERAL",
        "ΣΟΦΟΣ", "σοφος", "σοφοσ", "Σοφός", "σοφός", "МОДЕРАТОРЫ Ёлка", "модераторы ёлка", "модераторы елка",
        "İstanbul", "istanbul", "ıstanbul", "ISTANBUL", "ſ", "S", "s", "µs", "μs", "Staff 🎉", "staff 🎉", "staff 🎊",
        "long shared text before they part: É", "long shared text before they part: é",
        "long shared text before they part: e", "long shared text before they part: \xC3", "\xC3", "\xC3\xA9",
        "x\x80y", "X\x80Y", "x\x81y", "\xF0\x9F\x8E", "\xF0\x9F\x8E\x89", "ᏣᎳᎩ", "ꮳꮃꭹ"};
    for (const std::string& a : texts)
        for (const std::string& b : texts) {
            SCOPED_TRACE(a + " / " + b);
            EXPECT_EQ(equal_folded(a, b), unicode_lower(a) == unicode_lower(b));
        }
}

// Discord counts characters: a cut never splits one, and a cut text ends in "..." at the limit.
TEST(Text, ShortenCountsAndCutsByCharacters) {
    EXPECT_EQ(code_points("a\u00e9\u20ac\U0001F389"), 4u);
    EXPECT_EQ(first_chars("a\u00e9\u20ac\U0001F389", 3), "a\u00e9\u20ac");
    EXPECT_EQ(first_chars("ab", 5), "ab");
    struct Case {
        std::string text;
        std::size_t max;
        std::string shortened;
    };
    const Case cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abc..."},
        {"\U0001F389\U0001F389\U0001F389\U0001F389\U0001F389", 4, "\U0001F389..."},
        {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
        {"abcdef", 2, "ab"},  // no room for the dots
        {"abcdef", 0, ""},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.max));
        EXPECT_EQ(shorten(c.text, c.max), c.shortened);
    }
}

}  // namespace
