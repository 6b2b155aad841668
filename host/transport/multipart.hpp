// multipart/form-data bodies, as Discord takes file uploads (stickers, attachments).
#pragma once
#include "host/transport.hpp"

#include <string>

namespace host::transport {

struct EncodedForm {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
};

// The form's text parts in order, then its files. The boundary is random and found in no part.
// A name or file name is quoted as RFC 7578 asks: its backslashes escaped, its quotes, line
// breaks and other control bytes percent-encoded (%22, %0D, %0A, %09...), so no part can end its
// header early or forge another part.
EncodedForm encode_multipart(const MultipartForm& form);

}  // namespace host::transport
