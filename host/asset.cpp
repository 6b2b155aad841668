/*
 * Downloads an asset's bytes over HTTP and hands back the body only for status 200; other statuses
 * become exceptions.
 */
#include "host/asset.hpp"

#include "host/errors.hpp"
#include "host/http.hpp"

namespace host {

Async<std::string> Asset::read(Clock& clock) const {
    std::string url = url_;
    HttpResponse response = co_await http_get(clock, url);
    if (response.status != 200)
        HTTPException::raise(response.status, 0, "failed to download asset " + url);
    co_return std::move(response.body);
}

}  // namespace host
