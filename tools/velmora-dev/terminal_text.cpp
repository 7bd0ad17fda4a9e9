#include "tools/velmora-dev/terminal_text.hpp"

#include <fmt/format.h>

namespace velmora::dev {

std::string escapedControls(std::string_view text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte == '\n')
            escaped += "\\n";
        else if (byte == '\r')
            escaped += "\\r";
        else if (byte == '\t')
            escaped += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
            escaped += fmt::format("\\x{:02x}", byte);
        else if (byte == 0xc2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[at + 1]) <= 0x9f)
            escaped += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++at]));
        else
            escaped += text[at];
    }
    return escaped;
}

std::string escapedShortened(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return escapedControls(text);
    std::size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
        --cut;
    return fmt::format("{}… ({} bytes)", escapedControls(text.substr(0, cut)), text.size());
}

}  // namespace velmora::dev
