// URL parsing for the host and the libraries beside it, through Boost.URL.
#pragma once

#include <boost/url/url_view.hpp>

#include <optional>
#include <string_view>

namespace host {

// `text` as an absolute URL with an authority ("scheme://[userinfo@]host[:port][/path][?query]
// [#fragment]"), viewing `text` itself; none when it is not one. Boost.URL 1.81 reads
// "host:8o/" as port 8 followed by the path "o/"; a path after an authority begins with "/", so
// such text is refused here.
std::optional<boost::urls::url_view> parse_url(std::string_view text);

}  // namespace host
