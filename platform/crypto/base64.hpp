#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::crypto {

// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);
// Strict: the standard alphabet, padded to a multiple of four, no blanks; anything else is none.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace velmora::platform::crypto
