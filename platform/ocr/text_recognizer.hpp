// Text recognition over Tesseract, for the recognition helper process only: the helper's language
// choice among installed traineddata, an image's pixel size read from its header alone, and the
// recognised lines of one image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

// Whether an image is recognised at twice its size, from the heights in pixels of the text lines
// that layout analysis finds at its own size: yes when it finds none (text too small to be found)
// or when at least a quarter of them are at most 10 pixels tall (screen text of 11 pixels or less,
// which Tesseract misreads at 1×). A single short line, such as one without descenders, does not
// double the work for a whole page of larger text.
bool needsUpscale(std::span<const int> lineHeights);

// Where an image is cut in two bands that are recognised at the same time: the middle of the run
// of at least three blank rows (at most 2 ink pixels each, such as a vertical rule) that divides the
// ink most evenly, when the smaller side holds at least a fifth of it; otherwise nothing. Blank
// runs at the edges divide nothing. `inkPerRow` counts, per row, the pixels that differ from
// that row's background.
std::optional<int> bandCut(std::span<const int> inkPerRow);

struct RecognitionOptions {
    std::filesystem::path dataDirectory;
    // Images under two megapixels whose text is small (needsUpscale) are recognised at twice their
    // size; larger text is read as well at 1× in about half the time.
    bool upscaleSmallText = true;
    // With two processors available, the image is cut at a blank row (bandCut) and both bands are
    // recognised at once, each with its own engine and its own upscaling decision.
    bool parallelBands = true;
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

// The engines of one recognition. Loading an engine costs more than a small region's recognition,
// so they load on threads of their own from construction on, while the image is still on its way:
// one engine, or two when bands are allowed and two processors are available. Each engine reads
// one image only; the destructor waits for the loading to end.
class TextRecognizer {
public:
    TextRecognizer(std::vector<std::string> codes, RecognitionOptions options);
    ~TextRecognizer();
    TextRecognizer(const TextRecognizer&) = delete;
    TextRecognizer& operator=(const TextRecognizer&) = delete;

    // Decodes and recognises the image, once per recognizer. Nothing when it cannot be decoded,
    // an engine failed to load or Tesseract fails.
    std::optional<std::vector<RecognizedTextLine>> recognize(std::span<const std::uint8_t> encoded);

    struct Engine;  // Tesseract's, kept out of this header

private:
    RecognitionOptions options_;
    std::vector<std::unique_ptr<Engine>> engines_;
};

// Decodes and recognises the image with a recognizer of its own.
std::optional<std::vector<RecognizedTextLine>> recognizeText(std::span<const std::uint8_t> encoded,
                                                             const std::vector<std::string>& codes,
                                                             const RecognitionOptions& options);

}  // namespace velmora::platform::ocr
