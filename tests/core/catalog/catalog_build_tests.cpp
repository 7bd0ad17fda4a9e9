#include "core/catalog/catalog_build.hpp"

#include "catalog_test_support.hpp"
#include "core/language/language_keys.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

using namespace testing;
using Capabilities = std::set<LanguageSourceCapability>;
using State = LanguageAssetState;

class CatalogBuildTest : public ::testing::Test {
protected:
    BuiltCatalog build(std::vector<LanguageTag> customSources = {}, std::vector<models::LanguagePair> customPairs = {},
                       Locale systemLocale = Locale("en_US"))
    {
        return main.run(
            buildCatalog(provider, systemLocale, std::move(customSources), std::move(customPairs), main.executor()));
    }

    runtime::TestMainThread main;
    std::shared_ptr<FakeLanguageProvider> provider = std::make_shared<FakeLanguageProvider>();
};

TEST(RepresentativeTags, ScriptOnlyWhereTheCodeAloneWouldNotSay)
{
    auto groups = [](std::initializer_list<const char*> identifiers) {
        std::map<std::string, std::vector<LocaleLanguage>> grouped;
        for (const char* identifier : identifiers) {
            LocaleLanguage language(identifier);
            grouped[languageScriptKey(language)].push_back(language);
        }
        return grouped;
    };
    using Tags = std::map<std::string, std::string>;
    EXPECT_EQ(representativeTags(groups({"en_US", "en_GB"})), (Tags{{"en-Latn", "en"}}));
    EXPECT_EQ(representativeTags(groups({"zh_CN", "zh_TW"})), (Tags{{"zh-Hans", "zh-Hans"}, {"zh-Hant", "zh-Hant"}}));
    EXPECT_EQ(representativeTags(groups({"zh_TW"})), (Tags{{"zh-Hant", "zh-Hant"}}));
    EXPECT_EQ(representativeTags(groups({"zh_CN"})), (Tags{{"zh-Hans", "zh"}}));
    EXPECT_EQ(representativeTags(groups({"sr_Latn_RS", "sr_Cyrl_RS"})),
              (Tags{{"sr-Cyrl", "sr-Cyrl"}, {"sr-Latn", "sr-Latn"}}));
}

TEST_F(CatalogBuildTest, SpeechAndScreenLanguagesAreListedOnceWithTheirCapabilities)
{
    provider->supportedSpeech = {Locale("en_US"), Locale("en_GB"), Locale("fr_FR")};
    provider->installedSpeech = {Locale("en_US")};
    provider->recognition = {LocaleLanguage("eng"), LocaleLanguage("zh-Hant"), LocaleLanguage("fr")};

    const auto built = build();
    EXPECT_EQ(tagsOf(built.sourceEntries), (std::vector<std::string>{"en", "fr", "zh-Hant"}));
    const auto& english = built.sourceEntries[0];
    EXPECT_EQ(english.assetState, State::installed());
    EXPECT_EQ(
        english.sourceCapabilities,
        (Capabilities{LanguageSourceCapability::speechTranscription, LanguageSourceCapability::screenRecognition}));
    EXPECT_EQ(english.roles, std::set{LanguageRole::source});
    EXPECT_FALSE(english.viaCustomModelOnly);
    EXPECT_EQ(built.sourceEntries[1].assetState, State::downloadable());
    const auto& chinese = built.sourceEntries[2];
    EXPECT_EQ(chinese.assetState, State::unsupported());
    EXPECT_EQ(chinese.sourceCapabilities, Capabilities{LanguageSourceCapability::screenRecognition});
    EXPECT_EQ(chinese.displayName, "繁體中文");
}

TEST_F(CatalogBuildTest, InstalledStateFollowsTheLocaleChosenForTheSystemRegion)
{
    provider->supportedSpeech = {Locale("en_US"), Locale("en_GB")};
    provider->installedSpeech = {Locale("en_GB")};
    EXPECT_EQ(build({}, {}, Locale("en_GB")).sourceEntries.at(0).assetState, State::installed());
    EXPECT_EQ(build({}, {}, Locale("en_US")).sourceEntries.at(0).assetState, State::downloadable());
    // No preferred region: the tag's likely region (US) decides.
    EXPECT_EQ(build({}, {}, Locale("en")).sourceEntries.at(0).assetState, State::downloadable());
}

TEST_F(CatalogBuildTest, CustomSourcesAddOnlyUnknownLanguagesOnce)
{
    provider->supportedSpeech = {Locale("en_US")};
    const auto built = build({{"en-GB"}, {"zh-TW"}, {"ja"}}, {{{"zh-Hant"}, {"en"}}, {{"ja-JP"}, {"en"}}});
    // en-GB is the platform's English; of zh-TW and zh-Hant the first in sort order stays.
    EXPECT_EQ(tagsOf(built.sourceEntries), (std::vector<std::string>{"en", "ja", "zh-Hant"}));
    const auto& custom = built.sourceEntries[1];
    EXPECT_TRUE(custom.viaCustomModelOnly);
    EXPECT_FALSE(custom.assetState);
    EXPECT_TRUE(custom.sourceCapabilities.empty());
}

TEST_F(CatalogBuildTest, TargetsComeFromAvailablePairsAndCustomPairs)
{
    provider->supportedSpeech = {Locale("en_US"), Locale("es_ES")};
    provider->translation = {LocaleLanguage("en"), LocaleLanguage("es"), LocaleLanguage("fr"),
                             LocaleLanguage("zh-Hant")};
    provider->pairStates = {
        {{"en", "es"}, State::installed()},
        {{"en", "fr"}, State::downloadable()},
        {{"en", "zh-Hant"}, State::unsupported()},
        {{"es", "en"}, State::installed()},
    };

    const auto built =
        build({}, {{{"en-US"}, {"zh-TW"}}, {{"en"}, {"en-GB"}}, {{"en"}, {"es"}}, {{"en"}, {"zh-Hant"}}});
    const auto& english = built.targetsBySourceKey.at("en-Latn");
    // The platform's pairs first (unsupported ones left out), then custom targets of new languages:
    // never the source's own language, never one the platform offers already.
    EXPECT_EQ(tagsOf(english), (std::vector<std::string>{"es", "fr", "zh-TW"}));
    EXPECT_EQ(english[0].assetState, State::installed());
    EXPECT_EQ(english[1].assetState, State::downloadable());
    EXPECT_EQ(english[0].roles, std::set{LanguageRole::target});
    EXPECT_TRUE(english[2].viaCustomModelOnly);
    EXPECT_FALSE(english[2].assetState);
    EXPECT_EQ(tagsOf(built.targetsBySourceKey.at("es-Latn")), (std::vector<std::string>{"en"}));
    // One question per source and candidate of another language.
    EXPECT_EQ(provider->pairQuestions, 6);
}

TEST_F(CatalogBuildTest, NoPlatformLanguagesLeavesTheCustomOnes)
{
    const auto built = build({{"de"}}, {{{"x-private"}, {"en"}}});
    EXPECT_EQ(tagsOf(built.sourceEntries), (std::vector<std::string>{"de", "x-private"}));
    EXPECT_TRUE(built.targetsBySourceKey.at(languageIdentityKey("de")).empty());
    // A source without a platform language still gets its custom targets.
    EXPECT_EQ(tagsOf(built.targetsBySourceKey.at(languageIdentityKey("x-private"))), (std::vector<std::string>{"en"}));
    EXPECT_EQ(provider->pairQuestions, 0);
}

}  // namespace
}  // namespace velmora::core
