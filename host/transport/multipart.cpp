#include "host/transport/multipart.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace host::transport {

namespace {

std::string random_boundary() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a multipart boundary");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "dovaraze-";
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// A quoted header parameter (RFC 7578, 6266): a backslash is escaped as a quoted-string
// requires, and the bytes a quoted-string cannot hold as they are (the quote, CR, LF, the other
// control bytes) are percent-encoded, the quote and the line breaks as browsers encode them.
std::string quoted(const std::string& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"' || byte < 0x20 || byte == 0x7f) {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Header values other than the quoted ones (a file's content type): no line breaks or controls.
std::string header_value(const std::string& text) {
    std::string out;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
    return out;
}

bool boundary_fits(const MultipartForm& form, const std::string& boundary) {
    for (const auto& [name, value] : form.fields)
        if (value.find(boundary) != std::string::npos || name.find(boundary) != std::string::npos) return false;
    for (const auto& file : form.files)
        if (file.bytes.find(boundary) != std::string::npos || file.filename.find(boundary) != std::string::npos)
            return false;
    return true;
}

}  // namespace

EncodedForm encode_multipart(const MultipartForm& form) {
    std::string boundary = random_boundary();
    // 128 random bits inside the data is beyond chance; looked for all the same.
    while (!boundary_fits(form, boundary)) boundary = random_boundary();

    EncodedForm out;
    out.content_type = "multipart/form-data; boundary=" + boundary;
    std::size_t size = 0;
    for (const auto& [name, value] : form.fields) size += name.size() + value.size() + 128;
    for (const auto& file : form.files) size += file.name.size() + file.filename.size() + file.bytes.size() + 192;
    out.body.reserve(size + boundary.size() * (form.fields.size() + form.files.size() + 1));

    for (const auto& [name, value] : form.fields) {
        out.body += "--" + boundary + "\r\n";
        out.body += "Content-Disposition: form-data; name=" + quoted(name) + "\r\n";
        if (name == "payload_json") out.body += "Content-Type: application/json\r\n";
        out.body += "\r\n";
        out.body += value;
        out.body += "\r\n";
    }
    for (const auto& file : form.files) {
        out.body += "--" + boundary + "\r\n";
        out.body += "Content-Disposition: form-data; name=" + quoted(file.name) + "; filename=" + quoted(file.filename) +
                    "\r\n";
        std::string type = header_value(file.content_type);
        out.body += "Content-Type: " + (type.empty() ? std::string("application/octet-stream") : type) + "\r\n";
        out.body += "\r\n";
        out.body += file.bytes;
        out.body += "\r\n";
    }
    out.body += "--" + boundary + "--\r\n";
    return out;
}

}  // namespace host::transport
