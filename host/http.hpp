// A small asynchronous HTTP(S) client for downloads (CDN assets). Each call opens and closes its
// own connection.
#pragma once
#include "host/async.hpp"

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

namespace host {

class Clock;

struct HttpOptions {
    double connect_timeout = 10.0;  // seconds, on the host clock
    double read_timeout = 30.0;     // seconds for the whole response after connecting
    std::size_t max_body = 16u * 1024u * 1024u;  // larger bodies fail with HttpError
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;                            // raw bytes
};

// Connection failures, time-outs ("timed out"), oversize bodies and malformed URLs.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// GET `url` (http:// or https://). Returns any status; throws HttpError for transport failures.
Async<HttpResponse> http_get(Clock& clock, std::string url, HttpOptions options = {});

}  // namespace host
