#include "core/catalog/catalog_values.hpp"

#include <gtest/gtest.h>

namespace velmora::core {
namespace {

using State = LanguageAssetState;
using Support = ScreenLanguageSupport;

SupportedLanguageEntry target(const char* tag, std::optional<State> state)
{
    return {{tag}, tag, {LanguageRole::target}, state, !state, {}};
}

TEST(ScreenTranslationSupport, DependsOnRecognitionPairAndAssets)
{
    LanguageCatalogSnapshot snapshot;
    snapshot.generation = 1;
    snapshot.sourceEntries = {
        {{"en"},
         "英文",
         {LanguageRole::source},
         State::installed(),
         false,
         {LanguageSourceCapability::speechTranscription, LanguageSourceCapability::screenRecognition}},
        {{"fr"},
         "法文",
         {LanguageRole::source},
         State::installed(),
         false,
         {LanguageSourceCapability::speechTranscription}},
    };
    snapshot.targetsBySourceKey = {
        {"en-Latn",
         {target("es", State::installed()), target("de", State::downloadable()), target("it", State::downloading(0.5)),
          target("pt", State::failed()), target("ru", State::unsupported()), target("ja", std::nullopt)}},
        {"fr-Latn", {target("en", State::installed())}},
    };

    struct Case {
        const char* source;
        const char* target;
        Support onDevice;  // translation needs the framework's assets
        Support custom;  // translation runs on a custom model
    };
    const Case cases[] = {
        {"en-US", "es", Support::supported, Support::supported},
        {"en", "de", Support::pairAssetsNotReady, Support::supported},
        {"en", "it", Support::pairAssetsNotReady, Support::supported},
        {"en", "pt", Support::pairAssetsNotReady, Support::supported},
        // No on-device pair: a custom model that translates is not held back by it.
        {"en", "ru", Support::pairUnavailable, Support::supported},
        {"en", "ja-JP", Support::pairUnavailable, Support::supported},
        // Not offered here: a model for any language lists no targets, and its resolver decides.
        {"en", "ko", Support::pairUnavailable, Support::supported},
        {"fr", "en", Support::sourceNotRecognizable, Support::sourceNotRecognizable},
        {"ko", "en", Support::sourceNotRecognizable, Support::sourceNotRecognizable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snapshot.screenTranslationSupport({c.source}, {c.target}, true), c.onDevice)
            << c.source << " " << c.target;
        EXPECT_EQ(snapshot.screenTranslationSupport({c.source}, {c.target}, false), c.custom)
            << c.source << " " << c.target;
    }

    // A recognisable source without a target list.
    snapshot.targetsBySourceKey.erase("en-Latn");
    EXPECT_EQ(snapshot.screenTranslationSupport({"en"}, {"es"}, true), Support::pairUnavailable);
    EXPECT_EQ(snapshot.screenTranslationSupport({"en"}, {"es"}, false), Support::supported);
}

TEST(LanguageAssetState, ProgressCountsOnlyWhileDownloading)
{
    EXPECT_EQ(State::downloading(0.5), State::downloading(0.5));
    EXPECT_NE(State::downloading(0.5), State::downloading(0.25));
    EXPECT_NE(State::downloading(0.0), State::installed());
    EXPECT_EQ((State{State::Kind::failed, 0.3}), State::failed());
    const std::hash<State> hash;
    EXPECT_EQ(hash(State::downloading(-0.0)), hash(State::downloading(0.0)));
    EXPECT_EQ(hash(State{State::Kind::failed, 0.3}), hash(State::failed()));
}

}  // namespace
}  // namespace velmora::core
