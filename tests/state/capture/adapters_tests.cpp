#include "platform/defaults/user_defaults.hpp"
#include "state/capture/capture_adapters.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmora::state::testing {
namespace {

// A restart compares what the store selects now with what the stalled session ran: nothing before
// the document is ready, then the selected profile's identity for each stage.
TEST(CaptureAdaptersTest, StageSelectionNamesWhatTheReadyDocumentSelects)
{
    runtime::TestMainThread main;
    TempDir dir;
    defaults::UserDefaults defaults(dir.path() / "defaults.json");
    models::ModelProfileStore store(defaults, providers::ProviderDescriptorCatalog::builtIn(),
                                    [] { return core::LanguageDirection::defaultDirection(); });
    const ProfileStoreStageSelection lookup(store);
    EXPECT_FALSE(lookup.selectedIdentity(models::ModelStage::transcription));

    store.loadDocument();
    const std::pair<models::ModelStage, const models::ModelProfile*> cases[] = {
        {models::ModelStage::transcription, &models::ModelProfile::builtInSpeechAnalyzer()},
        {models::ModelStage::translation, &models::ModelProfile::builtInTranslationSession()},
    };
    for (const auto& [stage, profile] : cases) {
        const auto identity = lookup.selectedIdentity(stage);
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity->profileID, profile->id);
        EXPECT_EQ(identity->profileRevision, profile->revision);
        EXPECT_EQ(identity->providerID, profile->providerID);
        EXPECT_EQ(identity->executionLocation, profile->executionLocation);
        EXPECT_EQ(identity->modelID, profile->stageConfiguration(stage)->modelID);
        EXPECT_EQ(identity->capabilityFingerprint, profile->stageConfiguration(stage)->capabilityFingerprint);
    }
}

TEST(CaptureAdaptersTest, ProviderNamesComeFromTheRegisteredDescriptors)
{
    auto catalog =
        std::make_shared<const providers::ProviderDescriptorCatalog>(providers::ProviderDescriptorCatalog::builtIn());
    const auto names = providerDisplayNames(catalog);
    const auto descriptors = providerDescriptorLookup(catalog);
    const auto known = models::ModelProfile::builtInSpeechAnalyzer().providerID;
    EXPECT_EQ(names(known), "PocketSphinx 語音辨識");
    ASSERT_NE(descriptors(known), nullptr);
    EXPECT_EQ(descriptors(known)->displayName, "PocketSphinx 語音辨識");
    EXPECT_FALSE(names(providers::ProviderID{"example.unknown"}));
    EXPECT_EQ(descriptors(providers::ProviderID{"example.unknown"}), nullptr);
}

}  // namespace
}  // namespace velmora::state::testing
