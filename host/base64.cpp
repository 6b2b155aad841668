#include "host/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace host {

namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // EVP_EncodeBlock ends its output with a NUL, which the extra byte takes.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ') clean += c;
    if (clean.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock takes "=" anywhere and trims characters it skips at either end, so the shape
    // is checked here: the alphabet throughout, then up to two "=" closing the last group.
    std::size_t pad = 0;
    while (pad < clean.size() && clean[clean.size() - 1 - pad] == '=') ++pad;
    if (pad > 2) return std::nullopt;
    if (!std::all_of(clean.begin(), clean.end() - static_cast<std::ptrdiff_t>(pad), in_alphabet)) return std::nullopt;

    // Decodes whole groups, padding included as zero bytes, which are then cut.
    std::string out(clean.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace host
