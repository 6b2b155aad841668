// Reading JSON values from bytes the protection did not make in this run (its files on disk, the
// values it finds in Redis): built without recursion, no deeper than a fixed limit, and in time
// linear in the input whatever the shape.
#pragma once
#include "host/json.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace dovaraze {

// Far deeper than any file the protection writes (a backup nests about eight levels), far
// shallower than what the recursive parts of the JSON library (copy, compare, write) survive.
inline constexpr std::size_t kMaxFileNestingDepth = 64;

// Builds the value from a reader's events. nlohmann's readers themselves keep their own stack on
// the heap; this builder does too, and refuses a container more than `max_depth` levels down, so
// nothing that later walks the value recursively can run out of stack. A map's entries are
// appended as they come, so a map of n keys costs n steps even though key-ordered maps look keys
// up linearly; a repeated key keeps its first place and takes the last value, as a plain parse
// would. Binary strings (CBOR) are refused: they are never data of ours.
class BoundedJsonBuilder final : public nlohmann::json_sax<host::json> {
public:
    BoundedJsonBuilder(host::json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t&) override { return refuse("binary strings are not data"); }

    bool start_object(std::size_t) override { return open(host::json::object()); }
    bool key(string_t& value) override {
        key_ = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(host::json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override;

    // Why the reader stopped; empty when it did not.
    const std::string& reason() const { return reason_; }

private:
    struct Frame {
        host::json* value;
        std::unordered_set<std::string> keys;  // for maps: the keys seen so far
    };

    bool open(host::json container);
    bool close() {
        frames_.pop_back();
        return true;
    }
    bool put(host::json value) {
        place(std::move(value));
        return true;
    }
    host::json* place(host::json value);
    bool refuse(std::string why) {
        reason_ = std::move(why);
        return false;
    }

    host::json& root_;
    std::size_t max_depth_;
    std::vector<Frame> frames_;
    std::string key_;
    std::string reason_;
};

// One JSON text (white space around it allowed, nothing else). Throws std::runtime_error with the
// parser's message, or naming the depth limit.
host::json parse_bounded_json(std::string_view text, std::size_t max_depth = kMaxFileNestingDepth);
// One CBOR data item and nothing after it. Throws std::runtime_error likewise.
host::json decode_bounded_cbor(std::string_view bytes, std::size_t max_depth);

}  // namespace dovaraze
