#include "lifecycle_fixture.hpp"

namespace velmora::consent::testing {
namespace {

using Step = Attempt::Step;
using models::fixtures::cloudProfile;

const models::ModelProfileID profileP{"p"};

TEST_F(LifecycleTest, OpeningRefusesWithoutChangingTheLedger)
{
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(1), profileP, bothStages)) << "before the first cleanup";
    cleanUp();
    EXPECT_FALSE(coordinator->beginValidationIntent(platform::nilUuid, profileP, bothStages));
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(1), profileP, {}));
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(1), profileP, {transcription}));
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(1), profileP, {transcription})) << "already active";
    EXPECT_TRUE(coordinator->isValidationIntentCurrent(uuid(1)));
    coordinator->retireValidationIntent(uuid(1));
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(1), profileP, {transcription})) << "retired";

    // Exactly one phase per requested stage.
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(2), profileP, {translation}));
    EXPECT_TRUE(coordinator->hasValidationPhase(uuid(2), profileP, translation));
    EXPECT_FALSE(coordinator->hasValidationPhase(uuid(2), profileP, transcription));
    EXPECT_TRUE(coordinator->validationTargetsMatch(uuid(2), profileP, {translation}));
    EXPECT_FALSE(coordinator->validationTargetsMatch(uuid(2), profileP, bothStages));
    EXPECT_FALSE(coordinator->validationTargetsMatch(uuid(2), models::ModelProfileID{"q"}, {translation}));
}

TEST_F(LifecycleTest, OpeningRetiresEveryOtherIntentOnTheSameProfile)
{
    cleanUp();
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(1), profileP, {transcription}));
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(2), models::ModelProfileID{"q"}, {transcription}));
    const auto fence = coordinator->currentEgressFence(uuid(1));
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(3), profileP, {translation}));
    EXPECT_FALSE(fence->isCurrent()) << "it held only the other stage";
    EXPECT_FALSE(coordinator->isValidationIntentCurrent(uuid(1)));
    EXPECT_TRUE(coordinator->isValidationIntentCurrent(uuid(2)));
    EXPECT_TRUE(coordinator->isValidationIntentCurrent(uuid(3)));
}

TEST_F(LifecycleTest, ARevocationInFlightBlocksOnlyItsOwnTargetAndNests)
{
    cleanUp();
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(1), profileP, {translation}));
    coordinator->beginConsentRevocation(profileP, translation);
    EXPECT_FALSE(coordinator->isValidationIntentCurrent(uuid(1))) << "the revocation retires the target's validations";
    coordinator->beginConsentRevocation(profileP, translation);
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(2), profileP, {translation}));
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(2), profileP, bothStages));
    EXPECT_TRUE(coordinator->beginValidationIntent(uuid(2), profileP, {transcription}));

    coordinator->endConsentRevocation(profileP, translation);
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(3), profileP, {translation})) << "one revocation still runs";
    coordinator->endConsentRevocation(profileP, translation);
    coordinator->endConsentRevocation(profileP, translation);
    EXPECT_TRUE(coordinator->beginValidationIntent(uuid(3), profileP, {translation}));
    EXPECT_FALSE(coordinator->isValidationIntentCurrent(uuid(2))) << "opening on the profile retired it";
    // A third end found nothing to count down: one begin blocks again, one end unblocks.
    coordinator->beginConsentRevocation(profileP, transcription);
    coordinator->endConsentRevocation(profileP, transcription);
    EXPECT_TRUE(coordinator->beginValidationIntent(uuid(4), profileP, {transcription}));
}

TEST_F(LifecycleTest, ADraftBelongsToTheFirstCurrentIntentThatClaimsIt)
{
    cleanUp();
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(1), profileP, {transcription}));
    ASSERT_TRUE(coordinator->beginValidationIntent(uuid(2), models::ModelProfileID{"q"}, {transcription}));
    EXPECT_FALSE(coordinator->draftBelongsToIntent(platform::nilUuid, uuid(1)));
    EXPECT_FALSE(coordinator->draftBelongsToIntent(uuid(20), uuid(9))) << "unknown intent";
    EXPECT_TRUE(coordinator->draftBelongsToIntent(uuid(20), uuid(1)));
    EXPECT_TRUE(coordinator->draftBelongsToIntent(uuid(20), uuid(1)));
    EXPECT_FALSE(coordinator->draftBelongsToIntent(uuid(20), uuid(2)));

    coordinator->retireValidationIntent(uuid(1));
    EXPECT_FALSE(coordinator->draftBelongsToIntent(uuid(20), uuid(2))) << "invalidated with its intent";
    // An invalidated draft's acceptance is no longer recorded.
    const auto draft = draftFor(cloudProfile("p"), transcription, uuid(20));
    EXPECT_EQ(coordinator->draftAcceptance(draft), draft);
    EXPECT_EQ(errorOf(coordinator->consumeDraftForMetadataCheck(draft, cloudProfile("p"), transcription, 1, Date{110})),
              Error::draftAlreadyConsumed);
}

TEST_F(LifecycleTest, OnlyUserCloudProfilesOfAProviderWithADisclosureNeedCloudConsent)
{
    const auto cloud = cloudProfile("c1");
    auto ollama = cloud;
    ollama.providerID = providers::ProviderID{"ollama.native.v1"};
    auto builtIn = cloud;
    builtIn.isBuiltIn = true;
    auto local = models::fixtures::localProfile("l1");
    auto unknown = cloud;
    unknown.providerID = providers::ProviderID{"nobody.v1"};
    struct Case {
        const char* name;
        ModelProfile profile;
        bool required;
    };
    const Case cases[] = {
        {"cloud", cloud, true},
        {"ollama", ollama, false},
        {"built-in", builtIn, false},
        {"local", local, false},
        {"unknown provider", unknown, false},
        {"on-device", ModelProfile::builtInSpeechAnalyzer(), false},
    };
    for (const auto& [name, profile, required] : cases)
        for (const auto stage : bothStages)
            EXPECT_EQ(coordinator->requiresCloudConsent(profile, stage), required) << name;
}

TEST_F(LifecycleTest, RetiringAnIntentNeverOpenedStillKeepsItFromOpening)
{
    cleanUp();
    coordinator->retireValidationIntent(uuid(5));
    coordinator->abandonValidationIntent(uuid(6));
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(5), profileP, bothStages));
    EXPECT_FALSE(coordinator->beginValidationIntent(uuid(6), profileP, bothStages));
    coordinator->retireValidations(profileP, transcription);  // nobody holds it
    EXPECT_TRUE(coordinator->beginValidationIntent(uuid(7), profileP, bothStages));
}

TEST_F(LifecycleTest, AbandoningLeavesTheValidationConsentsInTheDocument)
{
    ready(documentWith({}));
    Attempt attempt(cloudProfile("c1"), 10);
    attempt.takeUntil(Step::authorize, *coordinator);
    const auto fence = coordinator->currentEgressFence(attempt.intentID);
    coordinator->abandonValidationIntent(attempt.intentID);
    EXPECT_FALSE(fence->isCurrent());
    EXPECT_EQ(validationRecords().size(), 2u);
    // The IDs it held are dead all the same.
    expectLifecycleError(Error::validationMismatch, [&] {
        coordinator->makeActiveConsent(attempt.consentIDs[transcription], attempt.profile, attempt.intentID,
                                       attempt.probeIDs[transcription], Date{160});
    });
}

}  // namespace
}  // namespace velmora::consent::testing
