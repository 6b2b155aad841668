// Errors raised by requests to Discord and by its gateway.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>

namespace host {

// Any refused or failed request. what() has one stable form for log lines:
// "<status> <reason> (error code: <code>): <message>".
class HTTPException : public std::runtime_error {
public:
    HTTPException(int status, int code, std::string message,
                  std::optional<double> retry_after = std::nullopt);

    int status() const noexcept { return status_; }
    int code() const noexcept { return code_; }
    const std::string& text() const noexcept { return text_; }
    std::optional<double> retry_after() const noexcept { return retry_after_; }

    // Throws the most specific exception type for an error response.
    [[noreturn]] static void raise(int status, int code, std::string message,
                                   std::optional<double> retry_after = std::nullopt);

    static std::string reason_phrase(int status);

private:
    int status_;
    int code_;
    std::string text_;
    std::optional<double> retry_after_;
};

// 403: the account lacks a permission.
class Forbidden : public HTTPException {
public:
    using HTTPException::HTTPException;
};

// 404: the object does not exist (any more).
class NotFound : public HTTPException {
public:
    using HTTPException::HTTPException;
};

// 5xx: Discord failed.
class DiscordServerError : public HTTPException {
public:
    using HTTPException::HTTPException;
};

// A request of work marked to step aside while its requests wait (host/request_priority.hpp),
// not sent after its wait: what it was made from may have changed meanwhile, and the work does it
// again from what there is now. Like Cancelled, it does not derive from std::exception: no handler
// of "any other error" (nor one of HTTPException) takes it for a failure and swallows it on its
// way to the work that set the mark.
class RequestWithdrawn final {
public:
    explicit RequestWithdrawn(std::string request) : text_(std::move(request) + " was withdrawn after its wait") {}
    // "<method> <path> was withdrawn after its wait".
    const char* what() const noexcept { return text_.c_str(); }

private:
    std::string text_;
};

// Discord closed the gateway session. what(): "gateway closed with <code>: <reason>".
class GatewayClosed : public std::runtime_error {
public:
    GatewayClosed(int code, std::string reason);

    int code() const noexcept { return code_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    int code_;
    std::string reason_;
};

}  // namespace host
