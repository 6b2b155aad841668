// The HTTP request Discord's API takes for a RestRequest: target, authorization, user agent,
// body (JSON or multipart/form-data) and audit-log reason.
#pragma once
#include "host/transport.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <map>
#include <string>
#include <string_view>

namespace host::transport {

using WireRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The API's address as requests need it.
struct ApiBase {
    std::string host;         // connected to, and the name the certificate must carry
    std::string port;
    std::string host_header;  // the Host field: the host, and the port when it is not 443
    std::string path;         // "/api/v10", without a trailing slash
};

// Reads an https:// API base ("https://discord.com/api/v10"). Throws std::invalid_argument for
// any other scheme (the bot's token never travels unencrypted), user information, a query or a
// fragment.
ApiBase parse_api_base(const std::string& url);

// The request target: the base path, then the request's path with every byte a path segment
// may not hold percent-encoded ("%" included: the path is taken as plain text), then the query.
// Throws std::invalid_argument for a path that does not begin with "/" or holds a "." or ".."
// segment, which a server would read as a move through the path.
std::string request_target(const ApiBase& base, const std::string& path,
                           const std::map<std::string, std::string>& query);

// X-Audit-Log-Reason's value: the reason's UTF-8, percent-encoded but for unreserved bytes.
std::string encode_reason(std::string_view reason);

// A header value the transport sends as given (the token, the user agent): printable ASCII.
bool is_header_safe(std::string_view value);

// The whole request, with Content-Length. Throws std::invalid_argument for a method other
// than GET, POST, PATCH, PUT and DELETE, and for a path request_target refuses.
WireRequest build_request(RestRequest request, const ApiBase& base, const std::string& authorization,
                          const std::string& user_agent);

}  // namespace host::transport
