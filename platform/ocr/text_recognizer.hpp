// Text recognition over Tesseract, for the recognition helper process only: the helper's language
// choice among installed traineddata, an image's pixel size read from its header alone, and the
// recognised lines of one image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::platform::ocr {

struct ImageSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The pixel size an encoded image declares in its header, read without decoding it; nothing when
// the header cannot be read.
std::optional<ImageSize> readImageSize(std::span<const std::uint8_t> encoded);

// The traineddata codes for recognition languages given as identifiers ("en", "zh-TW", "zh"):
// each matched by language and script after adding likely subtags, a horizontal model before a
// vertical one, the first installed taken. A language not in Latin script brings English along
// when it is installed. No identifiers: English. Nothing when a language has no installed model.
std::optional<std::vector<std::string>> tesseractCodesFor(const std::vector<std::string>& identifiers,
                                                          const std::vector<std::string>& installedCodes);

struct RecognitionOptions {
    std::filesystem::path dataDirectory;
    // Images under two megapixels are recognised at twice their size: 1× screen text is below what
    // the line segmentation handles well.
    bool upscaleSmallImages = true;
    // A word gap wider than this many line heights splits a line in two (columns Tesseract joined).
    double splitGapRatio = 2.0;
};

// One recognised line in pixels of the original image (origin top-left), in Tesseract's order.
struct RecognizedTextLine {
    std::string text;
    float confidence = 0;  // 0 to 1
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

// Decodes and recognises the image. Nothing when it cannot be decoded or Tesseract fails.
std::optional<std::vector<RecognizedTextLine>> recognizeText(std::span<const std::uint8_t> encoded,
                                                             const std::vector<std::string>& codes,
                                                             const RecognitionOptions& options);

}  // namespace velmora::platform::ocr
