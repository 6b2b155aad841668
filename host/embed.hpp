// Rich embeds, as sent to and received from Discord.
#pragma once
#include "host/color.hpp"
#include "host/json.hpp"
#include "host/snowflake.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simdjson::dom {
class object;
}

namespace host {

// What Discord accepts in one message, in characters (code points).
namespace limits {
inline constexpr std::size_t content = 2000;
inline constexpr std::size_t embed_title = 256;
inline constexpr std::size_t embed_description = 4096;
inline constexpr std::size_t embed_fields = 25;
inline constexpr std::size_t field_name = 256;
inline constexpr std::size_t field_value = 1024;
inline constexpr std::size_t embed_footer = 2048;
inline constexpr std::size_t embed_author = 256;
// The titles, descriptions, field names and values, footers and author names of all of a
// message's embeds together.
inline constexpr std::size_t embeds_total = 6000;
}  // namespace limits

// What an outgoing embed field shows in place of a name or value that is empty (which Discord
// refuses) or only white space: a zero-width space, so the field still looks empty.
inline constexpr const char* kEmptyFieldText = "\u200b";

struct EmbedField {
    std::string name;
    std::string value;
    bool inline_ = false;
    friend bool operator==(const EmbedField&, const EmbedField&) = default;
};

struct EmbedFooter {
    std::string text;
    std::optional<std::string> icon_url;
    friend bool operator==(const EmbedFooter&, const EmbedFooter&) = default;
};

struct EmbedAuthor {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> icon_url;
    friend bool operator==(const EmbedAuthor&, const EmbedAuthor&) = default;
};

class Embed {
public:
    Embed() = default;
    Embed(std::optional<std::string> title, std::optional<std::string> description = std::nullopt,
          std::optional<Color> color = std::nullopt, std::optional<TimePoint> timestamp = std::nullopt)
        : title(std::move(title)),
          description(std::move(description)),
          color(color),
          timestamp(timestamp) {}

    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> url;
    std::optional<Color> color;
    std::optional<TimePoint> timestamp;
    std::optional<EmbedFooter> footer;
    std::optional<EmbedAuthor> author;
    std::optional<std::string> thumbnail_url;
    std::optional<std::string> image_url;
    std::vector<EmbedField> fields;

    Embed& add_field(std::string name, std::string value, bool inline_);
    Embed& set_author(std::string name, std::optional<std::string> icon_url = std::nullopt,
                      std::optional<std::string> url = std::nullopt);
    Embed& set_footer(std::string text, std::optional<std::string> icon_url = std::nullopt);
    Embed& set_thumbnail(std::optional<std::string> url);
    Embed& set_image(std::optional<std::string> url);
    Embed& clear_fields();

    // Characters counted towards Discord's 6000 total.
    std::size_t length() const;

    // The embed as it is (what a message held, for a record).
    json to_json() const;
    static Embed from_json(const json& data);
    // An embed of a message payload, read in one pass; throws MalformedPayload for a value it
    // cannot hold (a colour past 24 bits, a time stamp no clock holds, a field that is no object).
    static Embed read(const simdjson::dom::object& data);

    friend bool operator==(const Embed&, const Embed&) = default;
};

// The text of an outgoing message as Discord accepts it: longer than limits::content, it is cut
// and ends in "...".
std::string outgoing_content(std::string_view content);

// The embeds of one outgoing message as Discord accepts them, never refused for their texts: each
// text longer than its limit is cut and ends in "...", fields past the 25th are left out, and an
// empty field name or value (or one of white space only) becomes kEmptyFieldText. Past limits::embeds_total in all, what Discord
// shows last is cut, then left out: the texts are taken in the order they show (embed by embed:
// author, title, description, fields, footer), each while room is left.
json outgoing_embeds(const std::vector<const Embed*>& embeds);

}  // namespace host
