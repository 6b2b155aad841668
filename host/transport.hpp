// The two seams between the host and Discord. The emulator implements both in process; an
// HTTPS/WebSocket transport would implement the same two.
#pragma once
#include "host/async.hpp"
#include "host/intents.hpp"
#include "host/request_priority.hpp"
#include "host/snowflake.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simdjson::dom {
class element;
}

namespace host {

// One file part of a multipart/form-data body.
struct FormFile {
    std::string name;          // the part's field name, e.g. "file"
    std::string filename;
    std::string content_type;  // e.g. "image/png"
    std::string bytes;
};

// A multipart/form-data body, kept as its parts: an HTTPS transport encodes it with a boundary,
// the emulator reads the parts as they are.
struct MultipartForm {
    std::vector<std::pair<std::string, std::string>> fields;  // text parts, in order
    std::vector<FormFile> files;

    // The text part named `name`; none when absent.
    std::optional<std::string> field(const std::string& name) const {
        for (const auto& [key, value] : fields)
            if (key == name) return value;
        return std::nullopt;
    }
    const FormFile* file(const std::string& name) const {
        for (const auto& f : files)
            if (f.name == name) return &f;
        return nullptr;
    }
};

struct RestRequest {
    std::string method;               // "GET", "POST", "PATCH", "PUT", "DELETE"
    std::string path;                 // API v10 path without the /api/v10 prefix, e.g. "/guilds/1/bans/2"
    std::map<std::string, std::string> query;  // query-string parameters
    std::optional<std::string> body;  // JSON body text, absent for none
    std::optional<MultipartForm> form;  // a multipart/form-data body instead of JSON
    std::optional<std::string> reason;  // X-Audit-Log-Reason
    // Its turn when it waits for a rate limit with others; none: the priority of the work that
    // sends it (with_priority).
    std::optional<Priority> priority;
    // Its place in line from an earlier try the transport kept back (RestResponse::kept_back):
    // asked again with it, the request waits where it stood, not behind everything asked since.
    std::optional<std::uint64_t> place;
};

struct RestResponse {
    int status = 200;
    std::string body;                 // the answer's JSON text (empty for none, as with 204)
    std::map<std::string, std::string> headers;
    // Set when the transport did not send the request at all, its rate limits holding it past
    // their cap (a 429 of the transport's own, retry_after how long the block still lasts): the
    // request's place in line, for a retry to keep.
    std::optional<std::uint64_t> kept_back;
};

// One authenticated account's REST connection.
class RestTransport {
public:
    virtual ~RestTransport() = default;
    // Sends one request and returns Discord's answer as it is, error statuses included.
    virtual Async<RestResponse> send(RestRequest request) = 0;
};

// A gateway connection delivers events, in order, to one receiver.
struct GatewayEvent {
    std::string name;  // Discord's dispatch name, e.g. "CHANNEL_DELETE"
    std::string data;  // the payload's JSON text
};

// A dispatch a transport has parsed already: its name and its payload as parsed, both valid during
// the delivery only.
struct ParsedEvent {
    std::string_view name;
    const simdjson::dom::element& data;
};

// Discord ended the session: its close code (4014 "Disallowed intent(s)", ...) and reason; code
// 0 when the session could not start at all (Discord unreachable, no session start left).
struct GatewayClose {
    int code = 1000;
    std::string reason;
};

// Request Guild Members: which members of a guild to send as GUILD_MEMBERS_CHUNK events.
struct MemberRequest {
    Snowflake guild_id = 0;
    // Those whose username starts with `query` (any case), at most `limit` of them (up to 100);
    // an empty query with limit 0 asks for every member, which needs the GUILD_MEMBERS intent.
    std::string query;
    int limit = 0;
    // These members instead of a query (up to 100); those not in the guild come back as not_found.
    std::vector<Snowflake> user_ids;
    bool presences = false;  // their presences too (with the GUILD_PRESENCES intent)
    // Echoed in every chunk of the answer, so a chunk is matched to the request it answers. Up to
    // 32 bytes; a longer one is ignored and the chunks come without a nonce.
    std::optional<std::string> nonce;
};

// A shard's session resumed after a drop: Discord replays what it sent the session since the last
// message the client had read, so those events come late.
struct SessionResumed {
    int shard = 0;
    int shard_count = 1;
    // When the session last heard from Discord before the drop (the loop's wall clock, seconds).
    double heard_until = 0;
};

class GatewayReceiver {
public:
    virtual ~GatewayReceiver() = default;
    // Called on the loop's thread, in the order Discord sent the events.
    virtual void receive(const GatewayEvent& event) = 0;
    // The same for a dispatch the transport parsed (the WSS gateway parses each message once,
    // whole). By default handed to receive() as JSON text.
    virtual void receive_parsed(const ParsedEvent& event);
    // Called on the loop's thread when Discord closes the session; no event follows.
    virtual void closed(const GatewayClose& close) = 0;
    // Called on the loop's thread when a session has resumed (its RESUMED came, after the events
    // replayed). A transport that never resumes never calls it.
    virtual void resumed(const SessionResumed&) {}
};

class GatewayTransport {
public:
    virtual ~GatewayTransport() = default;
    // Opens the session, identifying with `intents` (Discord's bit values); from then on events
    // go to `receiver`, beginning with READY and one GUILD_CREATE per guild, or the session is
    // closed (closed() on the receiver) when Discord refuses the intents.
    virtual void connect(GatewayReceiver& receiver, intents::Intents intents) = 0;
    virtual void disconnect() = 0;
    // Request Guild Members; the members come as GUILD_MEMBERS_CHUNK events.
    virtual void request_guild_members(const MemberRequest& request) = 0;
    // How many shards the connection runs: each opens with a READY of its own, naming its own
    // guilds, and delivers its events from then on whatever the others are doing.
    virtual int shards() const { return 1; }
};

}  // namespace host
