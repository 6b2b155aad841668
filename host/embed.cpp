#include "host/embed.hpp"

#include "host/models/json_util.hpp"
#include "host/time_text.hpp"

namespace host {

Embed& Embed::add_field(std::string name, std::string value, bool inline_) {
    fields.push_back(EmbedField{std::move(name), std::move(value), inline_});
    return *this;
}

Embed& Embed::set_author(std::string name, std::optional<std::string> icon_url,
                         std::optional<std::string> url) {
    author = EmbedAuthor{std::move(name), std::move(url), std::move(icon_url)};
    return *this;
}

Embed& Embed::set_footer(std::string text, std::optional<std::string> icon_url) {
    footer = EmbedFooter{std::move(text), std::move(icon_url)};
    return *this;
}

Embed& Embed::set_thumbnail(std::optional<std::string> u) {
    thumbnail_url = std::move(u);
    return *this;
}

Embed& Embed::set_image(std::optional<std::string> u) {
    image_url = std::move(u);
    return *this;
}

Embed& Embed::clear_fields() {
    fields.clear();
    return *this;
}

std::size_t Embed::length() const {
    std::size_t n = 0;
    if (title) n += title->size();
    if (description) n += description->size();
    for (const auto& f : fields) n += f.name.size() + f.value.size();
    if (footer) n += footer->text.size();
    if (author) n += author->name.size();
    return n;
}

json Embed::to_json() const {
    json out = json::object();
    if (footer) {
        json f = {{"text", footer->text}};
        if (footer->icon_url) f["icon_url"] = *footer->icon_url;
        out["footer"] = std::move(f);
    }
    if (image_url) out["image"] = {{"url", *image_url}};
    if (thumbnail_url) out["thumbnail"] = {{"url", *thumbnail_url}};
    if (author) {
        json a = {{"name", author->name}};
        if (author->url) a["url"] = *author->url;
        if (author->icon_url) a["icon_url"] = *author->icon_url;
        out["author"] = std::move(a);
    }
    if (!fields.empty()) {
        json list = json::array();
        for (const auto& f : fields) list.push_back({{"name", f.name}, {"value", f.value}, {"inline", f.inline_}});
        out["fields"] = std::move(list);
    }
    if (color) out["color"] = color->value;
    if (timestamp) out["timestamp"] = format_iso8601(*timestamp);
    out["type"] = "rich";
    if (description) out["description"] = *description;
    if (url) out["url"] = *url;
    if (title) out["title"] = *title;
    return out;
}

namespace {
std::optional<std::string> opt_text(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
}  // namespace

Embed Embed::from_json(const json& d) {
    Embed e;
    if (!d.is_object()) return e;
    e.title = opt_text(d, "title");
    e.description = opt_text(d, "description");
    e.url = opt_text(d, "url");
    if (auto it = d.find("color"); it != d.end() && it->is_number())
        e.color = Color(detail::integer_in_range<std::uint32_t>(*it, "color"));
    if (auto ts = opt_text(d, "timestamp")) e.timestamp = parse_iso8601(*ts);
    if (auto it = d.find("footer"); it != d.end() && it->is_object())
        e.footer = EmbedFooter{it->value("text", std::string()), opt_text(*it, "icon_url")};
    if (auto it = d.find("author"); it != d.end() && it->is_object())
        e.author = EmbedAuthor{it->value("name", std::string()), opt_text(*it, "url"), opt_text(*it, "icon_url")};
    if (auto it = d.find("thumbnail"); it != d.end() && it->is_object()) e.thumbnail_url = opt_text(*it, "url");
    if (auto it = d.find("image"); it != d.end() && it->is_object()) e.image_url = opt_text(*it, "url");
    if (auto it = d.find("fields"); it != d.end() && it->is_array())
        for (const auto& f : *it)
            e.fields.push_back(EmbedField{f.value("name", std::string()), f.value("value", std::string()),
                                          f.value("inline", false)});
    return e;
}

}  // namespace host
