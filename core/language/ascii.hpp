// ASCII character tests shared by the tag parsers of this folder.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::core::ascii {

inline bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAlphanumeric(char c) { return isLetter(c) || isDigit(c); }

inline bool allLetters(std::string_view s) { return std::all_of(s.begin(), s.end(), isLetter); }
inline bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }
inline bool allAlphanumeric(std::string_view s) { return std::all_of(s.begin(), s.end(), isAlphanumeric); }

inline std::string lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string hyphenated(std::string_view tag)
{
    std::string out(tag);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Splits at every "-"; empty pieces are kept unless asked otherwise.
inline std::vector<std::string_view> subtags(std::string_view tag, bool keepEmpty = true)
{
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (true) {
        const size_t end = tag.find('-', start);
        const std::string_view piece =
            tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keepEmpty || !piece.empty())
            pieces.push_back(piece);
        if (end == std::string_view::npos)
            return pieces;
        start = end + 1;
    }
}

}  // namespace velmora::core::ascii
