#pragma once
// Plain text to and from Apertium's stream format, the way its text deformatter and reformatter
// treat it, for one NUL-delimited block of a null-flush pipeline.

#include <string>
#include <string_view>

namespace velmora::platform::translation {

// The block sent for one text, without its terminating NUL: NUL bytes dropped, malformed UTF-8
// replaced by U+FFFD, the stream's reserved characters escaped and whitespace other than single
// spaces kept inside superblanks so the pipeline passes it through untouched, and the empty
// superblank that ends every block.
std::string encodeStreamBlock(std::string_view text);

// The text of one answer block: superblanks opened and escapes removed. Blanks that Apertium
// leaves at the edges (a dropped pronoun leaves its space behind) are trimmed.
std::string decodeStreamBlock(std::string_view block);

// True when nothing but whitespace would be sent for the text.
bool isBlankAfterEncoding(std::string_view text);

}  // namespace velmora::platform::translation
