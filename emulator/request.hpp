// A REST request and Discord's answer as the emulated Discord works on them: bodies as JSON
// values. The bot's connection (session.cpp) turns the host's JSON text into these and back, as
// Discord's HTTP front does; actors and tests build and read them directly.
#pragma once
#include "host/json.hpp"
#include "host/transport.hpp"

#include <map>
#include <optional>
#include <string>

namespace emulator {

using host::json;

struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::optional<json> body;
    std::optional<host::MultipartForm> form;
    std::optional<std::string> reason;
};

struct Answer {
    int status = 200;
    json body;  // null for none, as with 204
    std::map<std::string, std::string> headers;
};

}  // namespace emulator
