#include "host/transport/gateway_decoder.hpp"

#include "host/transport/zlib_stream.hpp"

#include <simdjson.h>

namespace host::transport {

namespace {

namespace od = simdjson::ondemand;

[[noreturn]] void refuse(const std::string& why) { throw GatewayProtocolError("gateway message: " + why); }

void check(simdjson::error_code error, const char* what) {
    if (error) refuse(std::string(what) + ": " + simdjson::error_message(error));
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// The value's own text: objects and arrays whole, scalars as their token.
std::string_view raw_text(od::value value) {
    od::json_type type{};
    check(value.type().get(type), "d");
    std::string_view raw;
    if (type == od::json_type::object) {
        od::object object;
        check(value.get_object().get(object), "d");
        check(object.raw_json().get(raw), "d");
    } else if (type == od::json_type::array) {
        od::array array;
        check(value.get_array().get(array), "d");
        check(array.raw_json().get(raw), "d");
    } else {
        raw = trimmed(value.raw_json_token());
    }
    return raw;
}

simdjson::padded_string_view padded(std::string& text) {
    // simdjson reads a few bytes past the end: the room is the string's own capacity.
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    return simdjson::padded_string_view(text.data(), text.size(), text.capacity());
}

}  // namespace

ReadyFields read_ready(std::string& d) {
    od::parser parser;
    od::document doc;
    check(parser.iterate(padded(d)).get(doc), "READY");
    ReadyFields out;
    od::object object;
    check(doc.get_object().get(object), "READY");
    for (auto field : object) {
        std::string_view key;
        check(field.unescaped_key().get(key), "READY");
        if (key != "session_id" && key != "resume_gateway_url") continue;
        std::string_view text;
        check(field.value().get_string().get(text), "READY");
        (key == "session_id" ? out.session_id : out.resume_gateway_url).assign(text);
    }
    if (out.session_id.empty()) refuse("READY without a session_id");
    return out;
}

std::int64_t read_heartbeat_interval(std::string& d) {
    od::parser parser;
    od::document doc;
    check(parser.iterate(padded(d)).get(doc), "Hello");
    std::int64_t interval = 0;
    check(doc["heartbeat_interval"].get_int64().get(interval), "Hello's heartbeat_interval");
    if (interval <= 0 || interval > 3'600'000) refuse("Hello's heartbeat_interval out of range");
    return interval;
}

struct GatewayDecoder::Impl {
    Impl(bool zlib_stream, std::size_t max_message)
        : max_message(max_message), inflater(zlib_stream ? std::make_unique<ZlibStreamInflater>(max_message) : nullptr) {}

    GatewayMessage parse(std::string& text) {
        od::document doc;
        check(parser.iterate(padded(text)).get(doc), "not JSON");
        od::object object;
        check(doc.get_object().get(object), "not an object");
        GatewayMessage out;
        bool has_op = false, has_d = false;
        for (auto field : object) {
            std::string_view key;
            check(field.unescaped_key().get(key), "key");
            od::value value;
            check(field.value().get(value), "value");
            if (key == "op") {
                std::int64_t number = 0;
                check(value.get_int64().get(number), "op");
                if (number < 0 || number > 1000) refuse("op out of range");
                out.op = static_cast<int>(number);
                has_op = true;
            } else if (key == "s") {
                bool null = false;
                check(value.is_null().get(null), "s");
                if (!null) {
                    std::int64_t number = 0;
                    check(value.get_int64().get(number), "s");
                    out.s = number;
                }
            } else if (key == "t") {
                bool null = false;
                check(value.is_null().get(null), "t");
                if (!null) {
                    std::string_view name;
                    check(value.get_string().get(name), "t");
                    out.t.assign(name);
                }
            } else if (key == "d") {
                out.d.assign(raw_text(value));
                has_d = true;
            }
        }
        if (!has_op) refuse("no op");
        if (!has_d) out.d = "null";
        if (out.op == op::dispatch && out.t.empty()) refuse("a dispatch without a name");
        return out;
    }

    std::size_t max_message;
    std::unique_ptr<ZlibStreamInflater> inflater;
    std::string pending;  // the inflated bytes of the message being read
    std::string plain;
    od::parser parser;
};

GatewayDecoder::GatewayDecoder(bool zlib_stream, std::size_t max_message)
    : impl_(std::make_unique<Impl>(zlib_stream, max_message)) {}

GatewayDecoder::~GatewayDecoder() = default;

std::optional<GatewayMessage> GatewayDecoder::feed(std::string_view frame, bool binary) {
    Impl& m = *impl_;
    if (binary && m.inflater) {
        bool complete = false;
        try {
            complete = m.inflater->feed(frame, m.pending);
        } catch (const ZlibStreamTooLarge& e) {
            throw GatewayMessageTooLarge(e.what());
        } catch (const ZlibStreamError& e) {
            throw GatewayProtocolError(e.what());
        }
        if (!complete) return std::nullopt;
        GatewayMessage message = m.parse(m.pending);
        m.pending.clear();
        return message;
    }
    if (frame.size() > m.max_message)
        throw GatewayMessageTooLarge("gateway message: a message of " + std::to_string(frame.size()) +
                                     " bytes, over the " + std::to_string(m.max_message) + " accepted");
    m.plain.assign(frame);
    return m.parse(m.plain);
}

}  // namespace host::transport
