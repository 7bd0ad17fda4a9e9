#include "core/assets/system_language_capability_provider.hpp"
#include "core/catalog/language_catalog.hpp"

#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::core {
namespace {

const SupportedLanguageEntry* find(const std::vector<SupportedLanguageEntry>& entries, std::string_view tag)
{
    for (const auto& entry : entries) {
        if (entry.tag.rawValue == tag)
            return &entry;
    }
    return nullptr;
}

// The set-up script installs pocketsphinx-en-us, apertium-eng-spa and Tesseract's eng and chi_tra.
TEST(SystemLanguageCatalog, OffersWhatThisMachineHasInstalled)
{
    runtime::TestMainThread main;
    runtime::WorkerPool pool(2);
    auto provider =
        std::make_shared<SystemLanguageCapabilityProvider>(SystemLanguageCapabilityProvider::systemSources(nullptr));
    auto catalog = LanguageCatalog::make(pool.executor(), provider, platform::text::Locale("en_US"), 30.0,
                                         std::make_shared<runtime::SystemClock>());
    const auto snapshot = main.run(catalog->snapshot({}, {}));
    ASSERT_FALSE(snapshot.isStale);
    VELMORA_REQUIRE_SERVICE(snapshot.sourceEntries.empty() ? "no on-device language data installed" : "");

    const auto* english = find(snapshot.sourceEntries, "en");
    ASSERT_NE(english, nullptr);
    EXPECT_EQ(english->assetState, LanguageAssetState::installed());
    EXPECT_EQ(english->sourceCapabilities,
              (std::set{LanguageSourceCapability::speechTranscription, LanguageSourceCapability::screenRecognition}));

    const auto* spanish = find(snapshot.targetsBySourceKey.at("en-Latn"), "es");
    ASSERT_NE(spanish, nullptr);
    EXPECT_EQ(spanish->assetState, LanguageAssetState::installed());

    const auto* chinese = find(snapshot.sourceEntries, "zh-Hant");
    ASSERT_NE(chinese, nullptr);
    EXPECT_EQ(chinese->assetState, LanguageAssetState::unsupported());
    EXPECT_EQ(chinese->sourceCapabilities, std::set{LanguageSourceCapability::screenRecognition});
    EXPECT_EQ(snapshot.screenTranslationSupport({"en"}, {"es"}, true), ScreenLanguageSupport::supported);
}

}  // namespace
}  // namespace velmora::core
