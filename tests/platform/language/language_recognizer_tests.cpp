#include "platform/language/language_recognizer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::platform::language {
namespace {

struct Case {
    const char* text;
    std::optional<std::string> expected;
};

TEST(DominantLanguage, NamesTheLanguageOfATextOrNothingWhenItCannotBeTold)
{
    const Case cases[] = {
        {"The quick brown fox jumps over the lazy dog near the river bank.", "en"},
        {"El rápido zorro marrón salta sobre el perro perezoso junto al río.", "es"},
        {"  Der schnelle braune Fuchs springt über den faulen Hund am Flussufer.\n", "de"},
        {"這是一個關於螢幕翻譯的測試句子，我們希望它被正確地辨識出來。", "zh-Hant"},
        {"这是一个关于屏幕翻译的测试句子，我们希望它被正确地识别出来。", "zh-Hans"},
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
        {"12345 67890 !!! ???", std::nullopt},
        {"\xff\xfe not UTF-8 at all, though mostly English words here", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dominantLanguage(c.text), c.expected) << c.text;
}

TEST(DominantLanguage, DetectorCodesBecomeBCP47TagsAndPseudoCodesNothing)
{
    const Case cases[] = {
        {"en", "en"},         {"zh", "zh-Hans"},     {"zh-Hant", "zh-Hant"},    {"iw", "he"},
        {"un", std::nullopt}, {"xxx", std::nullopt}, {"xx-Qaai", std::nullopt}, {"", std::nullopt},
        {"!!", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tagForDetectorCode(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace velmora::platform::language
