// tarnlink: the process's one shared Redis client.
//
// The client speaks RESP through hiredis's protocol reader and formatter while Asio does the
// socket work on the host's event loop, so a command never blocks the loop: every connect and
// every round trip has a deadline. Connections come from a small pool; a command takes an idle
// connection or opens one, and gives it back when the reply came through cleanly.
//
// Replies reach the caller as byte strings exactly as the server holds them; a RESP error reply
// becomes a RedisError. Nothing in tarnlink logs, and no error text ever carries the password or
// the URL it came from.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnlink {

using host::Async;

// Transport failures, time-outs, refused URLs and the server's error replies.
class RedisError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server could not be reached, or the connection failed under a command (refused, reset,
// closed, timed out, garbled): the server is gone for now, as opposed to answering with an error.
class RedisConnectionError : public RedisError {
public:
    using RedisError::RedisError;
};

// Where and how to connect, as read from a URL of the form
//   redis://[[username]:password@]host[:port][/db]
// Username and password may be percent-encoded. A password containing '@' or '/' should be
// encoded, though an unencoded one still parses (the last '@' ends it).
struct RedisConfig {
    std::string host = "localhost";
    std::uint16_t port = 6379;
    std::string username;                  // empty: AUTH with the password alone
    std::optional<std::string> password;   // none: no AUTH
    long long db = 0;                      // SELECTed on each new connection when not 0

    // Real time: these bound socket work with a live peer, which virtual time cannot model.
    host::Duration connect_timeout = std::chrono::seconds{5};
    host::Duration command_timeout = std::chrono::seconds{5};
    std::size_t max_reply_bytes = 64u * 1024u * 1024u;
    std::size_t max_connections = 16;      // further commands wait for a free connection
    std::size_t max_idle_connections = 4;  // kept open between commands
};

// Throws RedisError for a URL it cannot use; the message names the fault, never the URL.
RedisConfig parse_redis_url(std::string_view url);

struct RedisReply {
    enum class Type { nil, string, status, integer, array };
    Type type = Type::nil;
    std::string str;  // string and status replies, bytes unchanged
    long long integer = 0;
    std::vector<RedisReply> elements;

    bool is_nil() const { return type == Type::nil; }
};

class RedisClient {
public:
    // Runs its I/O on `clock`'s executor; while a command is in flight it holds the clock's
    // external-work mark, so virtual time does not run ahead of the server's reply. The clock
    // (and its loop) must outlive every command; close() drops every connection at once.
    RedisClient(host::Clock& clock, RedisConfig config);
    ~RedisClient();
    RedisClient(const RedisClient&) = delete;
    RedisClient& operator=(const RedisClient&) = delete;

    // Builds a client from a URL without contacting the server. Throws RedisError.
    static std::unique_ptr<RedisClient> from_url(host::Clock& clock, std::string_view url);

    // One command, e.g. {"TTL", key}. Throws RedisConnectionError for transport faults and
    // time-outs, RedisError for error replies. A connection that faulted is dropped, never reused.
    Async<RedisReply> command(std::vector<std::string> args);

    // GET: the stored bytes, or none when the key does not exist.
    Async<std::optional<std::string>> get(std::string key);
    // SET key value EX seconds. The server refuses an expiry of zero or less (RedisError).
    Async<void> set(std::string key, std::string value, long long ex_seconds);

    // Closes every connection, idle or busy; commands in flight fail. The client stays usable:
    // the next command opens a new connection.
    void close();

    // Open connections, idle and busy (for tests and diagnostics).
    std::size_t open_connections() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The shared client of the loop `clock` runs on: built from REDIS_URL by the first call on that
// loop that succeeds, then handed to every caller on that loop while the loop stands, whatever
// REDIS_URL says later. Until one exists, each call reads REDIS_URL afresh; unset or empty, or a
// URL that cannot be used, gives none (nullptr) and logs nothing. No command is sent here, so a
// server that is down still yields a client. The client belongs to its loop: it closes and goes
// as the loop's I/O context ends (its sockets cannot outlive it), and a later loop in the same
// process, or another running beside it, gets one of its own. A pointer handed out is valid until
// its loop ends.
RedisClient* get_redis_client(host::Clock& clock);

// The slot behind get_redis_client, usable on its own where a process needs a separate one
// (tests build fresh slots instead of touching the process's). Its clients live in the loops
// they serve, so the slot may go before them.
class SharedRedisClient {
public:
    SharedRedisClient();
    SharedRedisClient(const SharedRedisClient&) = delete;
    SharedRedisClient& operator=(const SharedRedisClient&) = delete;

    RedisClient* get(host::Clock& clock);

private:
    // Tells this slot's client apart from other slots' in each loop.
    std::uint64_t id_;
};

}  // namespace tarnlink
