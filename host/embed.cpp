/*
 * Builds embeds through chained setters, turns them into JSON and back, and trims outgoing text to
 * the limits. The setters store what they are given without measuring it. Trimming happens in
 * outgoing_embeds, which passes the embeds through a single EmbedFitter and serializes the fitted
 * copies with to_json. That fitter carries one character budget from embed to embed, so the order
 * of the list decides which text survives. from_json reads back the keys to_json writes, except
 * "type", and applies no limits.
 */
#include "host/embed.hpp"

#include "host/models/json_util.hpp"
#include "host/text.hpp"
#include "host/time_text.hpp"

#include <algorithm>

namespace host {

Embed& Embed::add_field(std::string name, std::string value, bool inline_) {
    fields.push_back(EmbedField{std::move(name), std::move(value), inline_});
    return *this;
}

Embed& Embed::set_author(std::string name, std::optional<std::string> icon_url,
                         std::optional<std::string> url) {
    // EmbedAuthor takes the link before the icon, the reverse of this function's parameters; both
    // are optional strings, so a swap would still compile.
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

// The sum is in bytes, whereas EmbedFitter counts with code_points; links, the color and the
// timestamp add nothing.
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
// A missing key, a null and a value of another type all come back as none, so such text leaves the
// member unset instead of throwing.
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

std::string outgoing_content(std::string_view content) { return shorten(content, limits::content); }

namespace {

// Empty text counts as blank too, because all_of holds over an empty range; '\t' to '\r' spans the
// tab and the line-break characters.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Cuts the texts of a message's embeds to their limits and to the characters left of the
// message's total, in the order they show.
class EmbedFitter {
public:
    Embed fit(const Embed& embed) {
        Embed out = embed;
        if (out.author && !take(out.author->name, limits::embed_author)) out.author.reset();
        take_optional(out.title, limits::embed_title);
        take_optional(out.description, limits::embed_description);
        if (out.fields.size() > limits::embed_fields) out.fields.resize(limits::embed_fields);
        for (std::size_t i = 0; i < out.fields.size(); ++i) {
            EmbedField& field = out.fields[i];
            // The filler goes in before the cut, so its characters count against the total too.
            if (blank(field.name)) field.name = kEmptyFieldText;
            if (blank(field.value)) field.value = kEmptyFieldText;
            // A field shows only with both a name and a value: one character of each at least.
            if (left_ < 2) {
                out.fields.resize(i);
                break;
            }
            // Holds one character back for the value: with 10 left, a 30-character name is cut to
            // at most 9, so take() below still has at least 1 to spend and its result needs no
            // check.
            field.name = shorten(field.name, std::min(limits::field_name, left_ - 1));
            left_ -= code_points(field.name);
            take(field.value, limits::field_value);
        }
        if (out.footer && !take(out.footer->text, limits::embed_footer)) out.footer.reset();
        return out;
    }

private:
    // Cuts `text` to `limit` and to what is left; false when nothing of a text that had some is left.
    bool take(std::string& text, std::size_t limit) {
        const bool had_text = !text.empty();
        text = shorten(text, std::min(limit, left_));
        // shorten must return no more code points than its limit, since left_ is unsigned and
        // would wrap round to a huge budget.
        left_ -= code_points(text);
        // True for text that was empty from the start, which costs nothing: an empty title is
        // kept, while a title cut to nothing is reset.
        return text.empty() == !had_text;
    }
    void take_optional(std::optional<std::string>& text, std::size_t limit) {
        if (text && !take(*text, limit)) text.reset();
    }

    std::size_t left_ = limits::embeds_total;
};

}  // namespace

json outgoing_embeds(const std::vector<const Embed*>& embeds) {
    json list = json::array();
    EmbedFitter fitter;
    // The list must hold no null pointers. An embed whose texts are all cut away still gets its
    // entry, so its images and color go out and positions match the input.
    for (const Embed* embed : embeds) list.push_back(fitter.fit(*embed).to_json());
    return list;
}

}  // namespace host
