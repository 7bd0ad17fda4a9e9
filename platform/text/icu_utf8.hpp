// UTF-8 into ICU's strings, for the text layer's own files (not part of its interface).
#pragma once

#include <unicode/unistr.h>

#include <cstdint>
#include <string_view>

namespace velmora::platform::text::detail {

inline icu::UnicodeString unicodeFromUTF8(std::string_view utf8)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

}  // namespace velmora::platform::text::detail
