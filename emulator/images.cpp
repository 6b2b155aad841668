/*
 * Turns raw image bytes into inline text and produces small PNG-signed byte strings for it.
 */
#include "emulator/images.hpp"

#include "emulator/world.hpp"
#include "host/base64.hpp"

namespace emulator {

std::string data_uri(const std::string& bytes, const std::string& mime) {
    return "data:" + mime + ";base64," + host::base64_encode(bytes);
}

std::string tiny_png(unsigned char shade) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    png += std::string("\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 21);
    png += static_cast<char>(shade);
    png += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return png;
}

}  // namespace emulator
