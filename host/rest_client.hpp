// Requests to Discord over the RestTransport seam: error statuses become exceptions, rate limits
// are waited out on the host clock, and Discord's own failures are retried where that is safe.
#pragma once
#include "host/async.hpp"
#include "host/json.hpp"
#include "host/transport.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace spdlog {
class logger;
}

namespace host {

class Clock;

struct RestOptions {
    // Tries per request while Discord answers 429 with a wait; after the last one the 429
    // surfaces as HTTPException. 1 makes every 429 surface at once. Whatever the tries, a route
    // Discord told to wait is not asked again before the wait is over: a request of it waits
    // (within max_retry_wait) or surfaces the 429 at once, unsent. A request the transport kept
    // back (its rate limits would hold it past their cap) is asked once more, in its place in
    // line, and then surfaces.
    int max_tries = 5;
    // A 429 asking for a longer wait than this surfaces at once instead of stalling the caller.
    double max_retry_wait = 60.0;
    // Retries of a request Discord failed (500, 502, 503, 504) or whose connection broke, waiting
    // server_retry_delay seconds before the first and twice as long before each next one. Only
    // GET, PUT, PATCH and DELETE are retried: sent twice they leave Discord as once (a second ban
    // or role change sets what the first set). A POST that Discord may have carried out before
    // failing (a message, a channel, a role) is not sent again, so it is never made twice.
    int max_server_retries = 3;
    double server_retry_delay = 0.5;
};

class RestClient {
public:
    // Rate-limit waits are logged to `log`; without one, to the logger of the loop the clock
    // runs on.
    RestClient(RestTransport& transport, Clock& clock, RestOptions options = {},
               std::shared_ptr<spdlog::logger> log = nullptr);

    RestOptions& options() { return options_; }

    // Sends the request and returns the answer's body, its JSON text as Discord sent it (empty
    // for 204); the models parse it. Raises Forbidden, NotFound, DiscordServerError or
    // HTTPException for error statuses. Bodies given as JSON go out as its text. Work marked to
    // step aside while its requests wait (host/request_priority.hpp) leaves what it holds while
    // the client waits to try the request again, too; a request it withdraws after the wait
    // raises RequestWithdrawn.
    Async<std::string> request(RestRequest request);

    Async<std::string> get(std::string path, std::map<std::string, std::string> query = {});
    Async<std::string> post(std::string path, std::optional<json> body, std::optional<std::string> reason = std::nullopt);
    Async<std::string> patch(std::string path, std::optional<json> body, std::optional<std::string> reason = std::nullopt);
    Async<std::string> put(std::string path, std::optional<json> body, std::optional<std::string> reason = std::nullopt);
    Async<std::string> del(std::string path, std::optional<std::string> reason = std::nullopt);
    // POST with a multipart/form-data body (file uploads Discord takes only that way).
    Async<std::string> post_form(std::string path, MultipartForm form, std::optional<std::string> reason = std::nullopt);

    // Throws the error an error response stands for (does nothing for a 2xx).
    static void raise_for(const RestResponse& response);
    // retry_after from the body, else from the Retry-After header, bounded (kLongestNamedWait at
    // most); a wait named that is no count of seconds in range reads as the longest. None when the
    // answer names none.
    static std::optional<double> retry_after_of(const RestResponse& response);

private:
    // Waits `seconds` before `req` is tried again, aside when the work is marked so; throws
    // RequestWithdrawn when the work withdraws it meanwhile.
    Async<void> wait_to_try_again(const RestRequest& req, double seconds);
    // Keeps the loop's clock to Discord's, as the answer's Date tells it.
    void note_discord_time(const RestResponse& response);
    // How long a 429 still holds the request's route (every route, after a global one), seconds;
    // 0 when nothing holds it.
    double held_for(const RestRequest& req) const;
    // Discord answered the request 429 naming `wait`: its route (every route, when the limit is
    // global) is held until the wait is over.
    void hold(const RestRequest& req, const RestResponse& response, double wait);

    RestTransport& transport_;
    Clock& clock_;
    RestOptions options_;
    std::shared_ptr<spdlog::logger> log_;
    // The routes Discord told to wait, by route and major parameter: until when (monotonic).
    std::unordered_map<std::string, double> held_;
    double all_held_until_ = 0;
};

}  // namespace host
