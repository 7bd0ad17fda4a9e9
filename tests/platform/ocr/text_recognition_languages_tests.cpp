#include "platform/ocr/text_recognition_languages.hpp"

#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace velmora::platform::ocr {
namespace {

void touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

TEST(TextRecognitionLanguages, InstalledTraineddataByTag)
{
    TempDir dir;
    for (const char* name : {"eng.traineddata", "chi_tra.traineddata", "chi_tra_vert.traineddata", "osd.traineddata",
                             "xyz.traineddata", "pdf.ttf", "deu.traineddata.part", ".traineddata"})
        touch(dir.path() / name);
    std::filesystem::create_directory(dir.path() / "fra.traineddata");  // not a file
    std::filesystem::create_directory(dir.path() / "configs");

    TextRecognitionLanguages languages(dir.path());
    EXPECT_EQ(languages.installedCodes(), (std::vector<std::string>{"chi_tra", "chi_tra_vert", "eng", "osd", "xyz"}));
    EXPECT_EQ(languages.languages(), (std::vector<std::string>{"en", "zh-Hant"}));

    // Read anew: a language installed later is seen.
    touch(dir.path() / "jpn.traineddata");
    EXPECT_EQ(languages.languages(), (std::vector<std::string>{"en", "ja", "zh-Hant"}));
}

TEST(TextRecognitionLanguages, AMissingFolderHasNoLanguages)
{
    TempDir dir;
    EXPECT_TRUE(TextRecognitionLanguages(dir.path() / "absent").languages().empty());
}

TEST(TextRecognitionLanguages, TheFolderComesFromTessdataPrefix)
{
    {
        ScopedEnv prefix("TESSDATA_PREFIX", "/opt/tessdata");
        EXPECT_EQ(TextRecognitionLanguages::defaultDataDirectory(), "/opt/tessdata");
    }
    ScopedEnv prefix("TESSDATA_PREFIX", nullptr);
    EXPECT_EQ(TextRecognitionLanguages::defaultDataDirectory(), "/usr/share/tesseract-ocr/5/tessdata");
}

TEST(TesseractLanguages, CodesAreUniqueAndTagsWellFormed)
{
    std::set<std::string_view> codes;
    for (const auto& language : tesseractLanguages()) {
        EXPECT_TRUE(codes.insert(language.code).second) << language.code;
        EXPECT_FALSE(language.tag.empty()) << language.code;
        EXPECT_EQ(language.tag.find('_'), std::string_view::npos) << language.code;
    }
    EXPECT_EQ(tagForTesseractCode("chi_sim"), "zh-Hans");
    EXPECT_FALSE(tagForTesseractCode("osd"));
}

}  // namespace
}  // namespace velmora::platform::ocr
