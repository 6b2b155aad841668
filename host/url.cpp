/*
 * Turns text into a URL view only when it has a scheme, an authority and an empty or rooted path.
 */
#include "host/url.hpp"

#include <boost/url/parse.hpp>

namespace host {

std::optional<boost::urls::url_view> parse_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    auto path = parsed->encoded_path();
    if (!path.empty() && path.front() != '/') return std::nullopt;
    return *parsed;
}

}  // namespace host
