/*
 * Composes the text of the request and gateway exceptions once, at construction, and keeps the
 * parts readable beside it. HTTPException::raise turns a status into the narrowest type; as those
 * types inherit the constructor, what() has the same form for each.
 */
#include "host/errors.hpp"

#include <fmt/format.h>

namespace host {

std::string HTTPException::reason_phrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Error";
    }
}

// The base is built before the members, so the message is formatted before it is moved into text_.
// Status 404, code 7 and "gone" give "404 Not Found (error code: 7): gone".
HTTPException::HTTPException(int status, int code, std::string message,
                             std::optional<double> retry_after)
    : std::runtime_error(fmt::format("{} {} (error code: {}): {}", status, reason_phrase(status),
                                     code, message)),
      status_(status),
      code_(code),
      text_(std::move(message)),
      retry_after_(retry_after) {}

void HTTPException::raise(int status, int code, std::string message,
                          std::optional<double> retry_after) {
    if (status == 403) throw Forbidden(status, code, std::move(message), retry_after);
    if (status == 404) throw NotFound(status, code, std::move(message), retry_after);
    // Has no upper bound, so 599 lands here too, while 400 or 429 falls through to the plain type.
    if (status >= 500) throw DiscordServerError(status, code, std::move(message), retry_after);
    throw HTTPException(status, code, std::move(message), retry_after);
}

GatewayClosed::GatewayClosed(int code, std::string reason)
    : std::runtime_error(fmt::format("gateway closed with {}: {}", code, reason)), code_(code), reason_(std::move(reason)) {}

}  // namespace host
