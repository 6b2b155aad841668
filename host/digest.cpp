/*
 * Hashes the whole buffer in one OpenSSL call and spells each digest byte as two hex digits.
 */
#include "host/digest.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace host {

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("a SHA-256 digest could not be made");
    std::string out;
    out.reserve(length * 2);
    // The zero padding keeps small bytes two digits wide: 10 gives "0a", not "a".
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

}  // namespace host
