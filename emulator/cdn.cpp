/*
 * Serves stored bytes over HTTP on a loopback port and can be told to misbehave for chosen paths.
 * accept_loop() takes connections and starts one session() for each, which reads requests in turn,
 * counts them and either stalls or writes what answer() builds. The Cdn methods only change or
 * read the State that these coroutines look at, so a new asset or fault takes effect from the next
 * request on. State has no lock, so calls must come from the thread that runs the executor.
 * start() has to come before base_url() and url(), while assets and faults can be set earlier.
 */
#include "emulator/cdn.hpp"
#include "emulator/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <map>
#include <stdexcept>

namespace emulator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Owned jointly by the Cdn and its running coroutines, so a session that resumes after the Cdn is
// destroyed still finds valid memory.
struct Cdn::State {
    explicit State(host::Executor executor) : executor(executor), acceptor(executor) {}

    struct Asset {
        std::string bytes;
        std::string content_type;
    };
    struct Fault {
        int status = 0;  // 0: stall
    };

    host::Executor executor;
    tcp::acceptor acceptor;
    unsigned short port = 0;
    bool started = false;
    bool stopped = false;
    bool reset_connections = false;
    std::map<std::string, Asset> assets;
    std::map<std::string, Fault> faults;
    std::size_t total_requests = 0;
    std::size_t total_connections = 0;
    std::map<std::string, std::size_t> per_path;
    // Open connections, closed by the destructor so no session outlives the server for long.
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<tcp::socket>> live;

    template <class Map>
    auto find(Map& map, const std::string& target, const std::string& path) {
        // The exact target wins over the bare path: "/a.png?size=96" tries that key first, then
        // "/a.png". A miss on both gives map.end().
        auto it = map.find(target);
        return it != map.end() ? it : map.find(path);
    }
};

namespace {

using State = Cdn::State;

// The path of a request target ("/a.png?size=96" -> "/a.png"); a target that is no path with an
// optional query (no origin form) is taken whole.
std::string path_of(std::string_view target) {
    auto parsed = boost::urls::parse_origin_form(target);
    // The path keeps its percent-escapes, so an asset requested as "/a%20b.png" must be stored
    // under that spelling.
    return parsed ? std::string(parsed->encoded_path()) : std::string(target);
}

// A fault is looked up before an asset, so a fault on "/a.png" also hides bytes stored for
// "/a.png?size=96". Stalls never get here, as session() handles them first.
http::response<http::string_body> answer(State& state, const http::request<http::string_body>& request,
                                         const std::string& target, const std::string& path) {
    http::response<http::string_body> response;
    response.version(request.version());
    // Set after the version, because whether a Connection header is needed depends on it.
    response.keep_alive(request.keep_alive());
    response.set(http::field::server, "emulator-cdn");
    auto text = [&](http::status status) {
        response.result(status);
        // 204 and 304 answers never carry a body.
        const unsigned code = response.result_int();
        if (code == 204 || code == 304) return;
        response.set(http::field::content_type, "text/plain");
        response.body() = std::string(http::obsolete_reason(status));
    };
    if (request.method() != http::verb::get) {
        text(http::status::method_not_allowed);
    } else if (auto fault = state.find(state.faults, target, path); fault != state.faults.end()) {
        text(static_cast<http::status>(fault->second.status));
    } else if (auto asset = state.find(state.assets, target, path); asset != state.assets.end()) {
        response.result(http::status::ok);
        response.set(http::field::content_type, asset->second.content_type);
        response.body() = asset->second.bytes;
    } else {
        text(http::status::not_found);
    }
    // Sets Content-Length from the body, so it must come after the body is final. Beast throws
    // here if a 204 or 304 has a body.
    response.prepare_payload();
    return response;
}

host::Async<void> session(std::shared_ptr<State> state, tcp::socket accepted) {
    // Shared with the live map, so that ~Cdn() can close the socket while this coroutine is
    // waiting on it.
    auto socket = std::make_shared<tcp::socket>(std::move(accepted));
    auto id = state->next_id++;
    state->live.emplace(id, socket);
    // Takes the socket off the live map however the coroutine ends, by break or by exception.
    struct Forget {
        State& state;
        std::uint64_t id;
        ~Forget() { state.live.erase(id); }
    } forget{*state, id};

    // Kept across requests, since a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
        http::request<http::string_body> request;
        co_await http::async_read(*socket, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        // A client that hangs up between requests also ends here, as a read error.
        if (ec) break;
        std::string target(request.target());
        std::string path = path_of(target);
        // Counted before the fault check, so stalled requests show up in the totals too.
        ++state->total_requests;
        ++state->per_path[path];

        auto fault = state->find(state->faults, target, path);
        if (fault != state->faults.end() && fault->second.status == 0) {
            // Say nothing; wait for the client to hang up (or the server to close).
            char sink[512];
            // Whatever the client still sends is thrown away; only a read error, such as its
            // hang-up or our close, ends the wait.
            while (!ec)
                co_await socket->async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        auto response = answer(*state, request, target, path);
        co_await http::async_write(*socket, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !response.keep_alive()) break;
    }
    socket->shutdown(tcp::socket::shutdown_send, ec);
    socket->close(ec);
}

host::Async<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
        tcp::socket socket(state->executor);
        boost::system::error_code ec;
        co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        // Closing the acceptor fails the pending accept; the stopped flag covers one that had
        // already succeeded when the Cdn was destroyed.
        if (ec || state->stopped) co_return;
        ++state->total_connections;
        if (state->reset_connections) {
            socket.set_option(asio::socket_base::linger(true, 0), ec);  // RST, not FIN
            socket.close(ec);
            continue;
        }
        // The empty handler drops a session's exception, so one broken connection doesn't disturb
        // the others.
        asio::co_spawn(state->executor, session(state, std::move(socket)), [](std::exception_ptr) {});
    }
}

}  // namespace

Cdn::Cdn(host::Executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

Cdn::~Cdn() {
    state_->stopped = true;
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    // Closing only cancels the pending operations; their sessions resume later and erase
    // themselves, so the map doesn't change during this loop.
    for (auto& [id, socket] : state_->live) socket->close(ec);
}

void Cdn::start() {
    if (state_->started) return;
    state_->port = listen_on_loopback(state_->acceptor);
    state_->started = true;
    asio::co_spawn(state_->executor, accept_loop(state_), [](std::exception_ptr) {});
}

std::string Cdn::base_url() const {
    if (!state_->started) throw std::logic_error("the CDN has not been started");
    return "http://127.0.0.1:" + std::to_string(state_->port);
}

// Plain concatenation, so path needs its leading slash.
std::string Cdn::url(const std::string& path) const { return base_url() + path; }

unsigned short Cdn::port() const { return state_->port; }

void Cdn::put(std::string path, std::string bytes, std::string content_type) {
    state_->assets[std::move(path)] = State::Asset{std::move(bytes), std::move(content_type)};
}

void Cdn::remove(const std::string& path) { state_->assets.erase(path); }

void Cdn::fail(std::string path, int status) {
    // The lower bound also keeps 0 free, which marks a stall.
    if (status < 100 || status > 999) throw std::invalid_argument("not an HTTP status");
    state_->faults[std::move(path)] = State::Fault{status};
}

void Cdn::stall(std::string path) { state_->faults[std::move(path)] = State::Fault{0}; }

void Cdn::heal(const std::string& path) { state_->faults.erase(path); }

// Affects new connections only; those already open go on being served.
void Cdn::close_on_connect(bool on) { state_->reset_connections = on; }

std::size_t Cdn::requests() const { return state_->total_requests; }

// Counts are kept without the query: after a GET of "/a.png?size=96", ask for "/a.png". A path
// never requested gives 0.
std::size_t Cdn::requests(const std::string& path) const {
    auto it = state_->per_path.find(path);
    return it == state_->per_path.end() ? 0 : it->second;
}

std::size_t Cdn::connections() const { return state_->total_connections; }

}  // namespace emulator
