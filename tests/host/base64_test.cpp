/*
 * Checks the base64 encoder against known texts and binary data, and the decoder for what it reads
 * back, what it skips and what it refuses with an empty optional instead of a partial result.
 */
#include "host/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using host::base64_decode;
using host::base64_encode;

namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    struct Case {
        const char* bytes;
        const char* text;
    };
    // RFC 4648, section 10.
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(base64_encode(c.bytes), c.text);
        EXPECT_EQ(base64_decode(c.text), std::string(c.bytes));
    }
}

TEST(Base64, BinaryBytesSurviveTheRoundTrip) {
    std::string every_byte;
    for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
    // The lengths cover each remainder modulo 3, and so two, one and no padding characters.
    for (std::size_t length : {1u, 2u, 3u, 255u, 256u}) {
        std::string bytes = every_byte.substr(256 - length);  // high bytes and NULs alike
        SCOPED_TRACE(length);
        std::string text = base64_encode(bytes);
        // Each started group of three bytes gives four characters: 255 bytes make 340 and 256 make
        // 344.
        EXPECT_EQ(text.size(), 4 * ((length + 2) / 3));
        EXPECT_EQ(base64_decode(text), bytes);
    }
    EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
    EXPECT_EQ(base64_encode(std::string("\xfb\xef", 2)), "++8=");
}

TEST(Base64, SkipsLineBreaksAndSpaces) {
    EXPECT_EQ(base64_decode("Zm9v\r\nYmFy\n"), std::string("foobar"));
    EXPECT_EQ(base64_decode(" Zm9v YmE= "), std::string("fooba"));
}

TEST(Base64, RefusesInvalidText) {
    // Padding must be complete and last. A tab is refused although spaces and line breaks are
    // skipped, and so are the URL alphabet's "-" and "_".
    for (const char* text : {"Zm9", "Zm9vY", "Zg=", "Z===", "====", "Zg==Zg==", "Zm=v", "Zm9v\tYmFy", "Zm9-",
                             "Zm9_", "Zm9v!", "Zm9v\x80\x80\x80\x80", "Zg==="}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_decode(text), std::nullopt);
    }
}

}  // namespace
