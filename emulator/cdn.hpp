// The emulator's media CDN: a small HTTP/1.1 server on 127.0.0.1 serving byte blobs by path, on
// the same loop as everything else, with faults to inject per path.
#pragma once
#include "host/async.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace emulator {

class Cdn {
public:
    explicit Cdn(host::Executor executor);
    // Closes the listener and every open connection.
    ~Cdn();
    Cdn(const Cdn&) = delete;
    Cdn& operator=(const Cdn&) = delete;

    // Listens on an ephemeral port of 127.0.0.1. A second call does nothing.
    void start();
    // "http://127.0.0.1:PORT"; throws std::logic_error before start().
    std::string base_url() const;
    // base_url() + path.
    std::string url(const std::string& path) const;
    unsigned short port() const;

    // Serves GET `path` with these bytes. A request whose target carries a query is matched
    // first as a whole, then by its path alone.
    void put(std::string path, std::string bytes, std::string content_type = "image/png");
    void remove(const std::string& path);

    // --- faults, per path (matched like assets); each replaces the path's earlier fault ---
    // Answers with `status` (and a short text body, but for 204 and 304, which have none) whether
    // or not the path holds bytes.
    void fail(std::string path, int status);
    // Reads the request and never answers, holding the connection open until the client closes.
    void stall(std::string path);
    // Removes the path's fault.
    void heal(const std::string& path);
    // While on, accepted connections are reset at once, before any request is read.
    void close_on_connect(bool on);

    // Requests read (whatever the answer), in all and per path (query excluded).
    std::size_t requests() const;
    std::size_t requests(const std::string& path) const;
    // Connections accepted, including those reset by close_on_connect.
    std::size_t connections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace emulator
