#include "host/rest_client.hpp"

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/loop.hpp"
#include "host/models/json_util.hpp"
#include "host/request_priority.hpp"
#include "host/text.hpp"
#include "host/time_text.hpp"
#include "host/transport/rate_limit_buckets.hpp"

#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace host {

namespace {

std::optional<std::string> header(const RestResponse& r, std::string_view name) {
    for (const auto& [key, value] : r.headers)
        if (iequals(key, name)) return value;
    return std::nullopt;
}

// Sent twice, these leave Discord as sent once.
bool retry_is_safe(const std::string& method) {
    return method == "GET" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

bool server_failed(int status) { return status == 500 || status == 502 || status == 503 || status == 504; }

// Discord's validation errors nest as {"errors": {"embeds": {"0": {"title": {"_errors": [{"code",
// "message"}]}}}}}: a few levels, one per field of the form. Deeper than any form Discord checks,
// the body is not a validation error and tells nothing more than its message.
constexpr std::size_t kMaxErrorDepth = 32;
// What the errors add to the message at most: a body can name far more than any reader needs.
constexpr std::size_t kMaxErrorText = 16 * 1024;

// One object of the errors, and where it sits: its key and the object it is in.
struct ErrorField {
    const json* node;
    std::size_t parent;
    const std::string* key;
    std::size_t depth;
};
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

// "embeds.0.title"; "body" for the errors of the whole body.
std::string path_of(const std::vector<ErrorField>& fields, std::size_t at) {
    std::vector<const std::string*> keys;
    for (; fields[at].parent != kNoParent; at = fields[at].parent) keys.push_back(fields[at].key);
    if (keys.empty()) return "body";
    std::string out;
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        if (!out.empty()) out += '.';
        out += **key;
    }
    return out;
}

// Appends "\nIn <path>: <message>" per error, in the body's order. Walked with a stack of its
// own (a hostile body nests thousands of levels), and a path is built only for a field that
// holds errors. False, with nothing appended, for errors nested deeper than any form.
bool flatten_errors(const json& errors, std::string& out) {
    std::vector<ErrorField> fields{{&errors, kNoParent, nullptr, 0}};
    std::vector<std::size_t> pending{0};
    std::string text;
    while (!pending.empty()) {
        const std::size_t at = pending.back();
        pending.pop_back();
        const json& node = *fields[at].node;
        if (auto it = node.find("_errors"); it != node.end() && it->is_array()) {
            const std::string path = path_of(fields, at);
            for (const auto& error : *it) {
                const json* message = nullptr;
                if (error.is_object())
                    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = &*m;
                text += "\nIn " + path + ": " + (message ? message->get_ref<const std::string&>() : std::string());
                if (text.size() > kMaxErrorText) {
                    std::size_t cut = kMaxErrorText;
                    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
                    text.resize(cut);
                    out += text + "\n(more errors left out)";
                    return true;
                }
            }
        }
        const std::size_t depth = fields[at].depth + 1;
        // Pushed last to first, so that they are read first to last.
        for (auto child = node.rbegin(); child != node.rend(); ++child) {
            if (!child->is_object() || child.key() == "_errors") continue;
            if (depth > kMaxErrorDepth) return false;
            fields.push_back(ErrorField{&*child, at, &child.key(), depth});
            pending.push_back(fields.size() - 1);
        }
    }
    out += text;
    return true;
}

// An answer's body as JSON; text that is not JSON (a proxy's error page) reads as a string.
json body_json(const RestResponse& r) {
    if (r.body.empty()) return json();
    json out = json::parse(r.body, nullptr, false);
    if (out.is_discarded()) return json(r.body);
    return out;
}

// A request of any verb but GET: they carry an optional body and audit-log reason, no query.
RestRequest body_request(const char* method, std::string path, std::optional<json> body,
                         std::optional<std::string> reason) {
    RestRequest r;
    r.method = method;
    r.path = std::move(path);
    if (body) r.body = body->dump();
    r.reason = std::move(reason);
    return r;
}

// The 429 a request held by an earlier one surfaces with, unsent: how long the hold lasts.
RestResponse held_answer(double seconds) {
    RestResponse r;
    r.status = 429;
    r.body = json{{"message", "The route is held by an earlier 429 and was not asked again."},
                  {"retry_after", seconds},
                  {"global", false}}
                 .dump();
    return r;
}

}  // namespace

RestClient::RestClient(RestTransport& transport, Clock& clock, RestOptions options,
                       std::shared_ptr<spdlog::logger> log)
    : transport_(transport),
      clock_(clock),
      options_(options),
      log_(log ? std::move(log) : loop_logger(clock.executor())) {}

void RestClient::note_discord_time(const RestResponse& response) {
    const auto date = header(response, "date");
    if (!date) return;
    const std::optional<TimePoint> sent = try_parse_http_date(*date);
    if (!sent) return;
    // The Date names the second the answer was sent in: half a second on, on average. Only a
    // difference past that rounding (and the answer's way here) counts, and only several answers
    // that agree on it move the clock: one dated wrong (a server of Discord's with its clock off)
    // never does.
    const Clock::Reading reading =
        clock_.keep_to(std::chrono::duration<double>(sent->time_since_epoch()).count() + 0.5, 1.5);
    if (reading.stepped)
        log_->warn("The clock is set {:+.1f} s to keep to Discord's: {} of its answers in a row agree", reading.off,
                   reading.agreeing);
    else if (reading.agreeing == 1)
        log_->warn("An answer from Discord is dated {:+.1f} s from the bot's clock; the clock keeps to Discord's once "
                   "{} answers in a row agree",
                   reading.off, Clock::kAgreeingAnswers);
}

std::optional<double> RestClient::retry_after_of(const RestResponse& r) {
    // A wait that is no count of seconds in range (NaN, infinity, a negative one, one past what a
    // double holds, a word) cannot be taken at its word, and asking again before it is over would
    // only be refused again: it holds as the longest wait does.
    auto in_range = [](double seconds) {
        return std::isfinite(seconds) && seconds >= 0 ? bounded_wait(seconds).count() : kLongestNamedWait.count();
    };
    if (json body = body_json(r); body.is_object())
        if (auto it = body.find("retry_after"); it != body.end())
            return it->is_number() ? in_range(it->get<double>()) : kLongestNamedWait.count();
    if (auto h = header(r, "retry-after")) {
        double v = 0;
        auto [end, error] = std::from_chars(h->data(), h->data() + h->size(), v);
        if (error == std::errc() && end == h->data() + h->size()) return in_range(v);
        return kLongestNamedWait.count();
    }
    return std::nullopt;
}

void RestClient::raise_for(const RestResponse& r) {
    if (r.status >= 200 && r.status < 300) return;
    int code = 0;
    std::string message;
    json body = body_json(r);
    if (body.is_object()) {
        // A code beyond any Discord uses stays unknown (0): the status still says what failed.
        try {
            code = detail::int_as<int>(body, "code");
        } catch (const std::out_of_range&) {
        }
        if (auto it = body.find("message"); it != body.end() && it->is_string()) message = it->get<std::string>();
        if (auto it = body.find("errors"); it != body.end() && it->is_object()) flatten_errors(*it, message);
    } else if (body.is_string()) {
        message = body.get<std::string>();
    }
    std::optional<double> retry_after;
    if (r.status == 429) retry_after = retry_after_of(r);
    HTTPException::raise(r.status, code, std::move(message), retry_after);
}

// Webhook and interaction paths carry their token: the lines below name a request by its path
// with the token masked (route_key's `shown`).
Async<std::string> RestClient::request(RestRequest req) {
    const bool retriable = retry_is_safe(req.method);
    int failures = 0;
    bool asked_again = false;
    for (int attempt = 1;; ++attempt) {
        // Discord told the route to wait: nothing asks it before the wait is over.
        for (double held = held_for(req); held > 0; held = held_for(req)) {
            if (held > options_.max_retry_wait) {
                log_->debug("{} {} is held by a 429 for {:.0f} seconds more; not sent.", req.method,
                            transport::route_key(req.method, req.path).shown, held);
                raise_for(held_answer(held));
            }
            co_await wait_to_try_again(req, held);
        }
        RestResponse response;
        std::exception_ptr broken;
        std::string broken_text;
        RestRequest copy = req;
        try {
            response = co_await transport_.send(std::move(copy));
        } catch (const std::exception& e) {
            broken = std::current_exception();
            broken_text = e.what();
        }
        if (!broken) note_discord_time(response);
        if (!broken && response.status >= 200 && response.status < 300) co_return std::move(response.body);
        if (!broken && response.kept_back) {
            // Not Discord's 429: the transport kept the request back, its rate limits holding it
            // past their cap. Asked once more it waits where it stood; kept back again, it is
            // given up, and the caller's error says what it was.
            auto wait = retry_after_of(response);
            if (!asked_again && attempt < options_.max_tries && wait && *wait <= options_.max_retry_wait) {
                asked_again = true;
                req.place = response.kept_back;
                log_->debug("{} {} was kept back by the rate limits; asked again in its place.", req.method,
                            transport::route_key(req.method, req.path).shown);
                continue;
            }
            raise_for(response);
        }
        if (!broken && response.status == 429)
            if (auto wait = retry_after_of(response)) hold(req, response, *wait);
        if (!broken && response.status == 429 && attempt < options_.max_tries) {
            auto wait = retry_after_of(response);
            if (wait && *wait >= 0 && *wait <= options_.max_retry_wait) {
                log_->warn("We are being rate limited. {} {} responded with 429. Retrying in {:.2f} seconds.",
                           req.method, transport::route_key(req.method, req.path).shown, *wait);
                co_await wait_to_try_again(req, *wait);
                continue;
            }
        }
        if ((broken || server_failed(response.status)) && retriable && failures < options_.max_server_retries) {
            double wait = options_.server_retry_delay * static_cast<double>(1 << failures);
            ++failures;
            const std::string what = broken ? broken_text : std::to_string(response.status);
            log_->warn("{} {} failed ({}). Retrying in {:.2f} seconds ({}/{}).", req.method,
                       transport::route_key(req.method, req.path).shown, what, wait, failures,
                       options_.max_server_retries);
            co_await wait_to_try_again(req, wait);
            continue;
        }
        if (broken) std::rethrow_exception(broken);
        raise_for(response);
    }
}

double RestClient::held_for(const RestRequest& req) const {
    const double now = clock_.monotonic();
    double until = all_held_until_;
    if (!held_.empty()) {
        const transport::RouteKey key = transport::route_key(req.method, req.path);
        if (auto it = held_.find(key.route + ' ' + key.major); it != held_.end()) until = std::max(until, it->second);
    }
    return std::max(until - now, 0.0);
}

void RestClient::hold(const RestRequest& req, const RestResponse& response, double wait) {
    const double now = clock_.monotonic();
    const double until = now + wait;
    const json body = body_json(response);
    const auto global_header = header(response, "x-ratelimit-global");
    const bool global = (global_header && iequals(*global_header, "true")) ||
                        (body.is_object() && body.value("global", json(false)) == json(true));
    if (global) {
        all_held_until_ = std::max(all_held_until_, until);
        return;
    }
    // What no longer holds anything goes, so that the map keeps only the routes waiting now.
    std::erase_if(held_, [now](const auto& held) { return held.second <= now; });
    const transport::RouteKey key = transport::route_key(req.method, req.path);
    double& at = held_[key.route + ' ' + key.major];
    at = std::max(at, until);
}

Async<void> RestClient::wait_to_try_again(const RestRequest& req, double seconds) {
    auto executor = co_await asio::this_coro::executor;
    const std::shared_ptr<WaitAside> aside = wait_aside_of(executor);
    if (aside) aside->leave();
    co_await clock_.sleep(Duration(seconds));
    if (!aside) co_return;
    const bool withdrawn = co_await aside->back();
    if (withdrawn) throw RequestWithdrawn(req.method + " " + transport::route_key(req.method, req.path).shown);
}

Async<std::string> RestClient::get(std::string path, std::map<std::string, std::string> query) {
    RestRequest r;
    r.method = "GET";
    r.path = std::move(path);
    r.query = std::move(query);
    co_return co_await request(std::move(r));
}

Async<std::string> RestClient::post(std::string path, std::optional<json> body, std::optional<std::string> reason) {
    RestRequest r = body_request("POST", std::move(path), std::move(body), std::move(reason));
    co_return co_await request(std::move(r));
}

Async<std::string> RestClient::patch(std::string path, std::optional<json> body, std::optional<std::string> reason) {
    RestRequest r = body_request("PATCH", std::move(path), std::move(body), std::move(reason));
    co_return co_await request(std::move(r));
}

Async<std::string> RestClient::put(std::string path, std::optional<json> body, std::optional<std::string> reason) {
    RestRequest r = body_request("PUT", std::move(path), std::move(body), std::move(reason));
    co_return co_await request(std::move(r));
}

Async<std::string> RestClient::del(std::string path, std::optional<std::string> reason) {
    RestRequest r = body_request("DELETE", std::move(path), std::nullopt, std::move(reason));
    co_return co_await request(std::move(r));
}

Async<std::string> RestClient::post_form(std::string path, MultipartForm form, std::optional<std::string> reason) {
    RestRequest r = body_request("POST", std::move(path), std::nullopt, std::move(reason));
    r.form = std::move(form);
    co_return co_await request(std::move(r));
}

}  // namespace host
