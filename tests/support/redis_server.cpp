/*
 * Runs a password-protected redis-server as a child process on a loopback port. Starting one picks
 * a port the kernel reports free, forks and execs the binary, then probes with AUTH until the
 * server replies or a deadline passes. The process id, port and data folder are the shared state:
 * a positive id means a child that still has to be reaped, while port and folder outlive a kill so
 * that a restart can reuse them.
 */
#include "tests/support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace testing_support {

namespace {

// Binding to port 0 makes the kernel choose, and getsockname() reads the choice back; 0 means
// failure. The port is released on return, so another process may take it before the caller does.
int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string find_redis_server() {
    for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

// True once the server accepts the password.
bool answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::string pw = RedisServer::password();
        // A RESP array of two bulk strings, each preceded by its byte length: AUTH goes as $4, the
        // 17-byte password as $17.
        std::string cmd = "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(pw.size()) + "\r\n" + pw + "\r\n";
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // MSG_NOSIGNAL turns a dropped connection into a failed send instead of a SIGPIPE that
        // would end the test process.
        if (::send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size())) {
            char buf[16] = {};
            ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
            ok = n >= 3 && std::strncmp(buf, "+OK", 3) == 0;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace

int closed_port() { return free_port(); }

RedisServer* RedisServer::shared() {
    // Initialised once, so a failed start is remembered as null and not tried again.
    static std::unique_ptr<RedisServer> server = [] {
        std::unique_ptr<RedisServer> s(new RedisServer());
        if (!s->start()) s.reset();
        return s;
    }();
    return server.get();
}

std::unique_ptr<RedisServer> RedisServer::launch() {
    std::unique_ptr<RedisServer> s(new RedisServer());
    if (!s->start()) s.reset();
    return s;
}

bool RedisServer::start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int port = free_port();
        if (port == 0) continue;
        if (spawn(port)) return true;
        // With no binary another port cannot help; otherwise the port may have been lost to
        // someone else, so try a new one.
        if (find_redis_server().empty()) return false;
    }
    return false;
}

void RedisServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The reaped id may be reused by the system, so forget it before the destructor could signal
    // it.
    pid_ = -1;
}

bool RedisServer::restart() {
    kill();
    return spawn(port_);
}

bool RedisServer::spawn(int port) {
    std::string binary = find_redis_server();
    if (binary.empty()) return false;
    port_ = port;
    // Named after the first port tried; later attempts and restarts keep this folder.
    if (dir_.empty())
        dir_ = (std::filesystem::temp_directory_path() /
                ("enforcement-redis-" + std::to_string(::getpid()) + "-" + std::to_string(port_)))
                   .string();
    std::filesystem::create_directories(dir_);
    // Built before the fork, so the child need not allocate memory between fork and exec.
    std::string port_text = std::to_string(port_);
    std::string pw = password();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        ::execl(binary.c_str(), "redis-server", "--port", port_text.c_str(), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--daemonize", "no", "--requirepass", pw.c_str(), "--dir", dir_.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return false;
    pid_ = pid;
    // Waiting for a child process to come up is real time by nature.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (answers(port_)) return true;
        int status = 0;
        // Also catches a failed exec, which exits with 127.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;  // port taken meanwhile, most likely
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill();
    return false;
}

RedisServer::~RedisServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string RedisServer::url() const { return url_with_password(encoded_password()); }

std::string RedisServer::url_with_password(const std::string& encoded) const {
    return "redis://:" + encoded + "@127.0.0.1:" + std::to_string(port_) + "/0";
}

}  // namespace testing_support
