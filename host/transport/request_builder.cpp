/*
 * Turns a REST request into an HTTP/1.1 message ready to be written to the wire. parse_api_base()
 * checks the configured base URL and splits it into an ApiBase, whose path never ends in a slash;
 * request_target() relies on that when it joins base path, request path and query. build_request()
 * puts the target, headers and body together. Bad input is reported by throwing
 * std::invalid_argument, before any message exists.
 */
#include "host/transport/request_builder.hpp"

#include "host/http.hpp"
#include "host/transport/multipart.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <stdexcept>

namespace host::transport {

namespace http = boost::beast::http;

ApiBase parse_api_base(const std::string& url) {
    HttpUrl parsed;
    try {
        parsed = parse_http_url(url);
    } catch (const HttpError& e) {
        throw std::invalid_argument(std::string("API base: ") + e.what());
    }
    if (!parsed.tls) throw std::invalid_argument("API base: not an https:// URL");
    if (parsed.target.find('?') != std::string::npos) throw std::invalid_argument("API base: a query");
    if (url.find('#') != std::string::npos) throw std::invalid_argument("API base: a fragment");
    ApiBase base;
    base.host = parsed.host;
    base.port = parsed.port;
    // A colon in the host means an IPv6 literal, which needs brackets to keep its colons apart
    // from the port's: host ::1 with port 8443 gives "[::1]:8443". base.host itself stays without
    // them.
    base.host_header = parsed.host.find(':') != std::string::npos ? "[" + parsed.host + "]" : parsed.host;
    if (parsed.port != "443") base.host_header += ":" + parsed.port;
    base.path = parsed.target;
    while (!base.path.empty() && base.path.back() == '/') base.path.pop_back();
    return base;
}

std::string request_target(const ApiBase& base, const std::string& path,
                           const std::map<std::string, std::string>& query) {
    if (path.empty() || path.front() != '/') throw std::invalid_argument("request path does not begin with '/'");
    // An end one past the last character still runs the loop, so "/a/" is checked as "a" and then
    // an empty segment, which passes.
    for (std::size_t start = 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view segment(path.data() + start, end - start);
        if (segment == "." || segment == "..") throw std::invalid_argument("request path holds a '.' or '..' segment");
        start = end + 1;
    }
    // '%' and '?' are not among these characters, so the path must come unencoded: "%2F" would go
    // out as "%252F", and a '?' cannot begin a query.
    static constexpr auto path_chars = boost::urls::pchars + '/';
    std::string target = base.path + boost::urls::encode(path, path_chars);
    char separator = '?';
    for (const auto& [key, value] : query) {
        target += separator;
        target += boost::urls::encode(key, boost::urls::unreserved_chars);
        target += '=';
        target += boost::urls::encode(value, boost::urls::unreserved_chars);
        separator = '&';
    }
    return target;
}

std::string encode_reason(std::string_view reason) { return boost::urls::encode(reason, boost::urls::unreserved_chars); }

// The bytes are taken as unsigned so that those from 0x80 up are refused on platforms where char
// is signed. Tab, CR and LF are refused too; an empty value passes.
bool is_header_safe(std::string_view value) {
    for (unsigned char c : value)
        if (c < 0x20 || c >= 0x7f) return false;
    return true;
}

WireRequest build_request(RestRequest request, const ApiBase& base, const std::string& authorization,
                          const std::string& user_agent) {
    http::verb verb = http::verb::unknown;
    if (request.method == "GET")
        verb = http::verb::get;
    else if (request.method == "POST")
        verb = http::verb::post;
    else if (request.method == "PATCH")
        verb = http::verb::patch;
    else if (request.method == "PUT")
        verb = http::verb::put;
    else if (request.method == "DELETE")
        verb = http::verb::delete_;
    else
        throw std::invalid_argument("request method is not one of GET, POST, PATCH, PUT, DELETE");

    WireRequest out(verb, request_target(base, request.path, request.query), 11);
    out.set(http::field::host, base.host_header);
    out.set(http::field::authorization, authorization);
    out.set(http::field::user_agent, user_agent);
    // A form wins over a body when both are set.
    if (request.form) {
        EncodedForm form = encode_multipart(*request.form);
        out.set(http::field::content_type, form.content_type);
        out.body() = std::move(form.body);
    } else if (request.body) {
        out.set(http::field::content_type, "application/json");
        out.body() = std::move(*request.body);
    }
    if (request.reason) out.set("X-Audit-Log-Reason", encode_reason(*request.reason));
    // Comes after the body is in place, since Content-Length is computed from it.
    out.prepare_payload();
    return out;
}

}  // namespace host::transport
