// Text that came from a service (a translation, a transcript, a model list, a capabilities
// document) printed on a terminal: its control characters are shown as escapes, so that none of
// them moves the cursor, rewrites a line or starts a new one that looks like the tool's own.
#pragma once

#include <string>
#include <string_view>

namespace velmora::dev {

// The text with every C0 control, DEL and C1 control written out: "\n", "\r" and "\t" for those
// three, "\x1b" for the other single-byte ones, "\u009b" for the C1 controls. A backslash stays as
// it is; everything else is unchanged.
std::string escapedControls(std::string_view text);

// escapedControls of at most the first `maxBytes` bytes (cut where a UTF-8 character starts), with
// "…" and the whole length after a cut: for a stored value that may be any size.
std::string escapedShortened(std::string_view text, std::size_t maxBytes);

}  // namespace velmora::dev
