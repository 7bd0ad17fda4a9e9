#include "platform/ocr/text_recognition_languages.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace velmora::platform::ocr {
namespace {

// The set-up script installs Tesseract's English and Traditional Chinese data.
TEST(TextRecognitionLanguagesOnThisMachine, FindsEnglishAndTraditionalChinese)
{
    TextRecognitionLanguages languages;
    const auto tags = languages.languages();
    VELMORA_REQUIRE_SERVICE(tags.empty() ? "no Tesseract data installed" : "");
    EXPECT_NE(std::find(tags.begin(), tags.end(), "en"), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), "zh-Hant"), tags.end());
}

}  // namespace
}  // namespace velmora::platform::ocr
