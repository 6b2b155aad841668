#include "host/permissions.hpp"
#include "host/text.hpp"

#include <gtest/gtest.h>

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

TEST(Text, UnicodeLowerFoldsEveryScriptAndKeepsBrokenBytes) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {{"ÉCOLE Général", "école général"}, {"ΣΩΚΡΑΤΗΣ", "σωκρατησ"}, {"МОДЕРАТОРЫ", "модераторы"},
                          {"Staff-Chat 42 🎉", "staff-chat 42 🎉"}, {"", ""},
                          // A lone continuation byte and a cut-off sequence stay as they are.
                          {"A\x80" "B\xC3", "a\x80" "b\xC3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(unicode_lower(c.in), c.out);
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
