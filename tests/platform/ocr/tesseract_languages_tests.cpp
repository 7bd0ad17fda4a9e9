#include "platform/ocr/text_recognizer.hpp"

#include <gtest/gtest.h>

namespace velmora::platform::ocr {
namespace {

using Codes = std::vector<std::string>;

struct MappingCase {
    Codes identifiers;
    Codes installed;
    std::optional<Codes> codes;
};

TEST(TesseractLanguages, IdentifiersMapByLanguageAndScriptToInstalledModels)
{
    const Codes usual = {"chi_tra", "eng"};
    const MappingCase cases[] = {
        {{"en"}, usual, Codes{"eng"}},
        {{"zh-TW"}, usual, Codes{"chi_tra", "eng"}},  // zh-Hant, and English beside it
        {{"zh"}, usual, std::nullopt},  // zh-Hans: chi_sim is not installed
        {{"zh-Hant"}, {"chi_tra_vert", "eng"}, Codes{"chi_tra_vert", "eng"}},
        {{"zh-Hant"}, {"chi_tra", "chi_tra_vert"}, Codes{"chi_tra"}},  // horizontal first; no English installed
        {{"en", "zh-TW"}, usual, Codes{"eng", "chi_tra"}},
        {{}, usual, Codes{"eng"}},
        {{"fr"}, usual, std::nullopt},
        {{"sr-Latn"}, {"srp", "srp_latn"}, Codes{"srp_latn"}},
        {{"sr"}, {"srp", "srp_latn"}, Codes{"srp"}},  // Cyrillic; no English installed
        {{"ja"}, {"jpn", "eng"}, Codes{"jpn", "eng"}},
        {{"tlh"}, usual, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& identifier : c.identifiers)
            name += identifier + " ";
        EXPECT_EQ(tesseractCodesFor(c.identifiers, c.installed), c.codes) << name;
    }
}

TEST(TesseractLanguages, ImageSizeComesFromTheHeaderAlone)
{
    // A PNG of 9000 × 9000 pixels without any image data: signature, IHDR and IEND.
    const std::uint8_t header[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,    0, 0,    13,
                                   'I',  'H', 'D', 'R', 0,    0,    0x23, 0x28, 0,    0, 0x23, 0x28,
                                   8,    2,   0,   0,   0,    0x00, 0x00, 0x00, 0x00, 0, 0,    0,
                                   0,    'I', 'E', 'N', 'D',  0xAE, 0x42, 0x60, 0x82};
    const auto size = readImageSize(header);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, 9000);
    EXPECT_EQ(size->height, 9000);
    const std::uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_FALSE(readImageSize(garbage).has_value());
    EXPECT_FALSE(readImageSize({}).has_value());
}

}  // namespace
}  // namespace velmora::platform::ocr
