/*
 * Turns reader events into one JSON value, for JSON text and CBOR bytes alike. build hands a
 * BoundedJsonBuilder to sax_parse, and place attaches each arriving value to the innermost open
 * container. A handler that returns false stops the reading, and build throws the stored reason.
 */
#include "dovaraze/core/bounded_json.hpp"

#include <stdexcept>

namespace dovaraze {

bool BoundedJsonBuilder::parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) {
    if (reason_.empty()) reason_ = error.what();
    return false;
}

bool BoundedJsonBuilder::open(host::json container) {
    // With a limit of 64, the 65th container open at once is refused.
    if (frames_.size() + 1 > max_depth_)
        return refuse("value nested deeper than " + std::to_string(max_depth_) + " levels");
    // The frame's pointer stays valid because the parent takes no new element until this container
    // is closed.
    host::json* made = place(std::move(container));
    frames_.push_back(Frame{made, {}});
    return true;
}

host::json* BoundedJsonBuilder::place(host::json value) {
    if (frames_.empty()) {
        root_ = std::move(value);
        return &root_;
    }
    Frame& top = frames_.back();
    if (top.value->is_array()) {
        top.value->push_back(std::move(value));
        return &top.value->back();
    }
    auto& entries = top.value->get_ref<host::json::object_t&>();
    // The insert copies key_, so it is still intact for the lookup here or the move below.
    if (!top.keys.insert(key_).second) {
        host::json& existing = (*top.value)[key_];
        existing = std::move(value);
        return &existing;
    }
    entries.emplace_back(std::move(key_), std::move(value));
    return &entries.back().second;
}

namespace {

template <class Bytes>
host::json build(const Bytes& bytes, host::json::input_format_t format, std::size_t max_depth, const char* what) {
    host::json result;
    BoundedJsonBuilder builder(result, max_depth);
    if (!host::json::sax_parse(bytes.begin(), bytes.end(), &builder, format, true))
        throw std::runtime_error(builder.reason().empty() ? std::string("malformed ") + what : builder.reason());
    return result;
}

}  // namespace

host::json parse_bounded_json(std::string_view text, std::size_t max_depth) {
    return build(text, host::json::input_format_t::json, max_depth, "JSON text");
}

host::json decode_bounded_cbor(std::string_view bytes, std::size_t max_depth) {
    return build(bytes, host::json::input_format_t::cbor, max_depth, "cached value");
}

}  // namespace dovaraze
