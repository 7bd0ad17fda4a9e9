#include "platform/translation/stream_format.hpp"

#include <cstdint>

namespace velmora::platform::translation {
namespace {

constexpr std::string_view reserved = "\\[]^$/@<>{}";
constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Length of the well-formed UTF-8 sequence at `at`, or 0 when it is malformed.
std::size_t sequenceLength(std::string_view text, std::size_t at)
{
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const auto lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto continuation = byte(at + i);
        const auto min = i == 1 ? low : std::uint8_t{0x80};
        const auto max = i == 1 ? high : std::uint8_t{0xBF};
        if (continuation < min || continuation > max)
            return 0;
    }
    return length;
}

// NUL bytes removed and malformed UTF-8 replaced.
std::string sanitized(std::string_view text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\0') {
            ++at;
            continue;
        }
        const auto length = sequenceLength(text, at);
        if (length == 0) {
            result += replacement;
            ++at;
        } else {
            result.append(text.substr(at, length));
            at += length;
        }
    }
    return result;
}

}  // namespace

std::string encodeStreamBlock(std::string_view text)
{
    const auto clean = sanitized(text);
    std::string block;
    block.reserve(clean.size() + clean.size() / 8 + 4);
    for (std::size_t at = 0; at < clean.size();) {
        const char c = clean[at];
        if (isWhitespace(c)) {
            auto end = at;
            bool plain = true;
            while (end < clean.size() && isWhitespace(clean[end])) {
                plain = plain && clean[end] == ' ';
                ++end;
            }
            const auto run = std::string_view(clean).substr(at, end - at);
            if (plain) {
                block += run;
            } else {
                block += '[';
                block += run;
                block += ']';
            }
            at = end;
            continue;
        }
        if (reserved.find(c) != std::string_view::npos)
            block += '\\';
        block += c;
        ++at;
    }
    // The deformatter closes every block with an empty superblank. Without it the last word has no
    // blank after it: its final punctuation is lost and the sentence is analysed differently.
    block += "[]";
    return block;
}

std::string decodeStreamBlock(std::string_view block)
{
    std::string text;
    text.reserve(block.size());
    int depth = 0;
    for (std::size_t at = 0; at < block.size(); ++at) {
        const char c = block[at];
        if (c == '\\' && at + 1 < block.size()) {
            text += block[++at];
        } else if (c == '[') {
            ++depth;
        } else if (c == ']' && depth > 0) {
            --depth;
        } else {
            text += c;
        }
    }
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return text.substr(first, last - first + 1);
}

bool isBlankAfterEncoding(std::string_view text)
{
    for (char c : text) {
        if (c != '\0' && !isWhitespace(c))
            return false;
    }
    return true;
}

}  // namespace velmora::platform::translation
