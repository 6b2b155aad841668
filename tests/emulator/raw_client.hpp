// A client written against Discord's documented API and nothing of this project's: one HTTPS
// request per connection carrying exactly the headers it is given, and a gateway WebSocket that
// sends the payloads it is handed. It shows how the emulator's wire fronts answer any client, not
// only the project's own host. TLS is verified against the test's certificate; virtual time is
// held still while a request or a read is on its way.
#pragma once
#include "host/async.hpp"
#include "host/clock.hpp"
#include "host/json.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace raw_client {

using host::json;

struct HttpAnswer {
    int status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // as the server named them

    json parsed() const { return body.empty() ? json() : json::parse(body); }
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<none>" : it->second;
    }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a connection of its own to 127.0.0.1:`port`; `target` as sent ("/api/v10/...").
host::Async<HttpAnswer> request(host::Clock& clock, unsigned short port, std::string pem, std::string method,
                                std::string target, Headers headers = {}, std::string body = {});

class Gateway {
public:
    Gateway(host::Clock& clock, std::string pem);
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    // Connects to "wss://127.0.0.1:PORT" with "?v=10&encoding=json" and reads Hello.
    host::Async<void> connect(std::string url);
    host::Async<void> send(json payload);
    // The next message; none once the server has closed (close_code() tells with what).
    host::Async<std::optional<json>> next();
    // The next dispatch named `name`, those before it passed over; none once closed.
    host::Async<std::optional<json>> next_dispatch(std::string name);
    int close_code() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace raw_client
