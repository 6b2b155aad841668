#include "host/transport/gateway_decoder.hpp"

#include "host/transport.hpp"
#include "host/transport/zlib_stream.hpp"

#include <array>
#include <exception>
#include <utility>

namespace host::transport {

namespace {

namespace dom = simdjson::dom;

[[noreturn]] void refuse(const std::string& why) { throw GatewayProtocolError("gateway message: " + why); }

void check(simdjson::error_code error, const char* what) {
    if (error) refuse(std::string(what) + ": " + simdjson::error_message(error));
}

// Room kept for the usual message; the parser's buffers for anything larger (a big guild's
// GUILD_CREATE) are given back at the next message.
constexpr std::size_t kKeptCapacity = 16 * 1024;
// A message's text past this gives its room back once parsed: a rare message must not hold it for
// the connection's life.
constexpr std::size_t kLargeText = 1024 * 1024;

// Empties a message's text once parsed.
void done_with(std::string& text) {
    if (text.capacity() > kLargeText)
        std::string().swap(text);
    else
        text.clear();
}

// A run decoded ahead ends at this many messages, or once its JSON text comes to this many bytes.
// Each message keeps a document of its own (about ten times its text) until the run is handed out.
constexpr std::size_t kAheadRun = 32;
constexpr std::size_t kAheadBytes = 64 * 1024;
// Room a slot of the run keeps between runs.
constexpr std::size_t kKeptAheadCapacity = 4 * 1024;

}  // namespace

ReadyFields read_ready(const dom::element& d) {
    dom::object object;
    check(d.get(object), "READY");
    ReadyFields out;
    for (dom::key_value_pair field : object) {
        if (field.key != "session_id" && field.key != "resume_gateway_url") continue;
        std::string_view text;
        check(field.value.get(text), "READY");
        (field.key == "session_id" ? out.session_id : out.resume_gateway_url).assign(text);
    }
    if (out.session_id.empty()) refuse("READY without a session_id");
    return out;
}

std::int64_t read_heartbeat_interval(const dom::element& d) {
    std::int64_t interval = 0;
    check(d["heartbeat_interval"].get(interval), "Hello's heartbeat_interval");
    if (interval <= 0 || interval > 3'600'000) refuse("Hello's heartbeat_interval out of range");
    return interval;
}

bool read_resumable(const dom::element& d) {
    bool resumable = false;
    return d.get(resumable) == simdjson::SUCCESS && resumable;
}

std::string payload_text(const dom::element& d) { return simdjson::minify(d); }

struct GatewayDecoder::Impl {
    Impl(bool zlib_stream, std::size_t max_message)
        : max_message(max_message), inflater(zlib_stream ? std::make_unique<ZlibStreamInflater>(max_message) : nullptr) {
        null_text.reserve(null_text.size() + simdjson::SIMDJSON_PADDING);
        if (null_parser.parse(null_text.data(), null_text.size(), false).get(null_value))
            throw std::logic_error("simdjson cannot parse null");
    }

    // Parses into `doc`: the parser's own document, or a slot of the run decoded ahead.
    GatewayMessage parse(std::string& text, dom::document& doc) {
        if (parser.capacity() > kKeptCapacity && text.size() <= kKeptCapacity) parser = dom::parser();
        text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
        dom::element root;
        check(parser.parse_into_document(doc, text.data(), text.size(), false).get(root), "not JSON");
        dom::object object;
        check(root.get(object), "not an object");
        GatewayMessage out;
        out.d = null_value;
        bool has_op = false;
        for (dom::key_value_pair field : object) {
            const std::string_view key = field.key;
            const dom::element value = field.value;
            if (key == "op") {
                std::int64_t number = 0;
                check(value.get(number), "op");
                if (number < 0 || number > 1000) refuse("op out of range");
                out.op = static_cast<int>(number);
                has_op = true;
            } else if (key == "s") {
                if (!value.is_null()) {
                    std::int64_t number = 0;
                    check(value.get(number), "s");
                    out.s = number;
                }
            } else if (key == "t") {
                if (!value.is_null()) check(value.get(out.t), "t");
            } else if (key == "d") {
                out.d = value;
            }
        }
        if (!has_op) refuse("no op");
        if (out.op == op::dispatch && out.t.empty()) refuse("a dispatch without a name");
        return out;
    }

    // The whole text of the message `frame` ends; null while a compressed message waits for its
    // last frame. Cleared once parsed.
    std::string* complete(std::string_view frame, bool binary) {
        if (binary && inflater) {
            bool whole = false;
            try {
                whole = inflater->feed(frame, pending);
            } catch (const ZlibStreamTooLarge& e) {
                throw GatewayMessageTooLarge(e.what());
            } catch (const ZlibStreamError& e) {
                throw GatewayProtocolError(e.what());
            }
            return whole ? &pending : nullptr;
        }
        if (frame.size() > max_message)
            throw GatewayMessageTooLarge("gateway message: a message of " + std::to_string(frame.size()) +
                                         " bytes, over the " + std::to_string(max_message) + " accepted");
        plain.assign(frame);
        return &plain;
    }

    // A message decoded ahead: its document, or the failure met in its place.
    struct Ahead {
        dom::document doc;
        GatewayMessage message;
        std::exception_ptr failure;
    };
    std::array<Ahead, kAheadRun> ahead;
    std::size_t ahead_count = 0;  // decoded in this run
    std::size_t ahead_taken = 0;  // handed out of it
    std::size_t ahead_bytes = 0;  // the run's JSON text

    std::size_t max_message;
    std::unique_ptr<ZlibStreamInflater> inflater;
    std::string pending;  // the inflated bytes of the message being read
    std::string plain;
    dom::parser parser;
    // What a message without a payload hands on.
    std::string null_text = "null";
    dom::parser null_parser{64};
    dom::element null_value;
};

GatewayDecoder::GatewayDecoder(bool zlib_stream, std::size_t max_message)
    : impl_(std::make_unique<Impl>(zlib_stream, max_message)) {}

GatewayDecoder::~GatewayDecoder() = default;

std::optional<GatewayMessage> GatewayDecoder::feed(std::string_view frame, bool binary) {
    Impl& m = *impl_;
    if (m.ahead_taken < m.ahead_count) throw std::logic_error("a message fed past the ones decoded ahead");
    std::string* text = m.complete(frame, binary);
    if (!text) return std::nullopt;
    // The parse keeps what it read: the text is not needed past it.
    GatewayMessage message = m.parse(*text, m.parser.doc);
    done_with(*text);
    return message;
}

bool GatewayDecoder::decode_ahead(std::string_view frame, bool binary) {
    Impl& m = *impl_;
    if (m.ahead_taken == m.ahead_count) m.ahead_count = m.ahead_taken = m.ahead_bytes = 0;
    if (m.ahead_count == kAheadRun) throw std::logic_error("a message decoded ahead past a full run");
    Impl::Ahead& slot = m.ahead[m.ahead_count];
    try {
        std::string* text = m.complete(frame, binary);
        if (!text) return true;
        // A slot that held a large message gives its room back for the usual ones.
        if (slot.doc.capacity() > kKeptAheadCapacity && text->size() <= kKeptAheadCapacity) slot.doc = dom::document();
        m.ahead_bytes += text->size();
        slot.message = m.parse(*text, slot.doc);
        done_with(*text);
    } catch (const GatewayProtocolError&) {
        slot.failure = std::current_exception();
        ++m.ahead_count;
        return false;
    }
    ++m.ahead_count;
    return m.ahead_count < kAheadRun && m.ahead_bytes < kAheadBytes;
}

std::optional<GatewayMessage> GatewayDecoder::next_ahead() {
    Impl& m = *impl_;
    if (m.ahead_taken == m.ahead_count) return std::nullopt;
    Impl::Ahead& slot = m.ahead[m.ahead_taken++];
    if (slot.failure) std::rethrow_exception(std::exchange(slot.failure, nullptr));
    return slot.message;
}

std::size_t GatewayDecoder::footprint() const {
    const Impl& m = *impl_;
    return m.pending.capacity() + m.plain.capacity() + m.parser.capacity();
}

}  // namespace host::transport

// The default for receivers that take text: the payload as its JSON text.
namespace host {
void GatewayReceiver::receive_parsed(const ParsedEvent& event) {
    receive(GatewayEvent{std::string(event.name), transport::payload_text(event.data)});
}
}  // namespace host
