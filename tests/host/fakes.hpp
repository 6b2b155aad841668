// Scripted stand-ins for the two Discord seams, and a recording one for what marked work does
// while its requests wait.
#pragma once
#include "host/clock.hpp"
#include "host/json.hpp"
#include "host/request_priority.hpp"
#include "host/transport.hpp"

#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <utility>
#include <vector>

namespace host_test {

class FakeRest : public host::RestTransport {
public:
    // Answers for "METHOD /path", used in order; the last one repeats.
    void script(const std::string& key, host::RestResponse response) { scripted_[key].push_back(std::move(response)); }
    // The answer's body as Discord sends it: JSON text (none for a null body).
    void script(const std::string& key, int status, const host::json& body) {
        host::RestResponse r;
        r.status = status;
        if (!body.is_null()) r.body = body.dump();
        script(key, std::move(r));
    }

    host::Async<host::RestResponse> send(host::RestRequest request) override {
        std::string key = request.method + " " + request.path;
        sent.push_back(std::move(request));
        auto it = scripted_.find(key);
        if (it == scripted_.end() || it->second.empty()) {
            host::RestResponse ok;
            ok.status = 204;
            co_return ok;
        }
        host::RestResponse r = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
        co_return r;
    }

    std::vector<host::RestRequest> sent;

private:
    std::map<std::string, std::deque<host::RestResponse>> scripted_;
};

class FakeGateway : public host::GatewayTransport {
public:
    void connect(host::GatewayReceiver& receiver, host::intents::Intents wanted) override {
        receiver_ = &receiver;
        intents = wanted;
    }
    void disconnect() override { receiver_ = nullptr; }
    void request_guild_members(const host::MemberRequest& request) override { member_requests.push_back(request); }
    int shards() const override { return shard_count; }
    // The payload travels as the gateway delivers it: JSON text.
    void emit(std::string name, const host::json& data) { emit_text(std::move(name), data.dump()); }
    // Text as it came off the wire, JSON or not.
    void emit_text(std::string name, std::string text) {
        if (receiver_) receiver_->receive(host::GatewayEvent{std::move(name), std::move(text)});
    }
    // Discord ends the session.
    void close(int code, std::string reason) {
        auto* receiver = std::exchange(receiver_, nullptr);
        if (receiver) receiver->closed(host::GatewayClose{code, std::move(reason)});
    }

    std::optional<host::intents::Intents> intents;  // as the last connect identified
    std::vector<host::MemberRequest> member_requests;  // as asked for, in order
    int shard_count = 1;                               // each sends its own READY

private:
    host::GatewayReceiver* receiver_ = nullptr;
};

// When the work left and came back, on `clock`; back() answers `withdraw`.
class RecordingAside final : public host::WaitAside {
public:
    explicit RecordingAside(host::Clock& clock) : clock_(clock) {}
    void leave() override { left.push_back(clock_.monotonic()); }
    host::Async<bool> back() override {
        came_back.push_back(clock_.monotonic());
        co_return withdraw;
    }

    bool withdraw = false;
    std::vector<double> left;
    std::vector<double> came_back;

private:
    host::Clock& clock_;
};

}  // namespace host_test
