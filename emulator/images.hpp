// Small image helpers for icons, emojis and stickers in tests and fixtures.
#pragma once
#include <string>

namespace emulator {

// "data:image/png;base64,..." for request bodies.
std::string data_uri(const std::string& bytes, const std::string& mime = "image/png");
// A tiny valid PNG, for icons, emojis and stickers in tests.
std::string tiny_png(unsigned char shade = 0);

}  // namespace emulator
