// SHA-256 of some bytes, as lower-case hex, through OpenSSL: a backup document's fingerprint, an
// idempotency key made from what a post reports.
#pragma once

#include <string>
#include <string_view>

namespace host {

// The 64 hex digits of the bytes' SHA-256. Throws std::runtime_error when OpenSSL cannot make it.
std::string sha256_hex(std::string_view bytes);

}  // namespace host
