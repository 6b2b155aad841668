// multipart/form-data bodies as the HTTPS transport writes them: names quoted so that no name can
// end its part's header early, break its quoted-string, or forge another part.
#include "host/transport/multipart.hpp"

#include <gtest/gtest.h>

#include <string>

using host::transport::encode_multipart;

namespace {

// The Content-Disposition line of the form's only part.
std::string disposition(const host::MultipartForm& form) {
    const std::string body = encode_multipart(form).body;
    const std::size_t start = body.find("Content-Disposition: ");
    return body.substr(start, body.find("\r\n", start) - start);
}

TEST(Multipart, NamesAreQuotedAsQuotedStringsWithControlBytesPercentEncoded) {
    struct Case {
        std::string name;
        std::string quoted;
    };
    for (const Case& c : {
             Case{"payload_json", R"("payload_json")"},
             Case{"a\"b", R"("a%22b")"},
             Case{"line\r\nContent-Type: text/html", R"("line%0D%0AContent-Type: text/html")"},
             Case{R"(back\slash)", R"("back\\slash")"},
             Case{R"(ends with\)", R"("ends with\\")"},
             Case{std::string("tab\tnul") + '\0' + "del\x7f", R"("tab%09nul%00del%7F")"},
             Case{"naïve", "\"naïve\""},
         }) {
        SCOPED_TRACE(c.quoted);
        host::MultipartForm field;
        field.fields = {{c.name, "value"}};
        EXPECT_EQ(disposition(field), "Content-Disposition: form-data; name=" + c.quoted);
        host::MultipartForm file;
        file.files.push_back(host::FormFile{c.name, c.name, "image/png", "bytes"});
        EXPECT_EQ(disposition(file), "Content-Disposition: form-data; name=" + c.quoted + "; filename=" + c.quoted);
    }
}

}  // namespace
