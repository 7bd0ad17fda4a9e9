#include "platform/text/collation.hpp"
#include "platform/text/icu_utf8.hpp"
#include "platform/text/unicode_text.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

namespace velmora::platform::text {

namespace {

std::unique_ptr<icu::Collator> makeCollator(std::string_view localeID)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = localeID.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(localeID).c_str());
    // ICU reads the C and POSIX locales (a usual default here) as "en_US_POSIX", whose collation
    // is code point order with capitals first: not an order anyone expects of names.
    if (std::string_view(locale.getVariant()) == "POSIX")
        locale = icu::Locale::getRoot();
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !collator) {
        status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (!collator)
        return nullptr;
    // Secondary strength ignores case but keeps accents apart; numeric ordering reads digit runs
    // as numbers.
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return collator;
}

}  // namespace

std::weak_ordering localizedStandardCompare(std::string_view a, std::string_view b, std::string_view localeID)
{
    // Opening a collator is costly and one is not safe to share between threads: keep the last
    // one per thread.
    thread_local std::string cachedLocale;
    thread_local std::unique_ptr<icu::Collator> cached;
    if (!cached || cachedLocale != localeID) {
        cached = makeCollator(localeID);
        cachedLocale = std::string(localeID);
    }
    icu::Collator* collator = cached.get();
    if (collator == nullptr) {
        const int c = a.compare(b);
        return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
    }
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = collator->compare(detail::unicodeFromUTF8(a), detail::unicodeFromUTF8(b), status);
    if (result == UCOL_LESS)
        return std::weak_ordering::less;
    if (result == UCOL_GREATER)
        return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

namespace {

bool isASCII(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

}  // namespace

std::string nfcNormalized(std::string_view utf8)
{
    // ASCII is its own normal form; most identifiers never reach ICU.
    if (isASCII(utf8))
        return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr)
        return std::string(utf8);
    const icu::UnicodeString text = detail::unicodeFromUTF8(utf8);
    // Malformed bytes would turn into U+FFFD: keep such text as it is.
    if (text.indexOf(static_cast<UChar32>(0xFFFD)) >= 0) {
        std::string roundTrip;
        text.toUTF8String(roundTrip);
        if (roundTrip != utf8)
            return std::string(utf8);
    }
    if (normalizer->isNormalized(text, status) && U_SUCCESS(status))
        return std::string(utf8);
    status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = normalizer->normalize(text, status);
    if (U_FAILURE(status))
        return std::string(utf8);
    std::string result;
    normalized.toUTF8String(result);
    return result;
}

bool canonicallyEqual(std::string_view a, std::string_view b)
{
    if (a == b)
        return true;
    if (isASCII(a) && isASCII(b))
        return false;
    return nfcNormalized(a) == nfcNormalized(b);
}

std::strong_ordering canonicalTextOrder(std::string_view a, std::string_view b)
{
    // UTF-8 byte order is code point order.
    const int c = nfcNormalized(a).compare(nfcNormalized(b));
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace velmora::platform::text
