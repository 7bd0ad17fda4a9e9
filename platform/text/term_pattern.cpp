#include "platform/text/term_pattern.hpp"
#include "platform/text/icu_utf8.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cctype>
#include <memory>
#include <string>
#include <unordered_map>

namespace velmora::platform::text {

namespace {

// Compiling a pattern with property classes costs far more than matching it; the probe analysis
// asks for the same few hundred patterns again and again. One cache per thread, so no compiled
// pattern is shared between threads; a pattern that does not compile is remembered as null.
const icu::RegexPattern* compiled(std::string_view pattern)
{
    constexpr std::size_t cacheLimit = 4096;
    thread_local std::unordered_map<std::string, std::unique_ptr<icu::RegexPattern>> cache;
    if (const auto found = cache.find(std::string(pattern)); found != cache.end())
        return found->second.get();
    if (cache.size() >= cacheLimit)
        cache.clear();
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::unique_ptr<icu::RegexPattern> made(
        icu::RegexPattern::compile(detail::unicodeFromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status))
        made.reset();
    return cache.emplace(std::string(pattern), std::move(made)).first->second.get();
}

std::unique_ptr<icu::RegexMatcher> matcher(std::string_view pattern, const icu::UnicodeString& text)
{
    const icu::RegexPattern* regex = compiled(pattern);
    if (!regex)
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> made(regex->matcher(text, status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
}

// UTF-16 index to UTF-8 byte offset, for every index of the text and its end.
std::vector<std::size_t> utf8Offsets(const icu::UnicodeString& text)
{
    std::vector<std::size_t> offsets(static_cast<std::size_t>(text.length()) + 1, 0);
    std::size_t bytes = 0;
    int32_t i = 0;
    while (i < text.length()) {
        const int32_t start = i;
        UChar32 c;
        U16_NEXT(text.getBuffer(), i, text.length(), c);
        const int32_t length = U_IS_SURROGATE(c) ? 3 : U8_LENGTH(c);
        for (int32_t j = start; j < i; ++j)
            offsets[static_cast<std::size_t>(j)] = bytes;
        bytes += static_cast<std::size_t>(length);
    }
    offsets.back() = bytes;
    return offsets;
}

}  // namespace

std::string boundedTermPattern(std::string_view term)
{
    std::string escaped;
    for (const char c : term) {
        const auto byte = static_cast<unsigned char>(c);
        // ASCII punctuation, symbols and spaces may be pattern syntax: a backslash makes each literal.
        // Letters and digits stay bare (escaped, some would become classes); non-ASCII is literal.
        if (byte < 0x80 && !std::isalnum(byte))
            escaped += '\\';
        escaped += c;
    }
    return "(?<![\\p{L}\\p{M}\\p{N}\\p{Cf}])" + escaped + "(?![\\p{L}\\p{M}\\p{N}\\p{Cf}])";
}

std::vector<TextRange> patternMatches(std::string_view pattern, std::string_view text)
{
    const icu::UnicodeString unicode = detail::unicodeFromUTF8(text);
    const auto found = matcher(pattern, unicode);
    std::vector<TextRange> ranges;
    if (!found)
        return ranges;
    std::vector<std::size_t> offsets;
    UErrorCode status = U_ZERO_ERROR;
    while (found->find(status) && U_SUCCESS(status)) {
        if (offsets.empty())
            offsets = utf8Offsets(unicode);
        const int32_t begin = found->start(status);
        const int32_t end = found->end(status);
        if (U_FAILURE(status))
            break;
        ranges.push_back({offsets[static_cast<std::size_t>(begin)], offsets[static_cast<std::size_t>(end)]});
    }
    return ranges;
}

std::string removingPatternMatches(std::string_view pattern, std::string_view text)
{
    const icu::UnicodeString unicode = detail::unicodeFromUTF8(text);
    const auto found = matcher(pattern, unicode);
    if (!found)
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString replaced = found->replaceAll(icu::UnicodeString(), status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string result;
    replaced.toUTF8String(result);
    return result;
}

}  // namespace velmora::platform::text
