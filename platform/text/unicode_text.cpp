#include "platform/text/unicode_text.hpp"
#include "platform/text/icu_utf8.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>

namespace velmora::platform::text {

namespace {

std::string lowercasedIn(std::string_view utf8, const icu::Locale& locale)
{
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.toLower(locale);
    std::string result;
    text.toUTF8String(result);
    return result;
}

}  // namespace

std::string lowercased(std::string_view utf8) { return lowercasedIn(utf8, icu::Locale::getRoot()); }

std::string lowercased(std::string_view utf8, std::string_view localeID)
{
    return lowercasedIn(utf8, icu::Locale(std::string(localeID).c_str()));
}

bool isAlphanumericScalar(char32_t c)
{
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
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

bool isLetter(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }

bool isNumber(char32_t c) { return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

bool isWhitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isDefaultIgnorable(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

namespace {

std::string toUTF8(const icu::UnicodeString& text)
{
    std::string result;
    text.toUTF8String(result);
    return result;
}

// Break iterators are costly to make and not shareable between threads: one per thread.
icu::BreakIterator* characterBreaks()
{
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return iterator.get();
}

}  // namespace

std::vector<std::string_view> graphemeClusters(std::string_view utf8)
{
    std::vector<std::string_view> clusters;
    if (utf8.empty())
        return clusters;
    icu::BreakIterator* breaks = characterBreaks();
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (breaks == nullptr || U_FAILURE(status)) {
        utext_close(text);
        // Without ICU's data every code point stands alone.
        const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
        const auto length = static_cast<int32_t>(utf8.size());
        for (int32_t at = 0; at < length;) {
            int32_t next = at;
            UChar32 c;
            U8_NEXT(bytes, next, length, c);
            clusters.push_back(utf8.substr(static_cast<size_t>(at), static_cast<size_t>(next - at)));
            at = next;
        }
        return clusters;
    }
    breaks->setText(text, status);
    // Boundaries of a UTF-8 UText are byte offsets into `utf8`.
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next())
        clusters.push_back(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
    // Do not leave the thread's iterator pointing at this text.
    UText* empty = utext_openUTF8(text, "", 0, &status);
    breaks->setText(empty, status);
    utext_close(empty);
    return clusters;
}

std::size_t graphemeCount(std::string_view utf8) { return graphemeClusters(utf8).size(); }

std::size_t wordCount(std::string_view utf8) { return whitespaceSeparatedPieces(utf8).size(); }

std::u32string decodeScalars(std::string_view utf8)
{
    std::u32string scalars;
    scalars.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    for (int32_t at = 0; at < length;) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        scalars.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return scalars;
}

std::string encodeScalars(std::u32string_view scalars)
{
    std::string utf8;
    utf8.reserve(scalars.size());
    for (char32_t scalar : scalars) {
        uint8_t buffer[U8_MAX_LENGTH];
        int32_t length = 0;
        UBool error = false;
        U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(scalar), error);
        if (!error)
            utf8.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    }
    return utf8;
}

std::string foldedForMatching(std::string_view utf8)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* compatibilityFold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    const icu::Normalizer2* decompose = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* compose = icu::Normalizer2::getNFCInstance(status);
    icu::UnicodeString text = detail::unicodeFromUTF8(trimmedWhitespace(utf8));
    if (U_FAILURE(status))
        return toUTF8(text.toLower(icu::Locale::getRoot()));
    icu::UnicodeString folded = compatibilityFold->normalize(text, status);
    icu::UnicodeString decomposed = decompose->normalize(folded, status);
    icu::UnicodeString bare;
    for (int32_t at = 0; at < decomposed.length();) {
        const UChar32 c = decomposed.char32At(at);
        if (u_charType(c) != U_NON_SPACING_MARK)
            bare.append(c);
        at += U16_LENGTH(c);
    }
    icu::UnicodeString result = compose->normalize(bare, status);
    if (U_FAILURE(status))
        return toUTF8(text.toLower(icu::Locale::getRoot()));
    return toUTF8(result.toLower(icu::Locale::getRoot()));
}

std::string hansToHant(std::string_view utf8)
{
    // A transliterator is made once per thread: making one parses its rules.
    thread_local std::unique_ptr<icu::Transliterator> transform = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> made(
            icu::Transliterator::createInstance("Hans-Hant", UTRANS_FORWARD, status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    if (!transform)
        return std::string(utf8);
    icu::UnicodeString text = detail::unicodeFromUTF8(utf8);
    transform->transliterate(text);
    return toUTF8(text);
}

std::optional<std::string> hantToHans(std::string_view utf8)
{
    // One per thread, like hansToHant: a transliterator is not shared between threads.
    thread_local std::unique_ptr<icu::Transliterator> transform = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> made(
            icu::Transliterator::createInstance("Hant-Hans", UTRANS_FORWARD, status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    if (!transform)
        return std::nullopt;
    icu::UnicodeString text = detail::unicodeFromUTF8(utf8);
    transform->transliterate(text);
    return toUTF8(text);
}

std::vector<Grapheme> graphemes(std::string_view utf8)
{
    std::vector<Grapheme> result;
    for (const std::string_view cluster : graphemeClusters(utf8)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(cluster.data());
        int32_t at = 0;
        UChar32 c;
        U8_NEXT(bytes, at, static_cast<int32_t>(cluster.size()), c);
        result.push_back({cluster, static_cast<char32_t>(c < 0 ? 0xFFFD : c)});
    }
    return result;
}

}  // namespace velmora::platform::text
