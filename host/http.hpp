// A small asynchronous HTTP(S) client for downloads (CDN assets). Each call opens and closes its
// own connection.
//
// What a call does:
//   - http:// over plain TCP, https:// over TLS with SNI, verifying the peer's certificate chain
//     against the system trust store and the certificate's name against the URL's host.
//   - One HTTP/1.1 GET with "Connection: close"; the connection is closed when the call ends.
//   - Redirects are NOT followed: a 3xx comes back as it is, with its "location" header.
//   - Any status is returned; only transport failures throw.
//
// Time-outs and the virtual clock: both time-outs are measured on the host clock, virtual seconds
// on a virtual-time loop, as host/socket_deadline.hpp explains; a test against a stalled server
// takes `virtual_grace` of real time whatever the time-out is. On a real clock no guard is taken.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>

namespace host {

struct HttpOptions {
    Duration connect_timeout = std::chrono::seconds{10};  // on the host clock: resolving, connecting, TLS
    Duration read_timeout = std::chrono::seconds{30};     // for the whole response after connecting
    std::size_t max_body = 16u * 1024u * 1024u;            // larger bodies fail with HttpError
    // Virtual-time loops only: the real time each phase may hold virtual time still while the
    // socket works (see above). No effect on a real clock.
    Duration virtual_grace = std::chrono::milliseconds{250};
};

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names; repeated fields joined by ", "
    std::string body;                            // raw bytes
};

// Connection failures, time-outs ("timed out"), oversize bodies and malformed URLs.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// GET `url` (http:// or https://). Returns any status; throws HttpError for transport failures,
// and Cancelled when the calling task is cancelled.
Async<HttpResponse> http_get(Clock& clock, std::string url, HttpOptions options = {});

// The parts of an absolute http(s) URL, as `http_get` understands it.
struct HttpUrl {
    bool tls = false;
    std::string host;    // without brackets for an IPv6 literal
    std::string port;    // decimal; the scheme's default when the URL names none
    std::string target;  // path and query, "/" at least; the fragment is dropped
};

// Parses `url` (through Boost.URL); throws HttpError when it is not an absolute http(s) URL with a
// host, when the port is not 1-65535, when it carries user information, or when it holds
// whitespace or control characters (which would otherwise end up in the request line). The
// error text never repeats the URL's user information, query or fragment.
HttpUrl parse_http_url(const std::string& url);

}  // namespace host
