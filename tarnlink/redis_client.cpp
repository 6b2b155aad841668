/*
 * Sends Redis commands over a bounded pool of asynchronous TCP connections, using hiredis only to
 * format requests and parse replies. A command checks a connection out (idle, newly opened, or
 * after waiting for a slot), writes the request, reads one reply and gives the connection back,
 * which wakes a waiter. Deadlines and close() both work by closing the socket, with flags on the
 * connection telling the causes apart. Task cancellation is kept separate from Redis errors
 * throughout. Clients can also be shared per event loop, configured from REDIS_URL.
 */
#include "tarnlink/redis_client.hpp"

#include "host/clock.hpp"
#include "host/text.hpp"
#include "host/url.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/pct_string_view.hpp>
#include <hiredis/hiredis.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>

namespace tarnlink {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// URL parsing. Error texts describe the fault only: the URL may hold a password.

namespace {

// Throws on a malformed escape and names only the part at fault through `what`, never its text.
// For example "%40" decodes to "@".
std::string percent_decode(std::string_view text, const char* what) {
    auto encoded = boost::urls::make_pct_string_view(text);
    if (!encoded) throw RedisError(std::string("invalid Redis URL: bad escape in ") + what);
    return encoded->decode();
}

}  // namespace

RedisConfig parse_redis_url(std::string_view url) {
    constexpr std::string_view scheme = "redis://";
    if (url.size() < scheme.size()) throw RedisError("invalid Redis URL: expected redis://");
    if (!host::iequals(url.substr(0, scheme.size()), scheme))
        throw RedisError("invalid Redis URL: only the redis:// scheme is supported");
    std::string_view rest = url.substr(scheme.size());

    RedisConfig config;
    // The last '@' ends the credentials, so an unencoded '@' or '/' inside a password survives;
    // a URL parser would end them at the first. What follows is an ordinary URL again.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        // The first colon splits, so a password may contain colons: "a:b:c" is user a with
        // password b:c. Without a colon the password stays unset, and open() then sends no AUTH.
        if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            config.username = percent_decode(userinfo.substr(0, colon), "the user name");
            config.password = percent_decode(userinfo.substr(colon + 1), "the password");
        } else {
            config.username = percent_decode(userinfo, "the user name");
        }
    }

    const std::string location = std::string(scheme) + std::string(rest);
    auto parsed = host::parse_url(location);
    if (!parsed || parsed->host_type() == boost::urls::host_type::ipvfuture)
        throw RedisError("invalid Redis URL: bad host or port");
    boost::urls::url_view u = *parsed;
    if (u.has_query() || u.has_fragment())
        throw RedisError("invalid Redis URL: query and fragment are not supported");

    // The address form leaves out the brackets, so "[::1]" becomes "::1", which make_address() in
    // open() can read.
    if (u.host_type() == boost::urls::host_type::ipv6)
        config.host = std::string(u.encoded_host_address());
    else if (!u.encoded_host().empty())
        config.host = std::string(u.encoded_host());
    if (u.has_port() && !u.port().empty()) {
        std::string_view port = u.port();  // digits only, as the parser read it
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars reports overflow through ec, and the ptr test demands that every character
        // was used. Port 0 is refused; 65535 is the highest accepted.
        if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535)
            throw RedisError("invalid Redis URL: bad port");
        config.port = static_cast<std::uint16_t>(value);
    }

    std::string_view path = u.encoded_path();
    // A bare "/" counts as no database number.
    if (path.size() > 1) {
        std::string_view db = path.substr(1);
        long long value = 0;
        auto [ptr, ec] = std::from_chars(db.data(), db.data() + db.size(), value);
        // The digit test is needed because from_chars accepts a minus sign for a signed type:
        // "/-1" would otherwise parse. It also refuses a second path segment such as "/2/x".
        if (db.find_first_not_of("0123456789") != std::string_view::npos || ec != std::errc() ||
            ptr != db.data() + db.size())
            throw RedisError("invalid Redis URL: bad database number");
        config.db = value;
    }
    return config;
}

// ---------------------------------------------------------------------------------------------
// Connections and the pool.

namespace {

// A negative span becomes zero, so a limit that has already passed expires at once.
std::chrono::steady_clock::duration to_duration(host::Duration span) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        span > host::Duration::zero() ? span : host::Duration::zero());
}

// One socket with its reply parser and deadline timer. The parser lives as long as the connection,
// since it holds the state of a partly received reply between reads. One command at a time may use
// a connection, because replies are matched to requests only by order.
struct Connection {
    explicit Connection(host::Executor executor, std::uint64_t epoch)
        : socket(executor), resolver(executor), deadline(executor), epoch(epoch),
          reader(redisReaderCreate()) {
        if (!reader) throw RedisError("Redis client out of memory");
    }
    ~Connection() { redisReaderFree(reader); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closing the socket does not stop a name lookup, so the resolver is cancelled as well. Errors
    // are ignored, which makes a second call harmless.
    void shut() {
        error_code ignored;
        resolver.cancel();
        socket.close(ignored);
    }

    tcp::socket socket;
    tcp::resolver resolver;
    asio::steady_timer deadline;
    std::uint64_t epoch;        // the client's close() count when this connection was made
    std::uint64_t arm_seq = 0;  // tells a stale deadline wake-up from the current one
    // This flag and the next record who shut the socket; the pending operation itself sees only an
    // error code, and fail() reads the flags to choose the message.
    bool timed_out = false;
    bool closed_by_client = false;
    redisReader* reader;
};

// A deadline closes the socket, which fails whatever operation is pending on it.
void arm(const std::shared_ptr<Connection>& conn, host::Duration limit) {
    conn->timed_out = false;
    auto seq = ++conn->arm_seq;
    conn->deadline.expires_after(to_duration(limit));
    // The waiting handler holds a weak pointer, so a pending deadline does not keep a dropped
    // connection alive.
    std::weak_ptr<Connection> weak = conn;
    conn->deadline.async_wait([weak, seq](error_code ec) {
        if (ec) return;
        auto c = weak.lock();
        // A wait that had already expired can still deliver success after being cancelled or
        // rearmed. If it was armed as number 1 and disarm() has since raised the counter to 2, the
        // numbers differ and the socket is left alone.
        if (!c || c->arm_seq != seq) return;
        c->timed_out = true;
        c->shut();
    });
}

// Cancelling the timer is not enough when its handler is already queued, so the sequence number is
// moved on too.
void disarm(Connection& conn) {
    ++conn.arm_seq;
    conn.deadline.cancel();
}

// Cancellation of the awaiting task surfaces as host::Cancelled, never as an ordinary error, so
// callers that catch std::exception cannot swallow it.
Async<void> throw_if_task_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw host::Cancelled{};
}

struct ReplyDeleter {
    void operator()(void* reply) const { freeReplyObject(reply); }
};

// Copies the hiredis tree into owned values, recursing through arrays, so the raw reply can be
// freed afterwards. Strings are copied by length and may hold zero bytes. Types without a case
// here become nil, including an error nested inside an array.
RedisReply convert(const redisReply* r) {
    RedisReply out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.type = RedisReply::Type::string;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.type = RedisReply::Type::status;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.type = RedisReply::Type::integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.type = RedisReply::Type::array;
            out.elements.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
            break;
        default:
            out.type = RedisReply::Type::nil;
            break;
    }
    return out;
}

// A reply as read off the wire: the server's error reply is kept apart, because the connection
// stays in step after it and may be reused.
struct WireReply {
    RedisReply reply;
    std::optional<std::string> error;
};

}  // namespace

// The pool's state, held by shared pointer so that running commands can outlast the client. A
// connection is either in `idle` or in `busy`. A new one is opened only when `idle` is empty and
// `busy` is below the limit, so the two together never exceed max_connections.
struct RedisClient::Impl {
    host::Clock* clock;
    host::Executor executor;
    RedisConfig config;
    // Raised by each close_all(); a connection carrying an older number is not pooled again.
    std::uint64_t epoch = 0;
    std::vector<std::shared_ptr<Connection>> idle;
    std::set<Connection*> busy;  // checked out, connecting included
    // Callers waiting for a slot, oldest first. Each timer is set never to expire and is cancelled
    // to wake its owner.
    std::deque<std::shared_ptr<asio::steady_timer>> waiters;

    std::string where() const { return config.host + ":" + std::to_string(config.port); }

    // Passes on no connection, only a signal: the woken caller goes round the loop in acquire()
    // and looks again.
    void wake_one() {
        if (waiters.empty()) return;
        auto waiter = waiters.front();
        waiters.pop_front();
        waiter->cancel();
    }

    // The flags are tested before the error code, because a socket shut by close() or by the
    // deadline reports just an aborted or failed operation. When both flags are set, the client's
    // close wins.
    [[noreturn]] void fail(const Connection& conn, const char* stage, error_code ec) const {
        if (conn.closed_by_client) throw RedisConnectionError("Redis connection closed by the client");
        if (conn.timed_out) throw RedisConnectionError(std::string("Redis ") + stage + " timed out");
        if (ec == asio::error::eof) throw RedisConnectionError("Redis server closed the connection");
        throw RedisConnectionError(std::string("Redis ") + stage + " failed: " + ec.message());
    }

    // Runs one request and reply on a connection the caller has checked out. A single
    // command_timeout covers the write and all reads together. After a throw the stream may be in
    // the middle of a reply, so the caller must not reuse the connection.
    Async<WireReply> exec(std::shared_ptr<Connection> conn, std::vector<std::string> args) {
        if (args.empty()) throw RedisError("empty Redis command");
        std::vector<const char*> argv;
        std::vector<std::size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        char* formatted = nullptr;
        // Lengths are passed explicitly, so arguments may contain spaces or zero bytes. {"GET",
        // "foo"} becomes "*2\r\n$3\r\nGET\r\n$3\r\nfoo\r\n", 22 bytes.
        int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lens.data());
        if (length < 0 || !formatted) throw RedisError("Redis client out of memory");
        // The copy lets the hiredis buffer be freed before the first suspension, while `wire`
        // stays in the coroutine frame for as long as the write needs it.
        std::string wire(formatted, static_cast<std::size_t>(length));
        redisFreeCommand(formatted);

        arm(conn, config.command_timeout);
        error_code ec;
        try {
            co_await asio::async_write(conn->socket, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
        } catch (const boost::system::system_error&) {
            throw host::Cancelled{};
        }
        // Checked before `ec`, since a cancelled task also leaves an error there; the other order
        // would report a cancellation as a connection failure.
        co_await throw_if_task_cancelled();
        if (ec) fail(*conn, "command", ec);

        std::array<char, 16 * 1024> buffer{};
        std::size_t received = 0;
        void* raw = nullptr;
        for (;;) {
            // Success with a null reply means that more bytes are needed. If "$5\r\nhel" arrives
            // first, the loop reads again, and "lo\r\n" completes the string "hello".
            if (redisReaderGetReply(conn->reader, &raw) != REDIS_OK)
                throw RedisConnectionError(std::string("Redis protocol error: ") + conn->reader->errstr);
            if (raw) break;
            std::size_t n = 0;
            try {
                n = co_await conn->socket.async_read_some(asio::buffer(buffer),
                                                          asio::redirect_error(asio::use_awaitable, ec));
            } catch (const boost::system::system_error&) {
                throw host::Cancelled{};
            }
            co_await throw_if_task_cancelled();
            if (ec) fail(*conn, "command", ec);
            // Counts the raw bytes of this reply and checks them before they reach the parser,
            // which bounds its memory. With a limit of 1000, 900 bytes followed by 200 are
            // refused, while exactly 1000 pass.
            received += n;
            if (received > config.max_reply_bytes) throw RedisError("Redis reply too large");
            if (redisReaderFeed(conn->reader, buffer.data(), n) != REDIS_OK)
                throw RedisError("Redis client out of memory");
        }
        disarm(*conn);
        // Ownership is taken before convert(), whose allocations may throw.
        std::unique_ptr<void, ReplyDeleter> owned(raw);
        auto* r = static_cast<redisReply*>(raw);
        WireReply out;
        if (r->type == REDIS_REPLY_ERROR)
            out.error = std::string(r->str, r->len);
        else
            out.reply = convert(r);
        co_return out;
    }

    // Resolves, connects, authenticates and selects the database, so a pooled connection needs no
    // further setup. On success the entry in `busy` stays and release() must remove it later; on a
    // throw the guard removes it.
    Async<std::shared_ptr<Connection>> open() {
        auto conn = std::make_shared<Connection>(executor, epoch);
        // Registered before the first wait, so that acquire() counts connections still being made
        // and close_all() can reach them.
        busy.insert(conn.get());
        struct Unregister {
            Impl& impl;
            Connection* conn;
            bool keep = false;
            ~Unregister() {
                if (!keep) impl.busy.erase(conn);
            }
        } unregister{*this, conn.get()};

        // One connect_timeout spans the lookup and the connect; AUTH and SELECT below each get
        // their own command_timeout from exec().
        arm(conn, config.connect_timeout);
        error_code ec;
        tcp::resolver::results_type endpoints;
        error_code parse_ec;
        auto address = asio::ip::make_address(config.host, parse_ec);
        try {
            if (!parse_ec) {
                tcp::endpoint ep(address, config.port);
                co_await conn->socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
            } else {
                endpoints = co_await conn->resolver.async_resolve(config.host, std::to_string(config.port),
                                                                  asio::redirect_error(asio::use_awaitable, ec));
                co_await throw_if_task_cancelled();
                if (ec) fail(*conn, ("resolve of " + where()).c_str(), ec);
                co_await asio::async_connect(conn->socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
            }
        } catch (const boost::system::system_error&) {
            throw host::Cancelled{};
        }
        co_await throw_if_task_cancelled();
        if (ec) fail(*conn, ("connection to " + where()).c_str(), ec);
        disarm(*conn);
        error_code ignored;
        // Sends small requests at once instead of letting TCP hold them back to merge them. It is
        // only a tuning, so a failure is ignored.
        conn->socket.set_option(tcp::no_delay(true), ignored);

        // AUTH must precede SELECT, as a password-protected server refuses other commands first.
        // Without a user name the one-argument form is sent.
        if (config.password) {
            std::vector<std::string> auth{"AUTH"};
            if (!config.username.empty()) auth.push_back(config.username);
            auth.push_back(*config.password);
            auto reply = co_await exec(conn, std::move(auth));
            if (reply.error) throw RedisError("Redis AUTH failed: " + *reply.error);
        }
        // A new Redis connection starts on database 0, so that number needs no SELECT.
        if (config.db != 0) {
            std::vector<std::string> select{"SELECT", std::to_string(config.db)};
            auto reply = co_await exec(conn, std::move(select));
            if (reply.error) throw RedisError("Redis SELECT failed: " + *reply.error);
        }
        unregister.keep = true;
        co_return conn;
    }

    // An idle connection the server has since closed (or that holds stray bytes) is not reused.
    static bool still_usable(Connection& conn) {
        if (!conn.socket.is_open()) return false;
        char probe;
        // Looks without consuming or blocking. A result of 0 means the server closed; 1 means a
        // stray byte, which the next command would take for its own reply; -1 with EAGAIN means
        // open and quiet, the only reusable case.
        ssize_t r = ::recv(conn.socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Tries the most recently returned idle connection first, then a new one, then waits. With a
    // limit of 2 and both busy, a third caller queues until release() wakes it, and then starts
    // over from the idle list.
    Async<std::shared_ptr<Connection>> acquire() {
        for (;;) {
            while (!idle.empty()) {
                auto conn = std::move(idle.back());
                idle.pop_back();
                if (still_usable(*conn)) {
                    busy.insert(conn.get());
                    co_return conn;
                }
                conn->shut();
            }
            if (busy.size() < config.max_connections) {
                std::shared_ptr<Connection> conn;
                try {
                    conn = co_await open();
                } catch (...) {
                    // A failed open() has freed its slot but never reaches release(), so a waiter
                    // has to be woken here or it could wait on with a slot free.
                    wake_one();
                    throw;
                }
                co_return conn;
            }
            auto waiter = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
            waiters.push_back(waiter);
            error_code ec;
            try {
                co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            } catch (const boost::system::system_error&) {
                // The wait never began, so the entry is removed; otherwise wake_one() would spend
                // a wake on a timer nobody awaits.
                std::erase(waiters, waiter);
                throw host::Cancelled{};
            }
            // A wake and a task cancellation both end the wait with an aborted operation, so only
            // the cancellation state tells them apart.
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                std::erase(waiters, waiter);
                throw host::Cancelled{};
            }
        }
    }

    // Pools the connection only if its last exchange ended cleanly, no close_all() happened since
    // it was made, its socket is open and the idle list has room. Otherwise it is shut. Either way
    // a slot is free, so a waiter is woken.
    void release(const std::shared_ptr<Connection>& conn, bool reusable) {
        busy.erase(conn.get());
        if (reusable && conn->epoch == epoch && conn->socket.is_open() && idle.size() < config.max_idle_connections)
            idle.push_back(conn);
        else
            conn->shut();
        wake_one();
    }

    // Idle connections are dropped here, but busy ones are only marked and shut: their owners see
    // the failure and take them out of `busy` themselves. The pool stays usable, and a later
    // command opens a connection under the new epoch.
    void close_all() {
        ++epoch;
        for (auto& conn : idle) conn->shut();
        idle.clear();
        for (Connection* conn : busy) {
            conn->closed_by_client = true;
            conn->shut();
        }
    }
};

RedisClient::RedisClient(host::Clock& clock, RedisConfig config) : impl_(std::make_shared<Impl>()) {
    impl_->clock = &clock;
    impl_->executor = clock.executor();
    impl_->config = std::move(config);
    // With a limit of 0, acquire() could never open a connection and every command would wait
    // forever.
    if (impl_->config.max_connections == 0) impl_->config.max_connections = 1;
}

// Commands still running hold their own reference to the pool and fail with the closed-by-client
// error.
RedisClient::~RedisClient() { impl_->close_all(); }

std::unique_ptr<RedisClient> RedisClient::from_url(host::Clock& clock, std::string_view url) {
    return std::make_unique<RedisClient>(clock, parse_redis_url(url));
}

namespace {

Async<RedisReply> run_command(std::shared_ptr<RedisClient::Impl> impl, std::vector<std::string> args) {
    // `impl` keeps the pool alive even if the client goes first.
    host::Clock::ExternalWork in_flight(*impl->clock);
    auto conn = co_await impl->acquire();
    // Returns the connection on every way out, exceptions and cancellation included, and by
    // default as not reusable.
    struct Lease {
        RedisClient::Impl& impl;
        std::shared_ptr<Connection> conn;
        bool reusable = false;
        ~Lease() { impl.release(conn, reusable); }
    } lease{*impl, conn};
    auto wire = co_await impl->exec(conn, std::move(args));
    // Set only after a whole reply was read, and before the error check, since a server error
    // reply leaves the stream in step.
    lease.reusable = true;
    if (wire.error) throw RedisError("Redis error reply: " + *wire.error);
    co_return std::move(wire.reply);
}

}  // namespace

Async<RedisReply> RedisClient::command(std::vector<std::string> args) {
    try {
        co_return co_await run_command(impl_, std::move(args));
    } catch (const boost::system::system_error& e) {
        // Every operation here reports through error codes; an exception of this kind is Asio
        // refusing to await once the task has been cancelled. Callers must see that as a
        // cancellation, which their "any error" handlers do not catch.
        if (e.code() != asio::error::operation_aborted)
            throw RedisConnectionError(std::string("Redis command failed: ") + e.what());
    }
    // Reached only from the handler above, when the code was operation_aborted.
    throw host::Cancelled{};
}

// A missing key gives nullopt, while a key holding an empty string gives an engaged, empty value.
// A reply of another type throws.
Async<std::optional<std::string>> RedisClient::get(std::string key) {
    std::vector<std::string> args{"GET", std::move(key)};
    auto reply = co_await command(std::move(args));
    if (reply.type == RedisReply::Type::nil) co_return std::nullopt;
    if (reply.type != RedisReply::Type::string) throw RedisError("unexpected reply to GET");
    co_return std::move(reply.str);
}

// Always sets an expiry: ex_seconds of 60 sends SET key value EX 60. Redis refuses zero or
// negative values, which surfaces as a RedisError from command().
Async<void> RedisClient::set(std::string key, std::string value, long long ex_seconds) {
    std::vector<std::string> args{"SET", std::move(key), std::move(value), "EX", std::to_string(ex_seconds)};
    co_await command(std::move(args));
}

void RedisClient::close() { impl_->close_all(); }

// Includes connections still being opened and idle ones whose server side may have closed since.
std::size_t RedisClient::open_connections() const { return impl_->idle.size() + impl_->busy.size(); }

// ---------------------------------------------------------------------------------------------

namespace {

// The shared clients of one loop, one per slot, kept as a service of the loop's I/O context: the
// context shuts its services down before it destroys anything, so the clients close their
// connections while the sockets' own service still stands, and no client outlives its loop.
class LoopClients : public asio::execution_context::service {
public:
    // Asio tells services apart by this type.
    using key_type = LoopClients;

    explicit LoopClients(asio::execution_context& context) : asio::execution_context::service(context) {}

    // Keyed by the id of the SharedRedisClient slot that asked.
    std::map<std::uint64_t, std::unique_ptr<RedisClient>> clients;

private:
    void shutdown() override { clients.clear(); }
};

}  // namespace

SharedRedisClient::SharedRedisClient() {
    static std::atomic<std::uint64_t> next_id{0};
    // Ids start at 1 and are not handed out again, so a new slot cannot pick up the client of an
    // earlier one, as could happen if addresses were the keys.
    id_ = ++next_id;
}

// Returns this loop's client for the slot, creating it on first use. The pointer is borrowed and
// ends with the loop's context. Null means REDIS_URL is unset, empty or unusable. The variable is
// read only while no client exists, so later changes do not affect an existing one. Creating a
// client does not connect, so an unreachable server shows up only when a command runs.
RedisClient* SharedRedisClient::get(host::Clock& clock) {
    auto& context = asio::query(clock.executor(), asio::execution::context_as<asio::execution_context&>);
    auto& loop = asio::use_service<LoopClients>(context);
    if (auto it = loop.clients.find(id_); it != loop.clients.end()) return it->second.get();
    const char* url = std::getenv("REDIS_URL");
    if (url == nullptr || *url == '\0') return nullptr;
    std::unique_ptr<RedisClient> client;
    try {
        client = RedisClient::from_url(clock, url);
    } catch (const std::exception&) {
        return nullptr;  // tried again on the next call
    }
    // Taken before the move below leaves `client` empty.
    RedisClient* handed = client.get();
    loop.clients.emplace(id_, std::move(client));
    return handed;
}

RedisClient* get_redis_client(host::Clock& clock) {
    // Never destroyed: the process's one slot, whose clients go with their loops.
    static SharedRedisClient* const slot = new SharedRedisClient();
    return slot->get(clock);
}

}  // namespace tarnlink
