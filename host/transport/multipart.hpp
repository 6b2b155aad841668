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
// A name or file name has its quotes and line breaks escaped (%22, %0D, %0A), so no part can
// end its header early or forge another part.
EncodedForm encode_multipart(const MultipartForm& form);

}  // namespace host::transport
