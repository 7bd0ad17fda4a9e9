#include "platform/text/unicode_text.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace velmora::platform::text {

std::string lowercased(std::string_view utf8)
{
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(icu::Locale::getRoot());
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::string_view trimmedWhitespace(std::string_view utf8)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = previous;
    }
    return utf8.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string keptAlphanumerics(std::string_view utf8, std::size_t maxScalars, std::string_view alsoKept)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    std::string kept;
    int32_t offset = 0;
    for (std::size_t count = 0; offset < length && count < maxScalars; ++count) {
        const int32_t start = offset;
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0)
            continue;
        const bool alphanumeric = (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
        const bool listed = c < 0x80 && alsoKept.find(static_cast<char>(c)) != std::string_view::npos;
        if (alphanumeric || listed)
            kept.append(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(offset - start)));
    }
    return kept;
}

bool hasControlOrFormatCharacter(std::string_view utf8)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t offset = 0;
    while (offset < length) {
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        if (c < 0)
            return true;
        const auto type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR)
            return true;
    }
    return false;
}

bool isValidUTF8(std::string_view bytes)
{
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    if (bytes.size() != static_cast<size_t>(length))
        return false;
    int32_t at = 0;
    while (at < length) {
        UChar32 c;
        U8_NEXT(data, at, length, c);
        if (c < 0)
            return false;
    }
    return true;
}

std::vector<std::string_view> whitespaceSeparatedPieces(std::string_view utf8)
{
    std::vector<std::string_view> pieces;
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t pieceStart = 0;
    int32_t at = 0;
    while (at < length) {
        const int32_t start = at;
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (start > pieceStart)
                pieces.push_back(utf8.substr(static_cast<size_t>(pieceStart), static_cast<size_t>(start - pieceStart)));
            pieceStart = at;
        }
    }
    if (length > pieceStart)
        pieces.push_back(utf8.substr(static_cast<size_t>(pieceStart)));
    return pieces;
}

std::vector<Grapheme> graphemes(std::string_view utf8)
{
    std::vector<Grapheme> result;
    if (utf8.empty())
        return result;
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status))
        breaks->setText(text, status);
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    if (U_FAILURE(status)) {
        // Without break data every code point stands alone.
        int32_t at = 0;
        while (at < length) {
            const int32_t start = at;
            UChar32 c;
            U8_NEXT(bytes, at, length, c);
            result.push_back({utf8.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)),
                              static_cast<char32_t>(c < 0 ? 0xFFFD : c)});
        }
    } else {
        // Over UTF-8 text the iterator's boundaries are byte offsets.
        int32_t start = breaks->first();
        for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
            int32_t at = start;
            UChar32 c;
            U8_NEXT(bytes, at, length, c);
            result.push_back({utf8.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)),
                              static_cast<char32_t>(c < 0 ? 0xFFFD : c)});
        }
    }
    utext_close(text);
    return result;
}

bool isLetter(char32_t c)
{
    return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool isNumber(char32_t c)
{
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isWhitespace(char32_t c)
{
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

} // namespace velmora::platform::text
