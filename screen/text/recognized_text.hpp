// Recognised screen text as it travels from recognition to the translated overlay: lines, blocks
// of lines, the keys under which a block's translation is cached and named, and how a block looks.
// Texts compare by canonical equivalence throughout.
#pragma once

#include "core/language/language_tag.hpp"
#include "platform/json/json.hpp"
#include "screen/region/geometry.hpp"

#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::screen {

struct RecognizedLine {
    std::string text;
    Rect boundingBox;  // points of the captured frame, origin top-left, y downwards
    float confidence = 0;

    friend bool operator==(const RecognizedLine& a, const RecognizedLine& b);
};

// A colour as a colour space and its components, alpha last: grey has two, RGB four.
struct Color {
    enum class Space { genericGray, deviceRGB };
    Space space = Space::deviceRGB;
    std::array<double, 4> components{};

    static Color gray(double white, double alpha) { return {Space::genericGray, {white, alpha, 0, 0}}; }
    static Color rgb(double red, double green, double blue, double alpha)
    {
        return {Space::deviceRGB, {red, green, blue, alpha}};
    }
    std::size_t componentCount() const { return space == Space::genericGray ? 2 : 4; }

    // The same space and exactly the same components.
    friend bool operator==(const Color&, const Color&) = default;
};

enum class RenderMode { fullRedraw, legibleBackplate };

struct TextAppearance {
    Color backgroundColor;
    Color textColor;
    double fontSize = 14.0;  // typical line height in points
    double backgroundComplexity = 0;  // mean per-channel variance around the block; infinity when unmeasured
    RenderMode renderMode = RenderMode::legibleBackplate;

    // White background, black text, 14 points, unmeasured background, drawn on a backplate.
    static const TextAppearance& fallback();

    // Colours with as many components match when each pair differs by less than 0.001; colours
    // of different spaces match only when equal.
    static bool colorsMatch(const Color& a, const Color& b);

    friend bool operator==(const TextAppearance& a, const TextAppearance& b);
};

struct RecognizedTextBlock {
    std::vector<RecognizedLine> lines;  // in reading order
    std::string text;  // the lines' texts joined by single spaces
    Rect frame;  // the union of the lines' boxes
    std::optional<core::LanguageTag> language;
    TextAppearance appearance = TextAppearance::fallback();

    friend bool operator==(const RecognizedTextBlock& a, const RecognizedTextBlock& b);
};

// The identity of a text to translate, wherever it stands on the screen.
struct ContentKey {
    std::string normalizedText;  // always normalize(block text)
    core::LanguageTag sourceLanguage;
    core::LanguageTag targetLanguage;

    // Every run of White_Space becomes one space; leading and trailing white space goes.
    static std::string normalize(std::string_view text);

    friend bool operator==(const ContentKey& a, const ContentKey& b);
};

// One translated block on the screen: its content and its origin on an 8-point grid.
struct BlockIdentity {
    ContentKey contentKey;
    Point anchor;

    // A block frame's origin snapped to the 8-point grid (halves away from zero).
    static Point snappedAnchor(Point origin);
    // Whether a snapped anchor's coordinates are finite and fit a signed 64-bit integer, as the
    // segment identifier needs.
    static bool isRepresentable(Point anchor);

    // The translation segment identifier of the block: two FNV-1a hashes of
    // "source|target|x,y|text", one over the bytes forwards and one backwards, big-endian.
    boost::uuids::uuid segmentID() const;
    std::string segmentKey() const;

    friend bool operator==(const BlockIdentity& a, const BlockIdentity& b);
};

enum class TextRecognitionErrorCode { timedOut, languageUnsupported, recognitionFailed };

class TextRecognitionError : public std::runtime_error {
public:
    explicit TextRecognitionError(TextRecognitionErrorCode code);
    TextRecognitionErrorCode code() const noexcept { return code_; }

private:
    TextRecognitionErrorCode code_;
};

}  // namespace velmora::screen

template <>
struct velmora::json::EnumStrings<velmora::screen::RenderMode> {
    using M = velmora::screen::RenderMode;
    static constexpr std::array values{
        std::pair{M::fullRedraw, std::string_view{"fullRedraw"}},
        std::pair{M::legibleBackplate, std::string_view{"legibleBackplate"}},
    };
};

template <>
struct velmora::json::EnumStrings<velmora::screen::TextRecognitionErrorCode> {
    using C = velmora::screen::TextRecognitionErrorCode;
    static constexpr std::array values{
        std::pair{C::timedOut, std::string_view{"timedOut"}},
        std::pair{C::languageUnsupported, std::string_view{"languageUnsupported"}},
        std::pair{C::recognitionFailed, std::string_view{"recognitionFailed"}},
    };
};

template <>
struct std::hash<velmora::screen::RecognizedLine> {
    std::size_t operator()(const velmora::screen::RecognizedLine& line) const noexcept;
};
template <>
struct std::hash<velmora::screen::TextAppearance> {
    std::size_t operator()(const velmora::screen::TextAppearance& appearance) const noexcept;
};
template <>
struct std::hash<velmora::screen::RecognizedTextBlock> {
    std::size_t operator()(const velmora::screen::RecognizedTextBlock& block) const noexcept;
};
template <>
struct std::hash<velmora::screen::ContentKey> {
    std::size_t operator()(const velmora::screen::ContentKey& key) const noexcept;
};
template <>
struct std::hash<velmora::screen::BlockIdentity> {
    std::size_t operator()(const velmora::screen::BlockIdentity& identity) const noexcept;
};
