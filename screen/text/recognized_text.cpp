#include "screen/text/recognized_text.hpp"

#include "platform/text/collation.hpp"
#include "platform/text/unicode_text.hpp"

#include <cmath>
#include <limits>

namespace velmora::screen {

namespace {

bool sameText(std::string_view a, std::string_view b) { return platform::text::canonicallyEqual(a, b); }

std::size_t textHash(std::string_view text) { return std::hash<std::string>{}(platform::text::nfcNormalized(text)); }

// Saturating, so that an anchor out of range still gives a defined key.
std::int64_t truncatedInteger(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (value < -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::uint64_t fnv1a(std::uint64_t hash, std::uint8_t byte) { return (hash ^ byte) * 0x100000001b3ULL; }

}  // namespace

bool operator==(const RecognizedLine& a, const RecognizedLine& b)
{
    return a.boundingBox == b.boundingBox && a.confidence == b.confidence && sameText(a.text, b.text);
}

const TextAppearance& TextAppearance::fallback()
{
    static const TextAppearance appearance{Color::gray(1.0, 1.0), Color::gray(0.0, 1.0), 14.0,
                                           std::numeric_limits<double>::infinity(), RenderMode::legibleBackplate};
    return appearance;
}

bool TextAppearance::colorsMatch(const Color& a, const Color& b)
{
    if (a.componentCount() != b.componentCount())
        return a == b;
    for (std::size_t i = 0; i < a.componentCount(); ++i) {
        if (!(std::abs(a.components[i] - b.components[i]) < 0.001))
            return false;
    }
    return true;
}

bool operator==(const TextAppearance& a, const TextAppearance& b)
{
    return a.fontSize == b.fontSize && a.renderMode == b.renderMode &&
        a.backgroundComplexity == b.backgroundComplexity &&
        TextAppearance::colorsMatch(a.backgroundColor, b.backgroundColor) &&
        TextAppearance::colorsMatch(a.textColor, b.textColor);
}

bool operator==(const RecognizedTextBlock& a, const RecognizedTextBlock& b)
{
    return a.lines == b.lines && sameText(a.text, b.text) && a.frame == b.frame && a.language == b.language &&
        a.appearance == b.appearance;
}

std::string ContentKey::normalize(std::string_view text)
{
    std::string normalized;
    for (const auto piece : platform::text::whitespaceSeparatedPieces(text)) {
        if (!normalized.empty())
            normalized += ' ';
        normalized += piece;
    }
    return normalized;
}

bool operator==(const ContentKey& a, const ContentKey& b)
{
    return a.sourceLanguage == b.sourceLanguage && a.targetLanguage == b.targetLanguage &&
        sameText(a.normalizedText, b.normalizedText);
}

Point BlockIdentity::snappedAnchor(Point origin)
{
    return {std::round(origin.x * 0.125) * 8, std::round(origin.y * 0.125) * 8};
}

bool BlockIdentity::isRepresentable(Point anchor)
{
    const auto fits = [](double value) {
        return std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0;
    };
    return fits(anchor.x) && fits(anchor.y);
}

std::string BlockIdentity::segmentKey() const
{
    std::string key = contentKey.sourceLanguage.rawValue;
    key += '|';
    key += contentKey.targetLanguage.rawValue;
    key += '|';
    key += std::to_string(truncatedInteger(anchor.x));
    key += ',';
    key += std::to_string(truncatedInteger(anchor.y));
    key += '|';
    key += contentKey.normalizedText;
    return key;
}

boost::uuids::uuid BlockIdentity::segmentID() const
{
    const std::string key = segmentKey();
    std::uint64_t forwards = 0xcbf29ce484222325ULL;
    for (const char c : key)
        forwards = fnv1a(forwards, static_cast<std::uint8_t>(c));
    std::uint64_t backwards = 0x9e3779b97f4a7c15ULL;
    for (auto it = key.rbegin(); it != key.rend(); ++it)
        backwards = fnv1a(backwards, static_cast<std::uint8_t>(*it));
    boost::uuids::uuid id{};
    for (int i = 0; i < 8; ++i) {
        id.data[i] = static_cast<std::uint8_t>(forwards >> (56 - 8 * i));
        id.data[8 + i] = static_cast<std::uint8_t>(backwards >> (56 - 8 * i));
    }
    return id;
}

bool operator==(const BlockIdentity& a, const BlockIdentity& b)
{
    return a.contentKey == b.contentKey && a.anchor.x == b.anchor.x && a.anchor.y == b.anchor.y;
}

TextRecognitionError::TextRecognitionError(TextRecognitionErrorCode code)
    : std::runtime_error("text recognition: " + std::string(json::enumToString(code))), code_(code)
{
}

}  // namespace velmora::screen

using velmora::screen::hashCombine;

std::size_t
std::hash<velmora::screen::RecognizedLine>::operator()(const velmora::screen::RecognizedLine& line) const noexcept
{
    std::size_t seed = velmora::screen::textHash(line.text);
    const auto box = line.boundingBox.standardized();
    for (double value : {box.x, box.y, box.width, box.height})
        hashCombine(seed, value);
    hashCombine(seed, static_cast<double>(line.confidence));
    return seed;
}

std::size_t
std::hash<velmora::screen::TextAppearance>::operator()(const velmora::screen::TextAppearance& appearance) const noexcept
{
    std::size_t seed = 0;
    hashCombine(seed, appearance.fontSize);
    hashCombine(seed, std::hash<std::string_view>{}(velmora::json::enumToString(appearance.renderMode)));
    hashCombine(seed, appearance.backgroundComplexity);
    return seed;
}

std::size_t std::hash<velmora::screen::RecognizedTextBlock>::operator()(
    const velmora::screen::RecognizedTextBlock& block) const noexcept
{
    std::size_t seed = 0;
    for (const auto& line : block.lines)
        hashCombine(seed, std::hash<velmora::screen::RecognizedLine>{}(line));
    hashCombine(seed, velmora::screen::textHash(block.text));
    const auto frame = block.frame.standardized();
    for (double value : {frame.x, frame.y, frame.width, frame.height})
        hashCombine(seed, value);
    hashCombine(seed, std::size_t{block.language.has_value()});
    if (block.language)
        hashCombine(seed, std::hash<velmora::core::LanguageTag>{}(*block.language));
    hashCombine(seed, std::hash<velmora::screen::TextAppearance>{}(block.appearance));
    return seed;
}

std::size_t std::hash<velmora::screen::ContentKey>::operator()(const velmora::screen::ContentKey& key) const noexcept
{
    std::size_t seed = velmora::screen::textHash(key.normalizedText);
    hashCombine(seed, std::hash<std::string>{}(key.sourceLanguage.rawValue));
    hashCombine(seed, std::hash<std::string>{}(key.targetLanguage.rawValue));
    return seed;
}

std::size_t
std::hash<velmora::screen::BlockIdentity>::operator()(const velmora::screen::BlockIdentity& identity) const noexcept
{
    std::size_t seed = std::hash<velmora::screen::ContentKey>{}(identity.contentKey);
    hashCombine(seed, identity.anchor.x);
    hashCombine(seed, identity.anchor.y);
    return seed;
}
