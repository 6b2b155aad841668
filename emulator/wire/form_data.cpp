/*
 * Reads a multipart/form-data body into a form of plain fields and files. The boundary comes from
 * the content type, the body is cut at each delimiter, and every piece goes through the part
 * reader, which takes the name and filename from its headers. Reading is all or nothing: one
 * malformed part or a missing closing delimiter gives nullopt, not a partial form.
 */
#include "emulator/wire/form_data.hpp"

#include "host/text.hpp"

#include <string>
#include <vector>

namespace emulator::wire {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Decodes just the three codes for a quote, CR and LF, in upper case as written; "%41" or "%0d"
// stays as it is. Each match skips two more bytes, since the loop's own step covers the third.
std::string unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            std::string_view code = text.substr(i, 3);
            if (code == "%22") {
                out += '"';
                i += 2;
                continue;
            }
            if (code == "%0D") {
                out += '\r';
                i += 2;
                continue;
            }
            if (code == "%0A") {
                out += '\n';
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The parameters of a header value: `form-data; name="a"; filename="b"` -> {name: a, filename: b}.
std::vector<std::pair<std::string, std::string>> parameters(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    // Starting at the first semicolon skips the leading value, such as form-data itself.
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos && pos < value.size()) {
        ++pos;
        std::size_t eq = value.find('=', pos);
        if (eq == std::string_view::npos) break;
        std::string key = host::lower(trimmed(value.substr(pos, eq - pos)));
        std::size_t start = eq + 1;
        while (start < value.size() && value[start] == ' ') ++start;
        std::string text;
        if (start < value.size() && value[start] == '"') {
            // A quoted-string: a backslash takes the next byte as it is.
            std::string quoted;
            std::size_t end = start + 1;
            // Finds the closing quote by hand, so a semicolon or an escaped quote inside the value
            // does not end it: "a\"b;c" gives a"b;c.
            for (; end < value.size() && value[end] != '"'; ++end) {
                if (value[end] == '\\' && end + 1 < value.size()) ++end;
                quoted += value[end];
            }
            // An unclosed quote discards the parameters already read too, so a part with such a
            // header has no name and is refused.
            if (end >= value.size()) return {};
            text = unescaped(quoted);
            pos = value.find(';', end);
        } else {
            std::size_t end = value.find(';', start);
            text = std::string(trimmed(value.substr(start, end == std::string_view::npos ? end : end - start)));
            pos = end;
        }
        out.emplace_back(std::move(key), std::move(text));
    }
    return out;
}

// The first match wins. Keys were lowered while parsing and are compared exactly, so name must be
// given in lower case.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
    for (auto& [key, text] : parameters(value))
        if (key == name) return text;
    return std::nullopt;
}

// One part: its header lines, a blank line, its content.
bool read_part(std::string_view part, host::MultipartForm& form) {
    const std::size_t header_end = part.find("\r\n\r\n");
    if (header_end == std::string_view::npos) return false;
    std::string_view headers = part.substr(0, header_end);
    std::string_view content = part.substr(header_end + 4);
    std::optional<std::string> name, filename;
    std::string content_type;
    while (!headers.empty()) {
        std::size_t end = headers.find("\r\n");
        std::string_view line = headers.substr(0, end);
        // Without a further CRLF this was the last header line, and the empty view ends the loop.
        headers = end == std::string_view::npos ? std::string_view() : headers.substr(end + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return false;
        std::string_view field = trimmed(line.substr(0, colon));
        std::string_view value = trimmed(line.substr(colon + 1));
        if (host::iequals(field, "Content-Disposition")) {
            if (!host::iequals(trimmed(value.substr(0, value.find(';'))), "form-data")) return false;
            name = parameter(value, "name");
            filename = parameter(value, "filename");
        } else if (host::iequals(field, "Content-Type")) {
            content_type = std::string(value);
        }
    }
    if (!name) return false;
    // The presence of a filename, even an empty one, makes the part a file. Only files keep their
    // content type.
    if (filename)
        form.files.push_back(host::FormFile{*name, *filename, content_type, std::string(content)});
    else
        form.fields.emplace_back(*name, std::string(content));
    return true;
}

}  // namespace

std::optional<host::MultipartForm> read_form_data(std::string_view content_type, std::string_view body) {
    if (!host::iequals(trimmed(content_type.substr(0, content_type.find(';'))), "multipart/form-data"))
        return std::nullopt;
    auto boundary = parameter(content_type, "boundary");
    if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
    const std::string delimiter = "--" + *boundary;
    // The CRLF before a delimiter belongs to the delimiter, so content ends ahead of it. With
    // boundary x, the bytes "v\r\n--x" yield the content "v".
    const std::string separator = "\r\n" + delimiter;

    host::MultipartForm form;
    // What comes before the first delimiter is a preamble, ignored.
    std::size_t pos = body.find(delimiter);
    // The first delimiter must open the body or follow a CRLF; one found in the middle of a line
    // fails the whole read.
    if (pos == std::string_view::npos || (pos > 0 && (pos < 2 || body.substr(pos - 2, 2) != "\r\n"))) return std::nullopt;
    pos += delimiter.size();
    // At the top of each round pos stands just past a delimiter, where only "--" or a CRLF may
    // follow. A body of just "--x--" therefore returns an empty form, and whatever follows the
    // closing delimiter is ignored.
    for (;;) {
        if (body.substr(pos, 2) == "--") return form;  // the closing delimiter
        if (body.substr(pos, 2) != "\r\n") return std::nullopt;
        pos += 2;
        const std::size_t next = body.find(separator, pos);
        if (next == std::string_view::npos) return std::nullopt;
        if (!read_part(body.substr(pos, next - pos), form)) return std::nullopt;
        pos = next + separator.size();
    }
}

}  // namespace emulator::wire
