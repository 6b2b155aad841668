/*
 * Decides whether a request gets a forced answer by testing the stored faults in the order they
 * were added and turning the first match into an outcome.
 */
#include "emulator/faults.hpp"

#include "emulator/rate_limits.hpp"
#include "emulator/rest/routes.hpp"

#include <fmt/format.h>

namespace emulator {

namespace {

std::string default_message(int status) {
    switch (status) {
        case 400: return "Invalid Form Body";
        case 401: return "401: Unauthorized";
        case 403: return "Missing Permissions";
        case 404: return "404: Not Found";
        case 429: return "You are being rate limited.";
        case 500: return "500: Internal Server Error";
        case 502: return "502: Bad Gateway";
        case 503: return "503: Service Unavailable";
        default: return fmt::format("{}: Error", status);
    }
}

// Codes are given for 400 and 403; other statuses fall back to 0.
int default_code(int status) {
    switch (status) {
        case 400: return 50035;
        case 403: return 50013;
        default: return 0;
    }
}

}  // namespace

std::optional<RestOutcome> Faults::forced(Snowflake account, const Request& request, bool from_bot) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        Fault& f = *it;
        if (f.times == 0) continue;
        // A fault that names an account hits that account alone, whether or not the request came
        // from a bot.
        if (f.account ? *f.account != account : !from_bot) continue;
        if (f.method != "*" && f.method != request.method) continue;
        // The path may match the request directly or equal the route computed from its method and
        // path.
        if (!rest::path_matches(f.path, request.path) && f.path != rest::route_of(request.method, request.path))
            continue;
        // Copied first, because the erase below destroys the fault f refers to. With times 2, the
        // first hit leaves 1 and the second removes the fault; a negative count is left as it is.
        Fault hit = f;
        if (f.times > 0 && --f.times == 0) faults_.erase(it);
        if (hit.status == 0) return RestOutcome(ConnectionDropped{});
        if (hit.status == 429) {
            auto r = too_many(hit.retry_after.value_or(0), hit.retry_after.has_value(), hit.global,
                              hit.global ? "global" : "user");
            if (hit.message) r.body["message"] = *hit.message;
            if (hit.code) r.body["code"] = *hit.code;
            return r;
        }
        Answer r;
        r.status = hit.status;
        r.body = {{"message", hit.message.value_or(default_message(hit.status))},
                  {"code", hit.code.value_or(default_code(hit.status))}};
        if (hit.retry_after) r.headers["Retry-After"] = fmt::format("{}", *hit.retry_after);
        return r;
    }
    return std::nullopt;
}

}  // namespace emulator
