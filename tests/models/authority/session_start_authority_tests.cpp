#include "models/authority/session_direction_authority.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::models {
namespace {

providers::SessionStageAssignment cloudTranslation()
{
    providers::SessionStageAssignment assignment;
    assignment.assignmentID = platform::randomUuid();
    assignment.stage = ModelStage::translation;
    assignment.profileID = ModelProfileID{"cloud"};
    assignment.profileRevision = 3;
    assignment.providerID = providers::ProviderID{"openai-compatible.v1"};
    assignment.modelID = "mt-model";
    assignment.executionLocation = ExecutionLocation::cloudService;
    assignment.capabilityFingerprint = "fp-mt";
    return assignment;
}

TEST(SessionStartStageIdentity, MatchesExactlyTheSixRecordedFields)
{
    const auto assignment = cloudTranslation();
    const auto identity = SessionStartStageIdentity::of(assignment);
    EXPECT_TRUE(identity.matches(assignment));

    auto leased = assignment;
    leased.assignmentID = platform::randomUuid();
    leased.credentialLeaseID = platform::randomUuid();
    EXPECT_TRUE(identity.matches(leased)) << "a new resolution of the same model";

    const std::pair<const char*, std::function<void(providers::SessionStageAssignment&)>> changes[] = {
        {"profile", [](auto& a) { a.profileID = ModelProfileID{"other"}; }},
        {"revision", [](auto& a) { a.profileRevision = 4; }},
        {"provider", [](auto& a) { a.providerID = providers::ProviderID{"velmora.external-compatible.v1"}; }},
        {"model", [](auto& a) { a.modelID = "mt-model-2"; }},
        {"location", [](auto& a) { a.executionLocation = ExecutionLocation::localService; }},
        {"capability fingerprint", [](auto& a) { a.capabilityFingerprint = "fp-mt-2"; }},
    };
    for (const auto& [name, change] : changes) {
        auto changed = assignment;
        change(changed);
        EXPECT_FALSE(identity.matches(changed)) << name;
    }
}

TEST(SessionStartModelAuthority, RevokingTheFenceRevokesEveryCopy)
{
    SessionStartModelAuthority granted;
    const auto copy = granted;
    EXPECT_TRUE(copy.isCurrent());
    granted.fence->revoke();
    EXPECT_FALSE(copy.isCurrent());

    SessionStartModelAuthority withoutFence;
    withoutFence.fence = nullptr;
    EXPECT_FALSE(withoutFence.isCurrent()) << "an authority without a fence authorises nothing";
}

TEST(SessionDirectionAuthority, TheIntentDirectionWinsOverTheSavedOne)
{
    runtime::TestMainThread main;
    TempDir dir;
    auto defaults = std::make_shared<defaults::UserDefaults>(dir.path() / "defaults.json");
    core::Preferences preferences(defaults);
    SessionDirectionAuthority authority(preferences);
    EXPECT_EQ(authority.sessionDirection(), core::LanguageDirection::defaultDirection()) << "nothing saved";

    ASSERT_TRUE(preferences.saveLanguageDirection({{"ja"}, {"zh-Hant"}}));
    EXPECT_EQ(authority.sessionDirection(), (core::LanguageDirection{{"ja"}, {"zh-Hant"}})) << "read anew each time";

    authority.setStartIntentDirection(core::LanguageDirection{{"fr"}, {"en"}});
    EXPECT_EQ(authority.sessionDirection(), (core::LanguageDirection{{"fr"}, {"en"}}));
    authority.setStartIntentDirection(std::nullopt);
    EXPECT_EQ(authority.sessionDirection(), (core::LanguageDirection{{"ja"}, {"zh-Hant"}}));
    EXPECT_EQ(authority.startModelAuthority(), std::nullopt);
}

}  // namespace
}  // namespace velmora::models
