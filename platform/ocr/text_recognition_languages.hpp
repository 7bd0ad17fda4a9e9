// The languages Tesseract can recognise on this machine: its installed traineddata files, named by
// BCP 47 tags through a fixed table (chi_tra is zh-Hant, eng is en).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::ocr {

struct TesseractLanguage {
    std::string_view code;  // traineddata name without the extension ("chi_tra")
    std::string_view tag;  // BCP 47 ("zh-Hant")
};

// The table; vertical-text variants map to their language's tag. Orientation, equation and
// historical data (osd, equ, *_old, frk, ...) have no entry.
std::span<const TesseractLanguage> tesseractLanguages();
std::optional<std::string_view> tagForTesseractCode(std::string_view code);

class TextRecognitionLanguages {
public:
    // $TESSDATA_PREFIX when set (the tessdata folder itself, as Tesseract reads it), otherwise
    // Debian's Tesseract 5 folder.
    static std::filesystem::path defaultDataDirectory();

    explicit TextRecognitionLanguages(std::filesystem::path dataDirectory = defaultDataDirectory());

    // The codes of the installed traineddata files, sorted. Read anew on every call; a missing or
    // unreadable folder has none.
    std::vector<std::string> installedCodes() const;
    // The tags of the installed languages the table knows, each once, in ascending order.
    std::vector<std::string> languages() const;

    const std::filesystem::path& dataDirectory() const { return dataDirectory_; }

private:
    std::filesystem::path dataDirectory_;
};

}  // namespace velmora::platform::ocr
