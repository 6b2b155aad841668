// A real redis-server child process for the tests of the Redis client and the cache store.
#pragma once
#include "host/loop.hpp"
#include "tarnlink/redis_client.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// One password-protected redis-server per test process, on a free loopback port, started on
// first use and stopped when the process ends. shared() is null when redis-server is absent.
class RedisServer {
public:
    static RedisServer* shared();
    // A server of the caller's own, which it may stop and start again (an outage); null when
    // redis-server is absent.
    static std::unique_ptr<RedisServer> launch();

    ~RedisServer();
    // Kills the server at once, as a crash would: its connections drop, new ones are refused.
    void kill();
    // Starts it again on the same port, empty; false when it does not come up.
    bool restart();
    int port() const { return port_; }
    // Chosen so that it needs percent-encoding in a URL and stands out in any log.
    static std::string password() { return "Hunter2-9Q7x/Pw@z"; }
    static std::string encoded_password() { return "Hunter2-9Q7x%2FPw%40z"; }
    std::string url() const;  // with the password
    std::string url_with_password(const std::string& encoded) const;

private:
    RedisServer() = default;
    bool start();
    bool spawn(int port);
    int port_ = 0;
    int pid_ = -1;
    std::string dir_;
};

// A loopback port on which nothing listens.
int closed_port();

// A client of the shared redis-server on an emptied database, on virtual time. The test is
// skipped when redis-server is absent; a derived SetUp checks IsSkipped() after this one.
class RedisTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = RedisServer::shared();
        if (!server) GTEST_SKIP() << "redis-server is not installed";
        client = tarnlink::RedisClient::from_url(loop.clock(), server->url());
        loop.run_task(client->command({"FLUSHDB"}));
    }

    host::EventLoop loop{host::EventLoop::Mode::virtual_time};
    RedisServer* server = nullptr;
    std::unique_ptr<tarnlink::RedisClient> client;
};

}  // namespace testing_support
