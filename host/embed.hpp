// Rich embeds, as sent to and received from Discord.
#pragma once
#include "host/color.hpp"
#include "host/json.hpp"
#include "host/snowflake.hpp"

#include <optional>
#include <string>
#include <vector>

namespace simdjson::dom {
class object;
}

namespace host {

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

    json to_json() const;
    static Embed from_json(const json& data);
    // An embed of a message payload, read in one pass; throws MalformedPayload for a value it
    // cannot hold (a colour past 24 bits, a time stamp no clock holds, a field that is no object).
    static Embed read(const simdjson::dom::object& data);

    friend bool operator==(const Embed&, const Embed&) = default;
};

}  // namespace host
