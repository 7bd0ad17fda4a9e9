// Each phase step refuses with the error of the first check that fails; one case per check, each
// arranged so that the checks before it pass.
#include "lifecycle_fixture.hpp"

#include <functional>

namespace velmora::consent::testing {
namespace {

using Step = Attempt::Step;
using models::fixtures::cloudProfile;

// The validation-scoped record the coordinator writes for the attempt's stage, written at `at`.
CloudProcessingConsent recordOf(const Attempt& attempt, ModelStage stage, const Uuid& id, Date at)
{
    auto record = storedConsent(attempt.profile, stage, id, CloudConsentScope::validationScoped);
    record.validationIntentID = attempt.intentID;
    record.semanticProbeOperationID = attempt.probeIDs.at(stage);
    record.consentCommittedAt = at;
    record.validationConsentCommittedAt = at;
    return record;
}

class PhaseRefusalTest : public LifecycleTest {
protected:
    // A ready coordinator with the transcription stage of a new cloud profile taken up to `next`.
    Attempt prepared(Step next)
    {
        ready(documentWith({}));
        Attempt attempt(cloudProfile("c1"), 10, {transcription});
        attempt.takeUntil(next, *coordinator);
        return attempt;
    }

    // An attempt on another profile, taken up to `next` and then retired: its identifiers are
    // invalid from then on.
    Attempt retiredOther(Step next)
    {
        Attempt other(cloudProfile("other"), 40, {transcription});
        other.takeUntil(next, *coordinator);
        coordinator->retireValidationIntent(other.intentID);
        return other;
    }

    // Records and binds a further acceptance of the attempt's profile.
    DraftConsentAcceptance boundDraft(const Attempt& attempt, ModelStage stage, unsigned char tag,
                                      const std::function<void(DraftConsentAcceptance&)>& edit = {})
    {
        auto draft = draftFor(attempt.profile, stage, uuid(tag));
        if (edit)
            edit(draft);
        draft = coordinator->draftAcceptance(draft);
        EXPECT_TRUE(coordinator->draftBelongsToIntent(draft.draftID, attempt.intentID));
        return draft;
    }
};

TEST_F(PhaseRefusalTest, ConsumingADraftRefusesAtTheFirstFailingCheck)
{
    struct Call {
        DraftConsentAcceptance draft;
        ModelProfile profile;
        ModelStage stage = transcription;
    };
    struct Case {
        const char* name;
        std::function<void(Attempt&, Call&)> arrange;
        Error expected;
        bool holdCleanup = false;
    };
    const Case cases[] = {
        {"startup cleanup running", [](Attempt&, Call&) {}, Error::startupCleanupRequired, true},
        {"provider takes no cloud consent",
         [](Attempt&, Call& call) { call.profile.providerID = providers::ProviderID{"ollama.native.v1"}; },
         Error::draftMismatch},
        {"draft invalidated (checked before its recorded acceptance)",
         [this](Attempt& attempt, Call&) { coordinator->retireValidationIntent(attempt.intentID); },
         Error::draftAlreadyConsumed},
        {"no recorded acceptance", [](Attempt&, Call& call) { call.draft.draftID = uuid(98); }, Error::draftMismatch},
        {"acceptance bound to no intent",
         [this](Attempt& attempt, Call& call) {
             call.draft = coordinator->draftAcceptance(draftFor(attempt.profile, transcription, uuid(97)));
         },
         Error::draftMismatch},
        {"intent does not hold the stage",
         [this](Attempt& attempt, Call& call) {
             call.draft = boundDraft(attempt, translation, 96);
             call.stage = translation;
         },
         Error::draftAlreadyConsumed},
        {"differs from the recorded acceptance", [](Attempt&, Call& call) { call.draft.disclosureVersion = "v2"; },
         Error::draftMismatch},
        {"already consumed",
         [this](Attempt& attempt, Call& call) {
             const auto consumed = coordinator->consumeDraftForMetadataCheck(
                 attempt.drafts[transcription], attempt.profile, transcription, 7, Date{110});
             ASSERT_TRUE(consumed);
             call.draft = *consumed;
         },
         Error::draftAlreadyConsumed},
        {"partial transcripts among the content",
         [this](Attempt& attempt, Call& call) {
             call.draft = boundDraft(attempt, transcription, 95, [](auto& draft) {
                 draft.contentDataClasses.insert(CloudDataClass::partialTranscript);
             });
         },
         Error::draftMismatch},
        {"a metadata class missing",
         [this](Attempt& attempt, Call& call) {
             call.draft = boundDraft(attempt, transcription, 94,
                                     [](auto& draft) { draft.metadataClasses.erase(MetadataClass::model); });
         },
         Error::draftMismatch},
        {"blank disclosure version",
         [this](Attempt& attempt, Call& call) {
             call.draft = boundDraft(attempt, transcription, 93, [](auto& draft) { draft.disclosureVersion = " \n"; });
         },
         Error::draftMismatch},
        {"accepted for another revision",
         [this](Attempt& attempt, Call& call) {
             call.draft = boundDraft(attempt, transcription, 92, [](auto& draft) { draft.proposedRevision = 2; });
         },
         Error::draftMismatch},
        {"target already past the bound phase",
         [this](Attempt& attempt, Call& call) {
             ASSERT_TRUE(coordinator->consumeDraftForMetadataCheck(attempt.drafts[transcription], attempt.profile,
                                                                   transcription, 7, Date{110}));
             call.draft = boundDraft(attempt, transcription, 91);
         },
         Error::lifecyclePhaseMismatch},
    };
    for (const auto& [name, arrange, expected, holdCleanup] : cases) {
        SCOPED_TRACE(name);
        auto attempt = prepared(Step::consume);
        Call call{attempt.drafts[transcription], attempt.profile};
        arrange(attempt, call);
        std::optional<HeldCleanup> held;
        if (holdCleanup)
            held = startHeldCleanup();
        EXPECT_EQ(
            errorOf(coordinator->consumeDraftForMetadataCheck(call.draft, call.profile, call.stage, 7, Date{110})),
            expected);
        if (held)
            finish(*held);
    }

    auto attempt = prepared(Step::consume);
    const auto consumed = coordinator->consumeDraftForMetadataCheck(attempt.drafts[transcription], attempt.profile,
                                                                    transcription, 7, Date{110});
    ASSERT_TRUE(consumed.has_value());
    EXPECT_EQ(consumed->consumedByCheckGeneration, 7);
    EXPECT_EQ(consumed->consumedAt, Date{110});
    // From now on the coordinator answers with the consumed acceptance, whatever it is handed.
    EXPECT_EQ(coordinator->draftAcceptance(attempt.drafts[transcription]), *consumed);
    EXPECT_EQ(errorOf(coordinator->consumeDraftForMetadataCheck(attempt.drafts[transcription], attempt.profile,
                                                                transcription, 8, Date{111})),
              Error::draftMismatch);
}

TEST_F(PhaseRefusalTest, RecordingASuccessAnswersNothingForAnyMismatchAndLeavesThePhase)
{
    auto attempt = prepared(Step::recordMetadata);
    const auto& consumed = attempt.drafts[transcription];
    EXPECT_FALSE(coordinator->recordMetadataSucceeded(consumed, attempt.profile, transcription, Date{109}))
        << "earlier than consumed";
    auto otherRevision = attempt.profile;
    otherRevision.revision = 2;
    EXPECT_FALSE(coordinator->recordMetadataSucceeded(consumed, otherRevision, transcription, Date{120}));
    auto unconsumed = consumed;
    unconsumed.consumedAt.reset();
    unconsumed.consumedByCheckGeneration.reset();
    EXPECT_FALSE(coordinator->recordMetadataSucceeded(unconsumed, attempt.profile, transcription, Date{120}));
    attempt.take(Step::recordMetadata, *coordinator);
    EXPECT_EQ(attempt.receipts[transcription].consumedAt, Date{110});
    EXPECT_EQ(attempt.receipts[transcription].succeededAt, Date{120});

    attempt.take(Step::persist, *coordinator);
    attempt.take(Step::authorize, *coordinator);
    const auto& identity = attempt.identities[transcription];
    EXPECT_FALSE(coordinator->recordSemanticProbeSucceeded(identity, Date{129}))
        << "earlier than the validation consent";
    auto otherProbe = identity;
    otherProbe.semanticProbeOperationID = uuid(90);
    EXPECT_FALSE(coordinator->recordSemanticProbeSucceeded(otherProbe, Date{150}));
    const auto receipt = coordinator->recordSemanticProbeSucceeded(identity, Date{150});
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->validationConsentCommittedAt, Date{130});
    EXPECT_FALSE(coordinator->recordSemanticProbeSucceeded(identity, Date{151})) << "twice";
}

TEST_F(PhaseRefusalTest, PersistingAValidationConsentRefusesAtTheFirstFailingCheck)
{
    struct Call {
        ModelProfile profile;
        std::string version = "v1";
        Uuid intentID;
        Uuid probeID;
        std::optional<CloudMetadataValidationReceipt> receipt;
        Date at{130};
        Uuid consentID;
    };
    struct Case {
        const char* name;
        std::function<void(Attempt&, Call&)> arrange;
        Error expected;
        bool holdCleanup = false;
    };
    const Case cases[] = {
        {"startup cleanup running", [](Attempt&, Call&) {}, Error::startupCleanupRequired, true},
        {"intent not current", [](Attempt&, Call& call) { call.intentID = uuid(99); }, Error::validationMismatch},
        {"consent ID invalidated",
         [this](Attempt&, Call& call) { coordinator->discardValidationConsent(call.consentID); },
         Error::lifecyclePhaseMismatch},
        {"probe operation invalidated",
         [this](Attempt&, Call& call) { call.probeID = retiredOther(Step::authorize).probeIDs[transcription]; },
         Error::lifecyclePhaseMismatch},
        {"no receipt", [](Attempt&, Call& call) { call.receipt.reset(); }, Error::lifecyclePhaseMismatch},
        {"receipt of another stage", [](Attempt&, Call& call) { call.receipt->stage = translation; },
         Error::lifecyclePhaseMismatch},
        {"receipt of another revision", [](Attempt&, Call& call) { call.receipt->profileRevision = 2; },
         Error::lifecyclePhaseMismatch},
        {"receipt succeeded later than the call", [](Attempt&, Call& call) { call.at = Date{119}; },
         Error::lifecyclePhaseMismatch},
        {"already persisted", [this](Attempt& attempt, Call&) { attempt.take(Step::persist, *coordinator); },
         Error::lifecyclePhaseMismatch},
        {"receipt disagrees with the ledger", [](Attempt&, Call& call) { call.receipt->succeededAt = Date{119}; },
         Error::lifecyclePhaseMismatch},
        {"provider takes no cloud consent",
         [](Attempt&, Call& call) { call.profile.providerID = providers::ProviderID{"ollama.native.v1"}; },
         Error::persistenceFailed},
        {"no endpoint origin", [](Attempt&, Call& call) { call.profile.endpointOrigin.reset(); },
         Error::persistenceFailed},
        {"stage not configured", [](Attempt&, Call& call) { call.profile.stageConfigurations.erase(transcription); },
         Error::persistenceFailed},
        {"blank disclosure version", [](Attempt&, Call& call) { call.version = " \n\t"; }, Error::persistenceFailed},
        {"nil consent ID", [](Attempt&, Call& call) { call.consentID = platform::nilUuid; }, Error::persistenceFailed},
        {"a different record under the consent ID",
         [this](Attempt& attempt, Call& call) {
             auto stored = recordOf(attempt, transcription, call.consentID, Date{125});
             stored.disclosureVersion = "v2";
             store->recordValidationConsent(stored);
         },
         Error::validationAlreadyExists},
        {"a different record of the same attempt",
         [this](Attempt& attempt, Call&) {
             auto stored = recordOf(attempt, transcription, uuid(89), Date{125});
             stored.acceptedAt = Date{101};
             store->recordValidationConsent(stored);
         },
         Error::validationAlreadyExists},
        {"document not ready", [this](Attempt&, Call&) { corruptTheDocument(); }, Error::persistenceFailed},
        {"write fails", [this](Attempt&, Call&) { failWrites = true; }, Error::persistenceFailed},
        {"stored profile moved to another revision",
         [this](Attempt& attempt, Call&) {
             auto moved = document();
             auto saved = attempt.profile;
             saved.revision = 2;
             moved.profiles.push_back(saved);
             store->commitTransaction({moved});
         },
         Error::profileRevisionConflict},
    };
    for (const auto& [name, arrange, expected, holdCleanup] : cases) {
        SCOPED_TRACE(name);
        failWrites = false;
        auto attempt = prepared(Step::persist);
        Call call{attempt.profile,
                  "v1",
                  attempt.intentID,
                  attempt.probeIDs[transcription],
                  attempt.receipts[transcription],
                  Date{130},
                  attempt.consentIDs[transcription]};
        arrange(attempt, call);
        std::optional<HeldCleanup> held;
        if (holdCleanup)
            held = startHeldCleanup();
        expectLifecycleError(expected, [&] {
            coordinator->persistValidationConsents(call.profile, transcription, call.version, call.intentID,
                                                   call.probeID, call.receipt, call.at, call.consentID);
        });
        if (held)
            finish(*held);
    }
}

TEST_F(PhaseRefusalTest, PersistingAcceptsAnAgreeingRecordOfTheSameAttemptInsteadOfWritingAnother)
{
    // Under the consent ID itself.
    auto attempt = prepared(Step::persist);
    const auto same = recordOf(attempt, transcription, attempt.consentIDs[transcription], Date{125});
    store->recordValidationConsent(same);
    const auto held = document().consentRecords;
    attempt.take(Step::persist, *coordinator);
    EXPECT_EQ(attempt.records[transcription], same);
    EXPECT_EQ(document().consentRecords, held);
    attempt.take(Step::authorize, *coordinator);

    // Under an ID of its own: the target goes on under that record's ID.
    attempt = prepared(Step::persist);
    const auto earlier = recordOf(attempt, transcription, uuid(88), Date{125});
    store->recordValidationConsent(earlier);
    attempt.take(Step::persist, *coordinator);
    EXPECT_EQ(attempt.records[transcription], earlier);
    EXPECT_EQ(validationRecords(), std::vector{earlier});
    EXPECT_EQ(errorOf(coordinator->authorizeSemanticProbe(attempt.consentIDs[transcription], attempt.profile,
                                                          transcription, "v1", attempt.intentID,
                                                          attempt.probeIDs[transcription], Date{140})),
              Error::validationNotFound);
    attempt.take(Step::authorize, *coordinator);
    EXPECT_EQ(attempt.identities[transcription].consentID, uuid(88));

    // A new record keeps the disclosure version exactly as given.
    attempt = prepared(Step::persist);
    const auto written = coordinator->persistValidationConsents(
        attempt.profile, transcription, " v1 ", attempt.intentID, attempt.probeIDs[transcription],
        attempt.receipts[transcription], Date{130}, attempt.consentIDs[transcription]);
    auto expected = recordOf(attempt, transcription, attempt.consentIDs[transcription], Date{130});
    expected.disclosureVersion = " v1 ";
    EXPECT_EQ(written, expected);
    EXPECT_EQ(validationRecords(), std::vector{expected});
}

TEST_F(PhaseRefusalTest, AuthorizingAProbeRefusesAtTheFirstFailingCheck)
{
    struct Call {
        Uuid consentID;
        ModelProfile profile;
        std::string version = "v1";
        Uuid intentID;
        Uuid probeID;
        Date at{140};
    };
    struct Case {
        const char* name;
        std::function<void(Attempt&, Call&)> arrange;
        Error expected;
        bool holdCleanup = false;
    };
    const Case cases[] = {
        {"startup cleanup running", [](Attempt&, Call&) {}, Error::startupCleanupRequired, true},
        {"consent ID invalidated",
         [this](Attempt&, Call& call) { coordinator->discardValidationConsent(call.consentID); },
         Error::validationMismatch},
        {"probe operation invalidated",
         [this](Attempt&, Call& call) { call.probeID = retiredOther(Step::authorize).probeIDs[transcription]; },
         Error::validationMismatch},
        {"intent not current", [](Attempt&, Call& call) { call.intentID = uuid(99); }, Error::validationMismatch},
        {"probe already authorized", [this](Attempt& attempt, Call&) { attempt.take(Step::authorize, *coordinator); },
         Error::semanticAlreadyConsumed},
        {"probe already succeeded",
         [this](Attempt& attempt, Call&) {
             attempt.take(Step::authorize, *coordinator);
             attempt.take(Step::recordSemantic, *coordinator);
         },
         Error::semanticAlreadyConsumed},
        {"no validation consent yet",
         [this](Attempt&, Call& call) {
             Attempt second(cloudProfile("c2"), 50, {transcription});
             second.takeUntil(Step::persist, *coordinator);
             call = {second.consentIDs[transcription], second.profile, "v1", second.intentID,
                     second.probeIDs[transcription]};
         },
         Error::lifecyclePhaseMismatch},
        {"another consent", [](Attempt&, Call& call) { call.consentID = uuid(87); }, Error::validationNotFound},
        {"another probe operation", [](Attempt&, Call& call) { call.probeID = uuid(86); }, Error::validationNotFound},
        {"record gone from the document", [this](Attempt&, Call& call) { store->removeConsentRecord(call.consentID); },
         Error::validationNotFound},
        {"another disclosure version", [](Attempt&, Call& call) { call.version = "v2"; }, Error::validationMismatch},
        {"before the record was written", [](Attempt&, Call& call) { call.at = Date{129}; }, Error::validationMismatch},
    };
    for (const auto& [name, arrange, expected, holdCleanup] : cases) {
        SCOPED_TRACE(name);
        auto attempt = prepared(Step::authorize);
        Call call{attempt.records[transcription].id, attempt.profile, "v1", attempt.intentID,
                  attempt.probeIDs[transcription]};
        arrange(attempt, call);
        std::optional<HeldCleanup> held;
        if (holdCleanup)
            held = startHeldCleanup();
        EXPECT_EQ(errorOf(coordinator->authorizeSemanticProbe(call.consentID, call.profile, transcription, call.version,
                                                              call.intentID, call.probeID, call.at)),
                  expected);
        if (held)
            finish(*held);
    }

    auto attempt = prepared(Step::authorize);
    attempt.take(Step::authorize, *coordinator);
    const auto& identity = attempt.identities[transcription];
    EXPECT_EQ(identity.consentID, attempt.consentIDs[transcription]);
    EXPECT_EQ(identity.dataClasses, std::set{CloudDataClass::audio});
    EXPECT_EQ(identity.acceptedAt, Date{100});
    EXPECT_EQ(identity.committedAt, Date{130});
}

// The last guards before an active consent is stored: the validation record must still cover the
// profile being committed, and the probe must have succeeded no later than the commit.
TEST_F(PhaseRefusalTest, MakingAnActiveConsentRefusesAnUncoveredProfileOrAProbeNotYetSucceeded)
{
    struct Case {
        const char* name;
        Step next;
        std::function<void(ModelProfile&)> edit;
        Date at;
        Error expected;
    };
    const Case cases[] = {
        {"endpoint moved after the probe", Step::commit,
         [](ModelProfile& p) { p.endpointOrigin = models::fixtures::origin("https://api.example.com:8443"); },
         Date{160}, Error::validationMismatch},
        {"model changed after the probe", Step::commit,
         [](ModelProfile& p) { p.stageConfigurations.at(transcription).modelID = "other-model"; }, Date{160},
         Error::validationMismatch},
        {"probe authorised but not succeeded", Step::recordSemantic, {}, Date{160}, Error::lifecyclePhaseMismatch},
        {"probe succeeded after the commit time", Step::commit, {}, Date{149}, Error::lifecyclePhaseMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto attempt = prepared(c.next);
        auto committed = attempt.profile;
        if (c.edit)
            c.edit(committed);
        expectLifecycleError(c.expected, [&] {
            coordinator->makeActiveConsent(attempt.consentIDs[transcription], committed, attempt.intentID,
                                           attempt.probeIDs[transcription], c.at);
        });
    }

    auto attempt = prepared(Step::commit);
    const auto active = coordinator->makeActiveConsent(attempt.consentIDs[transcription], attempt.profile,
                                                       attempt.intentID, attempt.probeIDs[transcription], Date{160});
    EXPECT_EQ(active.scope, CloudConsentScope::active);
    EXPECT_EQ(active.id, attempt.consentIDs[transcription]);
    EXPECT_EQ(active.consentCommittedAt, Date{160});
}

}  // namespace
}  // namespace velmora::consent::testing
