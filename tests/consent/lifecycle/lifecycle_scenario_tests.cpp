#include "lifecycle_fixture.hpp"

#include <thread>

namespace velmora::consent::testing {
namespace {

using Step = Attempt::Step;
using models::fixtures::cloudProfile;

TEST_F(LifecycleTest, AValidationTakesBothStagesFromAcceptanceToOneActiveConsentEach)
{
    ready(documentWith({}));
    Attempt attempt(cloudProfile("c1"), 10);
    attempt.takeUntil(Step::commit, *coordinator);
    ASSERT_FALSE(HasFatalFailure());

    // Every gate of the intent shares its one fence, whose identity is not the intent's.
    const auto fence = coordinator->currentEgressFence(attempt.intentID);
    ASSERT_NE(fence, nullptr);
    EXPECT_EQ(coordinator->currentEgressFence(attempt.intentID), fence);
    EXPECT_NE(fence->identity(), attempt.intentID);
    ASSERT_EQ(validationRecords().size(), 2u);
    EXPECT_EQ(validationRecords()[0].dataClasses, std::set{CloudDataClass::audio});
    EXPECT_EQ(validationRecords()[1].dataClasses, std::set{CloudDataClass::finalTranscript});

    attempt.take(Step::commit, *coordinator);
    coordinator->abandonValidationIntent(attempt.intentID);
    EXPECT_FALSE(fence->isCurrent());

    ASSERT_TRUE(attempt.committed.has_value());
    EXPECT_EQ(store->profile(attempt.profile.id), attempt.committed);
    const auto& records = document().consentRecords;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].stage, ModelStage::transcription);
    EXPECT_EQ(records[1].stage, ModelStage::translation);
    for (const auto& record : records) {
        EXPECT_EQ(record.scope, CloudConsentScope::active);
        EXPECT_EQ(record.id, attempt.consentIDs[record.stage])
            << "the active consent keeps the validation consent's ID";
        EXPECT_EQ(record.consentCommittedAt, Date{160});
        EXPECT_TRUE(store->hasValidCloudConsent(attempt.profile.id, record.stage, Date{160}));
    }
    EXPECT_TRUE(validationRecords().empty());
}

// Retired at any step: the fence is off at once for every reader, only that intent's temporary
// records leave the document, and every later step is refused.
TEST_F(LifecycleTest, RetiringAtAnyStepStopsTheFenceAndRefusesEveryLaterStep)
{
    for (const auto retiredBefore : {Step::bind, Step::consume, Step::recordMetadata, Step::persist, Step::authorize,
                                     Step::recordSemantic, Step::commit}) {
        SCOPED_TRACE(static_cast<int>(retiredBefore));
        ready(documentWith({}));
        Attempt other(cloudProfile("other"), 40);
        other.takeUntil(Step::authorize, *coordinator);
        Attempt attempt(cloudProfile("c1"), 10);
        attempt.takeUntil(retiredBefore, *coordinator);
        ASSERT_FALSE(HasFatalFailure());
        const auto fence = coordinator->currentEgressFence(attempt.intentID);
        ASSERT_NE(fence, nullptr);

        coordinator->retireValidationIntent(attempt.intentID);
        bool currentElsewhere = true;
        std::thread([&] { currentElsewhere = fence->isCurrent(); }).join();
        EXPECT_FALSE(currentElsewhere);
        EXPECT_FALSE(coordinator->isValidationIntentCurrent(attempt.intentID));
        EXPECT_EQ(coordinator->currentEgressFence(attempt.intentID), nullptr);
        const auto left = validationRecords();
        ASSERT_EQ(left.size(), 2u);
        for (const auto& record : left)
            EXPECT_EQ(record.validationIntentID, other.intentID);

        const auto stage = ModelStage::transcription;
        const bool wasBound = retiredBefore != Step::bind;
        EXPECT_FALSE(coordinator->draftBelongsToIntent(uuid(99), attempt.intentID));
        EXPECT_EQ(errorOf(coordinator->consumeDraftForMetadataCheck(attempt.drafts[stage], attempt.profile, stage, 8,
                                                                    Date{111})),
                  wasBound ? Error::draftAlreadyConsumed : Error::draftMismatch);
        EXPECT_FALSE(coordinator->recordMetadataSucceeded(attempt.drafts[stage], attempt.profile, stage, Date{121}));
        expectLifecycleError(Error::validationMismatch, [&] {
            coordinator->persistValidationConsents(attempt.profile, stage, "v1", attempt.intentID,
                                                   attempt.probeIDs[stage], attempt.receipts[stage], Date{131},
                                                   attempt.consentIDs[stage]);
        });
        EXPECT_EQ(errorOf(coordinator->authorizeSemanticProbe(attempt.consentIDs[stage], attempt.profile, stage, "v1",
                                                              attempt.intentID, attempt.probeIDs[stage], Date{141})),
                  Error::validationMismatch);
        EXPECT_FALSE(coordinator->recordSemanticProbeSucceeded(attempt.identities[stage], Date{151}));
        expectLifecycleError(Error::validationMismatch, [&] { attempt.take(Step::commit, *coordinator); });
        EXPECT_FALSE(coordinator->beginValidationIntent(attempt.intentID, attempt.profile.id, bothStages));
        EXPECT_EQ(validationRecords().size(), 2u);
    }
}

// Whatever fails in a commit, its validation consents leave the document first; the error then
// reaches the caller unchanged, the store's own included.
TEST_F(LifecycleTest, AFailedCommitDiscardsItsValidationConsentsAndPassesTheErrorOn)
{
    auto saved = cloudProfile("c1");
    auto edited = saved;
    edited.revision = 2;

    ready(documentWith({saved}));
    Attempt incomplete(edited, 10);
    incomplete.baseRevision = 1;
    incomplete.takeUntil(Step::commit, *coordinator);
    incomplete.consentIDs.erase(ModelStage::translation);
    expectLifecycleError(Error::validationMismatch, [&] { incomplete.take(Step::commit, *coordinator); });
    ASSERT_EQ(validationRecords().size(), 1u) << "only the named consent goes";
    EXPECT_EQ(validationRecords()[0].stage, ModelStage::translation);

    ready(documentWith({saved}));
    Attempt conflicting(edited, 10);
    conflicting.takeUntil(Step::commit, *coordinator);  // no base revision: the stored profile conflicts
    try {
        conflicting.take(Step::commit, *coordinator);
        ADD_FAILURE() << "the commit went through";
    } catch (const models::ModelProfileStoreException& error) {
        EXPECT_EQ(error.error(), models::ModelProfileStoreError::profileRevisionConflict);
    }
    EXPECT_TRUE(validationRecords().empty());
    EXPECT_EQ(store->profile(saved.id), saved);
    conflicting.baseRevision = 1;
    expectLifecycleError(Error::validationMismatch, [&] { conflicting.take(Step::commit, *coordinator); });
}

}  // namespace
}  // namespace velmora::consent::testing
