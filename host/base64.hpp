// Base64 (RFC 4648, standard alphabet, with padding), through OpenSSL's block coder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host {

std::string base64_encode(std::string_view bytes);

// The bytes `text` encodes. Line breaks and spaces are skipped, as in wrapped base64; none when
// what is left is not whole groups of four characters of the alphabet, with "=" padding only at
// the very end (at most two).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace host
