// Reading a multipart/form-data body back into its parts, as Discord's HTTP front does.
#pragma once
#include "host/transport.hpp"

#include <optional>
#include <string_view>

namespace emulator::wire {

// The parts of a multipart/form-data body whose Content-Type is `content_type`: a part with a
// file name is a file, any other a text field, in the order sent. Escaped quotes and line
// breaks in names (%22, %0D, %0A) read back as themselves. None when the content type names no
// boundary or the body is not well-formed (a part without a name, no closing delimiter).
std::optional<host::MultipartForm> read_form_data(std::string_view content_type, std::string_view body);

}  // namespace emulator::wire
