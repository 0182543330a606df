#pragma once
// Standard Base64 with "=" padding, the text form of binary data in stored tokens and in the
// encoded commands handed to PowerShell. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace tsly {

// `bytes` in standard Base64 ("+", "/"), padded with "=" to a multiple of four characters, on
// one line.
std::string base64_encode(std::string_view bytes);

// The bytes that `text` encodes, or nothing when it is not standard padded Base64 on one line
// (a length that is no multiple of four, a character outside the alphabet, "=" anywhere but in
// the last two places).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tsly
