// Installed models as speech locales, and what the asset inventory answers for a locale.
#include "platform/speech/speech_assets.hpp"
#include "platform/speech/speech_error.hpp"
#include "platform/speech/speech_models.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/user_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace velmora::platform::speech {
namespace {

namespace fs = std::filesystem;

TEST(SpeechLocale, canonicalForms)
{
    const std::pair<const char*, const char*> cases[] = {
        {"en-us", "en_US"},   {"en_US", "en_US"}, {"EN-us", "en_US"}, {"de", "de"}, {"zh-hant-tw", "zh_Hant_TW"},
        {"es-419", "es_419"}, {"", ""},           {"english", ""},    {"en-", ""},  {"en-us-x", ""},
        {"../en-us", ""},     {"e1-us", ""},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(canonicalSpeechLocale(name), expected) << name;
    }
}

class ModelFolder : public ::testing::Test {
protected:
    static void touch(const fs::path& file)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }

    // A model laid out as Debian's pocketsphinx-en-us lays it out.
    void debianLayout(const std::string& folder)
    {
        const fs::path base = root_ / folder;
        for (const char* part : {"mdef", "means", "variances", "sendump"}) {
            touch(base / folder / part);
        }
        touch(base / (folder + ".lm.bin"));
        touch(base / (folder + "-phone.lm.bin"));
        touch(base / ("cmudict-" + folder + ".dict"));
    }

    TempDir dir_;
    const fs::path& root_ = dir_.path();
};

TEST_F(ModelFolder, completeModelsAreTheInstalledLocales)
{
    debianLayout("en-us");
    // Other names: the acoustic model, language model and dictionary are found by kind.
    for (const char* part : {"mdef", "means", "variances"}) {
        touch(root_ / "fr-fr" / "acoustic" / part);
    }
    touch(root_ / "fr-fr" / "fr-phone.lm.bin");  // phones only: no word model
    touch(root_ / "fr-fr" / "french.lm.dmp");
    touch(root_ / "fr-fr" / "fr.dict");
    // Incomplete or not a locale: left out.
    debianLayout("de-de");
    fs::remove(root_ / "de-de" / "cmudict-de-de.dict");
    debianLayout("model");
    touch(root_ / "README");

    SpeechModelCatalog catalog(root_);
    EXPECT_EQ(catalog.installedLocales(), (std::vector<std::string>{"en_US", "fr_FR"}));

    const auto english = catalog.model("en-US");
    ASSERT_TRUE(english);
    EXPECT_EQ(*english,
              (SpeechModel{"en_US", root_ / "en-us" / "en-us", root_ / "en-us" / "en-us.lm.bin",
                           root_ / "en-us" / "cmudict-en-us.dict"}));
    const auto french = catalog.model("fr_FR");
    ASSERT_TRUE(french);
    EXPECT_EQ(french->languageModel, root_ / "fr-fr" / "french.lm.dmp");
    EXPECT_EQ(french->acousticModel, root_ / "fr-fr" / "acoustic");

    EXPECT_FALSE(catalog.model("de_DE"));
    EXPECT_FALSE(catalog.model("en"));  // a region-less locale is another locale
    EXPECT_EQ(catalog.bestAvailableAudioFormat("en_US"), analyzerAudioFormat);
    EXPECT_FALSE(catalog.bestAvailableAudioFormat("de_DE"));
}

TEST_F(ModelFolder, missingRootMeansNoLocales)
{
    SpeechModelCatalog catalog(root_ / "absent");
    EXPECT_TRUE(catalog.installedLocales().empty());
    EXPECT_FALSE(catalog.model("en_US"));
}

// Installed: nothing to install. Known package: the request names it. Otherwise unsupported.
TEST_F(ModelFolder, assetInventoryByLocale)
{
    debianLayout("en-us");
    SpeechAssetInventory installed{SpeechModelCatalog(root_)};
    SpeechAssetInventory empty{SpeechModelCatalog(root_ / "absent")};

    EXPECT_EQ(installed.status("en_US"), AssetStatus::installed);
    EXPECT_EQ(installed.assetInstallationRequest("en_US"), std::nullopt);

    EXPECT_EQ(empty.status("en-US"), AssetStatus::supported);
    EXPECT_EQ(empty.assetInstallationRequest("en-US"), (AssetInstallationRequest{"en_US", "pocketsphinx-en-us"}));

    for (const char* locale : {"fr_FR", "en_GB", "en", "not a locale"}) {
        SCOPED_TRACE(locale);
        EXPECT_EQ(installed.status(locale), AssetStatus::unsupported);
        try {
            installed.assetInstallationRequest(locale);
            ADD_FAILURE() << "expected unsupportedLocale";
        } catch (const SpeechError& e) {
            EXPECT_EQ(e.code(), SpeechErrorCode::unsupportedLocale);
        }
    }
}

TEST(AssetStatus, rawStringsRoundTrip)
{
    for (auto status : {AssetStatus::unsupported, AssetStatus::supported, AssetStatus::installed}) {
        EXPECT_EQ(assetStatusFromString(toString(status)), status);
    }
    EXPECT_EQ(assetStatusFromString("downloading"), std::nullopt);
}

// The system's own model folder, where pocketsphinx-en-us installs its model.
TEST(SpeechModelCatalog, systemModelIsEnglishUS)
{
    SpeechModelCatalog catalog;
    const auto model = catalog.model("en_US");
    VELMORA_REQUIRE_SERVICE(model ? "" : "pocketsphinx-en-us is not installed");
    EXPECT_TRUE(fs::is_regular_file(model->acousticModel / "mdef"));
    EXPECT_EQ(model->languageModel.filename(), "en-us.lm.bin");
    EXPECT_EQ(SpeechAssetInventory{}.status("en_US"), AssetStatus::installed);
}

// What a window shows when a speech error reaches it unchanged; logs take toString(code).
TEST(SpeechError, userTextsAreTraditionalChinese)
{
    const std::pair<SpeechErrorCode, std::string_view> cases[] = {
        {SpeechErrorCode::unsupportedLocale, "此裝置不支援這個語言的語音識別"},
        {SpeechErrorCode::modelLoadFailed, "無法載入語音識別模型"},
        {SpeechErrorCode::decodeFailed, "語音識別發生錯誤"},
        {SpeechErrorCode::cancelled, "語音識別已取消"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(std::string_view(SpeechError(code).what()), text) << toString(code);
        EXPECT_EQ(test::strayAsciiWords(text), std::vector<std::string>{}) << toString(code);
    }
}

}  // namespace
}  // namespace velmora::platform::speech
