/*
 * Turns a request into an answer: the path is split and matched against the route table, and the
 * handler found there runs on a Ctx built for this one call. Handlers refuse a request by
 * throwing, and handle() builds the error JSON from the exception. Audit entries are flushed once
 * the handler has returned or thrown one of the two caught types.
 */
#include "emulator/rest/router.hpp"

#include "emulator/rest/ctx.hpp"
#include "emulator/rest/routes.hpp"

namespace emulator::rest {

namespace {

Answer error_response(int status, int code, const std::string& message, const json& errors = nullptr) {
    Answer r;
    r.status = status;
    r.body = {{"message", message}, {"code", code}};
    if (!errors.is_null()) r.body["errors"] = errors;
    return r;
}

}  // namespace

Router::Router(World& world, Gateway& gateway, Effects& effects, Settings& settings)
    : world_(world), gateway_(gateway), effects_(effects), audit_(world, gateway, settings) {}

Answer Router::handle(Snowflake account, const Request& request) {
    auto segs = split_path(request.path);
    Ctx ctx{account, request, {}, world_, gateway_, effects_, audit_};
    bool known = false;
    const Route* route = find_route(request.method, segs, &ctx.params, &known);
    if (!route) {
        if (known) return error_response(405, 0, "405: Method Not Allowed");
        return error_response(404, 0, "404: Not Found");
    }
    if (route->needs_auth && account == 0) return error_response(401, 0, "401: Unauthorized");
    Answer response;
    try {
        response = route->handler(ctx);
    } catch (const ApiError& e) {
        response = error_response(e.status, e.code, e.what(), e.errors);
    } catch (const json::exception& e) {
        // A json error, such as get<std::string>() on a number, is answered as the client's
        // malformed body.
        json errors = {{"_errors", json::array({{{"code", "BASE_TYPE_INVALID"}, {"message", e.what()}}})}};
        response = error_response(400, 50035, "Invalid Form Body", errors);
    }
    audit_.flush();
    return response;
}

}  // namespace emulator::rest
