#include "commit_fixture.hpp"

#include "models/drafts/profile_draft.hpp"

#include <boost/asio/post.hpp>

namespace velmora::models::commit_testing {
namespace {

using Outcome = CloudProfileCommitOutcome;
using Status = providers::ProviderAvailabilityStatus;

bool contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::ranges::find(list, value) != list.end();
}

class CloudCommitTest : public CommitTest {
public:
    // The stored profile of most cases: revision 1 with a key per stage in the keychain.
    void storeSaved()
    {
        saved = fixtures::cloudProfile("c1");
        reset(documentWith({*saved}));
        putKey(saved->credentialReferences.at(transcription).credentialID);
        putKey(saved->credentialReferences.at(translation).credentialID);
    }

    // The editor's draft of the saved profile, or of a new one; a request per stage with the
    // stage's accepted disclosure; an intent the application state began.
    void prepare(std::map<ModelStage, CloudCredentialInput> credentials)
    {
        if (saved) {
            draft = ProfileDraft::editing(*saved);
        } else {
            draft = ProfileDraft::editing(fixtures::cloudProfile("c1"));
            draft.baseRevision.reset();
            draft.createdAt.reset();
            draft.credentialReferences.clear();
        }
        requests.clear();
        for (const auto& [stage, credential] : credentials) {
            const auto disclosure = coordinator->cloudProcessingDisclosure(draft, stage);
            ASSERT_TRUE(disclosure.has_value());
            requests[stage] = {stage, credential, acceptance(disclosure->identity)};
        }
        intentID = platform::randomUuid();
        std::set<ModelStage> stages;
        for (const auto& [stage, configuration] : draft.stageConfigurations)
            stages.insert(stage);
        ASSERT_TRUE(consentCoordinator->beginValidationIntent(intentID, draft.profileID, stages));
    }

    consent::DraftConsentAcceptance acceptance(const consent::CloudDisclosureIdentity& identity) const
    {
        consent::DraftConsentAcceptance accepted;
        accepted.draftID = platform::randomUuid();
        accepted.profileID = identity.profileID;
        accepted.proposedRevision = identity.proposedRevision;
        accepted.providerID = identity.providerID;
        accepted.endpointOrigin = identity.endpointOrigin;
        accepted.stage = identity.stage;
        accepted.modelID = draft.stageConfigurations.at(identity.stage).modelID;
        accepted.configurationFingerprint = identity.configurationFingerprint;
        accepted.metadataClasses = identity.metadataClasses;
        accepted.contentDataClasses = identity.contentDataClasses;
        accepted.disclosureVersion = identity.disclosureVersion;
        accepted.draftConsentAcceptedAt = Date{3000};
        return accepted;
    }

    Outcome commit()
    {
        return runTask<Outcome>([this] { return coordinator->commitCloudProfile(draft, requests, intentID); });
    }

    // Saves the stored profile again under a new revision, as an edit elsewhere does.
    void editElsewhere()
    {
        auto edit = ProfileDraft::editing(*store->profile(ModelProfileID{"c1"}));
        edit.displayName = "改過";
        store->commit(edit);
    }

    // Nothing of a failed commit stays: no validation-scoped record, the intent retired, no key
    // but the stored ones, and no lease on the stored translation key.
    void expectNothingLeft()
    {
        EXPECT_TRUE(consentRecords(CloudConsentScope::validationScoped).empty());
        EXPECT_FALSE(consentCoordinator->isValidationIntentCurrent(intentID));
        std::vector<std::string> storedAccounts;
        if (saved)
            for (const auto& [stage, reference] : saved->credentialReferences)
                storedAccounts.push_back(consent::credentialAccount(reference.credentialID));
        std::ranges::sort(storedAccounts);
        EXPECT_EQ(keychainAccounts(), storedAccounts);
        if (saved) {
            const auto kept = saved->credentialReferences.at(translation).credentialID;
            main.run(credentialStore->scheduleDeletion(kept));
            main.run(credentialStore->flushPendingDeletions());
            EXPECT_FALSE(contains(keychainAccounts(), consent::credentialAccount(kept)))
                << "a lease on the kept key is still held";
        }
    }

    std::optional<ModelProfile> saved;
    ProfileDraft draft;
    CloudStageCommitRequests requests;
    Uuid intentID{};
};

TEST_F(CloudCommitTest, ANewProfileWithTwoNewKeysIsValidatedStageByStageThenCommittedWithItsRoutes)
{
    direction = core::LanguageDirection{{"ja"}, {"zh-Hant"}};
    prepare({{transcription, CloudCredentialInput::set(secret("sk-a"))},
             {translation, CloudCredentialInput::set(secret("sk-b"))}});
    checker->hook = [this](ModelStage) { direction = core::LanguageDirection::defaultDirection(); };
    const auto outcome = commit();

    ASSERT_EQ(outcome.kind, Outcome::Case::committed) << describe(outcome);
    const auto& profile = *outcome.profile;
    EXPECT_EQ(store->profile(profile.id), profile);
    EXPECT_EQ(profile.revision, 1);
    EXPECT_EQ(profile.createdAt, profile.updatedAt);
    EXPECT_EQ(*checker->events,
              (std::vector<std::string>{"check transcription", "probe transcription", "check translation",
                                        "probe translation"}));
    ASSERT_EQ(checker->calls.size(), 2u);
    for (const auto& call : checker->calls) {
        EXPECT_TRUE(call.withLease && call.withDraftConsent);
        EXPECT_EQ(call.direction, "ja>zh-Hant") << "the direction is read once, at the start";
    }
    EXPECT_LT(checker->calls[0].generation, checker->calls[1].generation);
    for (const auto stage : {transcription, translation}) {
        const auto& configuration = profile.stageConfigurations.at(stage);
        EXPECT_EQ(configuration.capabilityFingerprint, "fp-route-" + std::string(toString(stage)));
        EXPECT_EQ(configuration.protocolVersion, "openai-compatible-v1");
    }
    ASSERT_EQ(document().availabilityRecords.size(), 2u);
    for (const auto& record : document().availabilityRecords) {
        EXPECT_EQ(record.status, AvailabilityStatus::available);
        EXPECT_EQ(record.profileRevision, 1);
        EXPECT_EQ(record.generation,
                  record.stage == transcription ? checker->calls[0].generation : checker->calls[1].generation);
        EXPECT_EQ(record.validatedDirection->source.rawValue, "ja");
    }
    const auto active = consentRecords(CloudConsentScope::active);
    ASSERT_EQ(active.size(), 2u);
    EXPECT_NE(active[0].stage, active[1].stage);
    EXPECT_TRUE(consentRecords(CloudConsentScope::validationScoped).empty());
    std::vector<std::string> accounts;
    for (const auto& [stage, reference] : profile.credentialReferences)
        accounts.push_back(consent::credentialAccount(reference.credentialID));
    std::ranges::sort(accounts);
    EXPECT_EQ(keychainAccounts(), accounts) << "exactly the two new keys";
    EXPECT_EQ(keychain->read(accounts[0])->has_value(), true);
    EXPECT_FALSE(consentCoordinator->isValidationIntentCurrent(intentID));

    // The probe ran over the request profile with a scope and an operation of its own per stage.
    ASSERT_EQ(validator->requests.size(), 2u);
    EXPECT_NE(validator->requests[0].contentIdentity.semanticProbeOperationID,
              validator->requests[1].contentIdentity.semanticProbeOperationID);
    EXPECT_NE(validator->requests[0].contentRegistration.scope, validator->requests[1].contentRegistration.scope);
    EXPECT_EQ(validator->requests[0].contentIdentity.routeFingerprint, validator->requests[0].route.routeFingerprint());
}

// A new key replaces the stored one: the old item goes at the flush unless a session still leases
// it or another profile references it; a kept key stays.
TEST_F(CloudCommitTest, AReplacedKeyIsDeletedOnceNothingHoldsIt)
{
    enum class Holder { none, sessionLease, otherProfile };
    for (const auto holder : {Holder::none, Holder::sessionLease, Holder::otherProfile}) {
        SCOPED_TRACE(static_cast<int>(holder));
        saved = fixtures::cloudProfile("c1");
        auto other = fixtures::cloudProfile("c2");
        other.credentialReferences = {{transcription, saved->credentialReferences.at(transcription)}};
        reset(documentWith(holder == Holder::otherProfile ? std::vector{*saved, other} : std::vector{*saved}));
        const auto old = saved->credentialReferences.at(transcription);
        putKey(old.credentialID);
        putKey(saved->credentialReferences.at(translation).credentialID);
        std::shared_ptr<consent::ModelCredentialLease> session;
        if (holder == Holder::sessionLease)
            session = main.run(credentialStore->lease(old, transcription));

        prepare({{transcription, CloudCredentialInput::set(secret("sk-new"))},
                 {translation, CloudCredentialInput::keep()}});
        const auto outcome = commit();
        ASSERT_EQ(outcome.kind, Outcome::Case::committed) << describe(outcome);
        EXPECT_EQ(outcome.profile->revision, 2);
        EXPECT_EQ(outcome.profile->createdAt, saved->createdAt);
        EXPECT_EQ(outcome.profile->credentialReferences.at(translation), saved->credentialReferences.at(translation));
        const auto fresh = outcome.profile->credentialReferences.at(transcription).credentialID;
        EXPECT_NE(fresh, old.credentialID);
        const auto accounts = keychainAccounts();
        EXPECT_TRUE(contains(accounts, consent::credentialAccount(fresh)));
        EXPECT_TRUE(
            contains(accounts, consent::credentialAccount(saved->credentialReferences.at(translation).credentialID)));
        EXPECT_EQ(contains(accounts, consent::credentialAccount(old.credentialID)), holder != Holder::none);
        if (session) {
            main.run(session->release());
            EXPECT_FALSE(contains(keychainAccounts(), consent::credentialAccount(old.credentialID)))
                << "the last lease's end deletes the replaced key";
        }
    }
}

TEST_F(CloudCommitTest, AFailedFlushStillCommits)
{
    storeSaved();
    const auto oldAccount = consent::credentialAccount(saved->credentialReferences.at(transcription).credentialID);
    failing = [oldAccount](platform::keychain::KeychainOperation operation, std::string_view account) {
        return operation == platform::keychain::KeychainOperation::remove && account == oldAccount;
    };
    prepare(
        {{transcription, CloudCredentialInput::set(secret("sk-new"))}, {translation, CloudCredentialInput::keep()}});
    const auto outcome = commit();
    EXPECT_EQ(outcome.kind, Outcome::Case::committed) << describe(outcome);
    EXPECT_TRUE(contains(keychainAccounts(), oldAccount));
}

// A keyring that is locked or silent (a time-out) fails the save as before, named so the editor
// can say what to do; the stored profile and keys stay as they were.
TEST_F(CloudCommitTest, AKeyringThatRefusesIsNamedInTheOutcome)
{
    using Operation = platform::keychain::KeychainOperation;
    using Cause = platform::keychain::KeychainFailureCause;
    struct Case {
        const char* name;
        Operation refused;
        Outcome expected;
    };
    const Case cases[] = {
        {"the new key's write", Operation::store, Outcome::commitFailed(Cause::lockedOrUnresponsive)},
        {"the kept key's read", Operation::read,
         Outcome::credentialRequired(translation).withKeyring(Cause::lockedOrUnresponsive)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeSaved();
        prepare({{transcription, CloudCredentialInput::set(secret("sk-new"))},
                 {translation, CloudCredentialInput::keep()}});
        failingAnswer = {platform::keychain::KeychainBackendError::Kind::timedOut, "", 0};
        failing = [&c](Operation operation, std::string_view) { return operation == c.refused; };
        const auto outcome = commit();
        EXPECT_EQ(outcome, c.expected) << describe(outcome);
        failing = nullptr;
        expectNothingLeft();
        EXPECT_EQ(store->profile(ModelProfileID{"c1"}), saved);
    }
}

// Before the first stage: the admission exits leave the intent alone, every later one retires it.
TEST_F(CloudCommitTest, ExitsBeforeTheFirstStage)
{
    struct Case {
        const char* name;
        std::function<void(CloudCommitTest&)> change;
        Outcome expected;
        bool intentLeftOpen;
    };
    const Case cases[] = {
        {"nil intent", [](CloudCommitTest& t) { t.intentID = nilUUID(); }, Outcome::rejected(), true},
        {"intent not current", [](CloudCommitTest& t) { t.consentCoordinator->retireValidationIntent(t.intentID); },
         Outcome::cancelled(), false},
        {"stages differ from the intent's", [](CloudCommitTest& t) { t.draft.stageConfigurations.erase(translation); },
         Outcome::cancelled(), false},
        {"stale base revision", [](CloudCommitTest& t) { t.draft.baseRevision = 5; }, Outcome::revisionConflict(),
         false},
        {"no request for a stage", [](CloudCommitTest& t) { t.requests.erase(translation); },
         Outcome::credentialRequired(translation), false},
        {"keep without a stored key",
         [](CloudCommitTest& t) {
             auto edit = ProfileDraft::editing(*t.saved);
             edit.credentialReferences.at(translation).hasCredential = false;
             t.saved = t.store->commit(edit);
             t.draft.baseRevision = t.saved->revision;
         },
         Outcome::credentialRequired(translation), false},
        {"not a cloud draft", [](CloudCommitTest& t) { t.draft.executionLocation = ExecutionLocation::localService; },
         Outcome::rejected(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeSaved();
        prepare({{transcription, CloudCredentialInput::set(secret("sk-new"))},
                 {translation, CloudCredentialInput::keep()}});
        const auto opened = intentID;
        c.change(*this);
        EXPECT_EQ(commit(), c.expected);
        EXPECT_TRUE(checker->calls.empty());
        if (c.intentLeftOpen) {
            EXPECT_TRUE(consentCoordinator->isValidationIntentCurrent(opened));
        } else {
            expectNothingLeft();
        }
    }

    storeSaved();
    prepare({{transcription, CloudCredentialInput::keep()}, {translation, CloudCredentialInput::keep()}});
    const auto outcome = runTask<Outcome>([this]() -> runtime::Awaitable<Outcome> {
        cancelTask();
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_return co_await coordinator->commitCloudProfile(draft, requests, intentID);
    });
    EXPECT_EQ(outcome, Outcome::cancelled());
    EXPECT_TRUE(consentCoordinator->isValidationIntentCurrent(intentID)) << "a cancelled admission leaves the intent";
}

// Every exit while the stages are validated gives back what it took.
TEST_F(CloudCommitTest, ExitsWhileTheStagesAreValidated)
{
    using R = ScriptedValidator::Result;
    struct Case {
        const char* name;
        std::function<void(CloudCommitTest&)> script;
        Outcome expected;
    };
    const auto onStage = [](ModelStage wanted, std::function<void(CloudCommitTest&)> action) {
        return [wanted, action](CloudCommitTest& t) {
            return [wanted, action, &t](ModelStage stage) {
                if (stage == wanted)
                    action(t);
            };
        };
    };
    const auto atCheck = [&](ModelStage stage, std::function<void(CloudCommitTest&)> action) {
        return [=](CloudCommitTest& t) { t.checker->hook = onStage(stage, action)(t); };
    };
    const auto atProbe = [&](ModelStage stage, std::function<void(CloudCommitTest&)> action) {
        return [=](CloudCommitTest& t) { t.validator->hook = onStage(stage, action)(t); };
    };
    const auto answer = [](ModelStage stage, ScriptedValidator::Answer made) {
        return [=](CloudCommitTest& t) { t.validator->answers[stage] = made; };
    };
    const auto edit = [](CloudCommitTest& t) { t.editElsewhere(); };
    const auto remove = [](CloudCommitTest& t) { t.store->deleteProfile(ModelProfileID{"c1"}, {}); };
    const auto retire = [](CloudCommitTest& t) { t.consentCoordinator->retireValidationIntent(t.intentID); };
    const auto cancel = [](CloudCommitTest& t) { t.cancelTask(); };
    const auto verified = [](const providers::CloudStageSemanticValidationRequest& request) {
        return providers::ProviderStageCapabilityRecord::verified(request.profile, request.stage, request.route,
                                                                  request.direction, Date{4100});
    };
    const Case cases[] = {
        {"edited during a check", atCheck(transcription, edit), Outcome::revisionConflict()},
        {"deleted during a check", atCheck(translation, remove), Outcome::revisionConflict()},
        {"intent retired during a check", atCheck(translation, retire), Outcome::cancelled()},
        {"cancelled during a check", atCheck(transcription, cancel), Outcome::cancelled()},
        {"check unavailable",
         [](CloudCommitTest& t) {
             t.checker->statuses[translation] = providers::ProviderAvailabilityStatus::unavailable(
                 failure(translation, ModelProviderFailureCode::quotaExceeded));
         },
         Outcome::availabilityFailed(translation, ModelProviderFailureCode::quotaExceeded)},
        {"the service does not translate the direction",
         [](CloudCommitTest& t) {
             t.checker->statuses[translation] = providers::ProviderAvailabilityStatus::unavailable(
                 failure(translation, ModelProviderFailureCode::capabilityMismatch));
             t.checker->offers[translation] = {{{"ja"}, {"zh-Hant"}}};
         },
         Outcome::availabilityFailed(translation, DirectionRefusal{{{"en"}, {"zh-Hant"}}, {{{"ja"}, {"zh-Hant"}}}})},
        {"check timed out",
         [](CloudCommitTest& t) {
             t.checker->statuses[transcription] = providers::ProviderAvailabilityStatus::timedOut();
         },
         Outcome::availabilityFailed(transcription, ModelProviderFailureCode::serviceUnavailable)},
        {"check superseded",
         [](CloudCommitTest& t) {
             t.checker->statuses[transcription] = providers::ProviderAvailabilityStatus::unavailable(
                 failure(transcription, ModelProviderFailureCode::cancelled));
         },
         Outcome::revisionConflict()},
        {"probe failed",
         answer(
             translation,
             [](const auto&) { return R(std::unexpect, failure(translation, ModelProviderFailureCode::rateLimited)); }),
         Outcome::availabilityFailed(translation, ModelProviderFailureCode::rateLimited)},
        {"probe for another model",
         answer(transcription,
                [=](const auto& request) {
                    auto record = verified(request);
                    record.modelID = "other";
                    return R(record);
                }),
         Outcome::availabilityFailed(transcription, ModelProviderFailureCode::protocolViolation)},
        {"probe for the previous revision",
         answer(translation,
                [=](const auto& request) {
                    auto record = verified(request);
                    record.profileRevision = 1;
                    return R(record);
                }),
         Outcome::availabilityFailed(translation, ModelProviderFailureCode::protocolViolation)},
        {"route and record disagree",
         answer(transcription,
                [=](const auto& request) {
                    auto record = verified(request);
                    record.route->capabilityFingerprint = "other";
                    return R(record);
                }),
         Outcome::availabilityFailed(transcription, ModelProviderFailureCode::protocolViolation)},
        {"cancelled during a probe", atProbe(translation, cancel), Outcome::cancelled()},
        {"edited during a probe", atProbe(transcription, edit), Outcome::revisionConflict()},
        {"consent invalidated during a probe",
         atProbe(transcription,
                 [](CloudCommitTest& t) {
                     t.consentCoordinator->discardValidationConsent(
                         t.consentRecords(CloudConsentScope::validationScoped).at(0).id);
                 }),
         Outcome::cancelled()},
        {"translation accepted for another revision",
         [](CloudCommitTest& t) { t.requests[translation].draftConsent->proposedRevision = 3; }, Outcome::rejected()},
        {"translation accepted for audio",
         [](CloudCommitTest& t) {
             t.requests[translation].draftConsent->contentDataClasses = {consent::CloudDataClass::audio};
         },
         Outcome::rejected()},
        {"kept key unreadable",
         [](CloudCommitTest& t) {
             const auto account =
                 consent::credentialAccount(t.saved->credentialReferences.at(translation).credentialID);
             t.failing = [account](platform::keychain::KeychainOperation operation, std::string_view name) {
                 return operation == platform::keychain::KeychainOperation::read && name == account;
             };
         },
         Outcome::credentialRequired(translation)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeSaved();
        prepare({{transcription, CloudCredentialInput::set(secret("sk-new"))},
                 {translation, CloudCredentialInput::keep()}});
        c.script(*this);
        const auto outcome = commit();
        EXPECT_EQ(outcome, c.expected) << describe(outcome);
        failing = nullptr;
        expectNothingLeft();
        const bool translationRejected = c.expected == Outcome::rejected();
        if (translationRejected) {
            EXPECT_EQ(checker->calls.size(), 1u) << "no check of a stage whose acceptance does not fit";
        }
    }
}

// Once keys are written, every end before the commit deletes them again; a failed write is
// judged by the stored revision.
TEST_F(CloudCommitTest, ExitsAfterKeysWereStaged)
{
    using Operation = platform::keychain::KeychainOperation;
    struct Case {
        const char* name;
        int atWrite;  // 1 or 2: the new key's write during which `onMain` is posted to main
        bool writeFails;
        std::function<void(CloudCommitTest&)> onMain;
        Outcome expected;
        int writesMade;  // 0: either
    };
    const auto nothing = [](CloudCommitTest&) {};
    const Case cases[] = {
        {"second write fails", 2, true, nothing, Outcome::commitFailed(), 2},
        {"second write fails after an edit", 2, true, [](CloudCommitTest& t) { t.editElsewhere(); },
         Outcome::revisionConflict(), 2},
        {"second write fails after a deletion", 2, true,
         [](CloudCommitTest& t) { t.store->deleteProfile(ModelProfileID{"c1"}, {}); }, Outcome::revisionConflict(), 2},
        {"edited after the first write", 1, false, [](CloudCommitTest& t) { t.editElsewhere(); },
         Outcome::revisionConflict(), 1},
        {"intent retired after the first write", 1, false,
         [](CloudCommitTest& t) { t.consentCoordinator->retireValidationIntent(t.intentID); }, Outcome::cancelled(), 1},
        // Whether the second key is written depends on when the cancellation lands; either way
        // nothing stays.
        {"cancelled during the first write", 1, false, [](CloudCommitTest& t) { t.cancelTask(); }, Outcome::cancelled(),
         0},
        {"the commit's write fails", 2, false, [](CloudCommitTest& t) { t.failWrites = true; }, Outcome::commitFailed(),
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeSaved();
        prepare({{transcription, CloudCredentialInput::set(secret("sk-a"))},
                 {translation, CloudCredentialInput::set(secret("sk-b"))}});
        int writes = 0;
        failing = [&](Operation operation, std::string_view) {
            if (operation != Operation::store || ++writes != c.atWrite)
                return false;
            // Queued before the write's completion, so it runs before the commit goes on.
            boost::asio::post(main.executor(), [this, &c] { c.onMain(*this); });
            return c.writeFails;
        };
        const auto outcome = commit();
        EXPECT_EQ(outcome, c.expected);
        if (c.writesMade != 0) {
            EXPECT_EQ(writes, c.writesMade);
        }
        failing = nullptr;
        const bool documentWritable = !failWrites;
        failWrites = false;
        if (documentWritable) {
            expectNothingLeft();
        } else {
            EXPECT_EQ(keychainAccounts().size(), 2u) << "the new keys are deleted";
        }
        if (c.expected != Outcome::revisionConflict()) {
            EXPECT_EQ(store->profile(ModelProfileID{"c1"}), saved);
        }
    }
}

TEST_F(CloudCommitTest, EveryStageKeepingItsKeyWritesNoKeyAndReleasesNothing)
{
    storeSaved();
    prepare({{transcription, CloudCredentialInput::keep()}, {translation, CloudCredentialInput::keep()}});
    const auto outcome = commit();
    ASSERT_EQ(outcome.kind, Outcome::Case::committed) << describe(outcome);
    EXPECT_EQ(outcome.profile->credentialReferences, saved->credentialReferences);
    EXPECT_EQ(keychainAccounts().size(), 2u);
}

TEST_F(CloudCommitTest, WithoutAValidatorTheFirstCheckedStageFailsTheCommit)
{
    saved = fixtures::cloudProfile("c1");
    reset(documentWith({*saved}), false);
    putKey(saved->credentialReferences.at(transcription).credentialID);
    putKey(saved->credentialReferences.at(translation).credentialID);
    prepare({{transcription, CloudCredentialInput::set(secret("sk-a"))}, {translation, CloudCredentialInput::keep()}});
    EXPECT_EQ(commit(), Outcome::commitFailed());
    EXPECT_EQ(checker->calls.size(), 1u);
    expectNothingLeft();
}

// The re-check of a saved cloud profile, committed first through the coordinator so that it holds
// its keys and active consents.
class CloudRecheckTest : public CloudCommitTest {
public:
    void commitNewProfile()
    {
        prepare({{transcription, CloudCredentialInput::set(secret("sk-a"))},
                 {translation, CloudCredentialInput::set(secret("sk-b"))}});
        const auto outcome = commit();
        ASSERT_EQ(outcome.kind, Outcome::Case::committed) << describe(outcome);
        committed = *outcome.profile;
        checker->calls.clear();
        validator->requests.clear();
    }

    LocalAvailabilityCheckOutcome recheck(std::optional<std::set<ModelStage>> stages = std::nullopt)
    {
        return runTask<LocalAvailabilityCheckOutcome>(
            [this, stages] { return coordinator->recheckCloudProfile(committed, stages, {}); });
    }

    std::optional<AvailabilityRecord> recordOf(ModelStage stage) const
    {
        for (const auto& record : document().availabilityRecords)
            if (record.stage == stage)
                return record;
        return std::nullopt;
    }

    ModelProfile committed;
};

TEST_F(CloudRecheckTest, BothStagesProbedAgainGiveTwoAvailableRecordsAndLeaveTheConsentsAsTheyWere)
{
    commitNewProfile();
    const auto activeBefore = consentRecords(CloudConsentScope::active);
    // Generations go on from the commit's two checks.
    EXPECT_EQ(recheck(std::set{translation}), LocalAvailabilityCheckOutcome::committed(committed));
    EXPECT_EQ(recordOf(translation)->generation, 3);
    EXPECT_EQ(recheck(), LocalAvailabilityCheckOutcome::committed(committed));
    EXPECT_EQ(recordOf(transcription)->generation, 4);
    EXPECT_EQ(recordOf(translation)->generation, 5);
    for (const auto stage : {transcription, translation})
        EXPECT_EQ(recordOf(stage)->status, AvailabilityStatus::available);
    EXPECT_EQ(consentRecords(CloudConsentScope::active), activeBefore);
    EXPECT_TRUE(consentRecords(CloudConsentScope::validationScoped).empty());
    ASSERT_EQ(checker->calls.size(), 3u);
    for (const auto& call : checker->calls)
        EXPECT_TRUE(call.withLease && call.withDraftConsent);
    EXPECT_EQ(store->profile(committed.id), committed) << "a re-check writes no profile";
}

TEST_F(CloudRecheckTest, Ends)
{
    using L = LocalAvailabilityCheckOutcome;
    using R = ScriptedValidator::Result;
    struct Case {
        const char* name;
        std::function<void(CloudRecheckTest&)> script;
        L expected;
        std::optional<std::string> recordedCode;  // "" for a record without code; nothing: no record
    };
    const auto probeFails = [](ModelProviderFailureCode code) {
        return [code](CloudRecheckTest& t) {
            t.validator->answers[translation] = [code](const auto&) {
                return R(std::unexpect, failure(translation, code));
            };
        };
    };
    const Case cases[] = {
        {"probe rate limited", probeFails(ModelProviderFailureCode::rateLimited),
         L::unavailable(translation, ModelProviderFailureCode::rateLimited), "rateLimited"},
        {"probe answered cancelled", probeFails(ModelProviderFailureCode::cancelled),
         L::unavailable(translation, ModelProviderFailureCode::cancelled), "cancelled"},
        {"probe for another model",
         [](CloudRecheckTest& t) {
             t.validator->answers[translation] = [](const auto& request) {
                 auto record = providers::ProviderStageCapabilityRecord::verified(
                     request.profile, request.stage, request.route, request.direction, Date{4100});
                 record.modelID = "other";
                 return R(record);
             };
         },
         L::unavailable(translation, ModelProviderFailureCode::protocolViolation), "protocolViolation"},
        {"check unavailable",
         [](CloudRecheckTest& t) {
             t.checker->statuses[translation] =
                 Status::unavailable(failure(translation, ModelProviderFailureCode::quotaExceeded));
         },
         L::unavailable(translation, ModelProviderFailureCode::quotaExceeded), "quotaExceeded"},
        {"the service does not translate the direction",
         [](CloudRecheckTest& t) {
             t.checker->statuses[translation] =
                 Status::unavailable(failure(translation, ModelProviderFailureCode::capabilityMismatch));
             t.checker->offers[translation] = {{{"ja"}, {"zh-Hant"}}};
         },
         L::unavailable(translation, DirectionRefusal{{{"en"}, {"zh-Hant"}}, {{{"ja"}, {"zh-Hant"}}}}),
         "capabilityMismatch"},
        {"check timed out", [](CloudRecheckTest& t) { t.checker->statuses[translation] = Status::timedOut(); },
         L::unavailable(translation, ModelProviderFailureCode::serviceUnavailable), ""},
        {"route of another fingerprint",
         [](CloudRecheckTest& t) {
             t.checker->statuses[translation] = Status::available(routeFor(t.committed, translation, "fp-other"));
         },
         L::unavailable(translation, ModelProviderFailureCode::protocolViolation), "protocolViolation"},
        {"check cancelled by the checker",
         [](CloudRecheckTest& t) {
             t.checker->statuses[translation] =
                 Status::unavailable(failure(translation, ModelProviderFailureCode::cancelled));
         },
         L::cancelled(), std::nullopt},
        {"edited during the check",
         [](CloudRecheckTest& t) {
             t.checker->hook = [&t](ModelStage stage) {
                 if (stage == translation)
                     t.editElsewhere();
             };
         },
         L::commitFailed(), std::nullopt},
        {"consent revoked during the probe",
         [](CloudRecheckTest& t) {
             t.validator->hook = [&t](ModelStage stage) {
                 if (stage == translation)
                     t.store->revokeCloudConsent(t.committed.id, translation);
             };
         },
         L::rejected(), std::nullopt},
        {"cancelled during the probe",
         [](CloudRecheckTest& t) {
             t.validator->hook = [&t](ModelStage stage) {
                 if (stage == translation)
                     t.cancelTask();
             };
         },
         L::cancelled(), std::nullopt},
        {"validation consent not written",
         [](CloudRecheckTest& t) {
             t.checker->hook = [&t](ModelStage stage) {
                 if (stage == translation)
                     t.writesToFail = 1;
             };
         },
         L::commitFailed(), std::nullopt},
        {"probe success already recorded",
         [](CloudRecheckTest& t) {
             t.validator->hook = [&t](ModelStage stage) {
                 if (stage == translation) {
                     ASSERT_TRUE(t.consentCoordinator->recordSemanticProbeSucceeded(
                         t.validator->requests.back().validationConsent, Date{6000}));
                 }
             };
         },
         L::cancelled(), std::nullopt},
        {"availability record not written",
         [](CloudRecheckTest& t) {
             t.validator->hook = [&t](ModelStage stage) {
                 if (stage == translation)
                     t.writesToFail = 1;
             };
         },
         L::commitFailed(), std::nullopt},
        {"key unreadable",
         [](CloudRecheckTest& t) {
             const auto account =
                 consent::credentialAccount(t.committed.credentialReferences.at(translation).credentialID);
             t.failing = [account](platform::keychain::KeychainOperation operation, std::string_view name) {
                 return operation == platform::keychain::KeychainOperation::read && name == account;
             };
         },
         L::rejected(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        saved.reset();
        reset(documentWith({}));
        commitNewProfile();
        const auto before = recordOf(translation);
        c.script(*this);
        EXPECT_EQ(recheck(), c.expected);
        failing = nullptr;
        EXPECT_EQ(writesToFail, 0) << "the scripted write failure was not reached";
        writesToFail = 0;
        EXPECT_TRUE(consentRecords(CloudConsentScope::validationScoped).empty());
        if (store->profile(committed.id) != committed)
            continue;  // an edit drops the records of the older revision
        ASSERT_TRUE(recordOf(transcription).has_value());
        EXPECT_EQ(recordOf(transcription)->generation, 3) << "the transcription stage passed first";
        const auto after = recordOf(translation);
        if (!c.recordedCode) {
            EXPECT_EQ(after, before);
        } else {
            ASSERT_TRUE(after.has_value());
            EXPECT_NE(after->status, AvailabilityStatus::available);
            EXPECT_EQ(after->safeDiagnosticCode.value_or(""), *c.recordedCode);
        }
    }

    saved.reset();
    reset(documentWith({}));
    commitNewProfile();
    EXPECT_EQ(recheck(std::set<ModelStage>{}), LocalAvailabilityCheckOutcome::rejected());
    EXPECT_TRUE(checker->calls.empty());
}

// An intent that stops being current while the checker is handed the coordinator ends the re-check
// before any stage is checked.
TEST_F(CloudRecheckTest, AnIntentReplacedBeforeTheFirstStageEndsItCancelled)
{
    commitNewProfile();
    const auto before = document().availabilityRecords;
    onCheckerConsentSet = [this] {
        EXPECT_TRUE(consentCoordinator->beginValidationIntent(platform::randomUuid(), committed.id, {translation}));
    };
    EXPECT_EQ(recheck(), LocalAvailabilityCheckOutcome::cancelled());
    EXPECT_TRUE(checker->calls.empty());
    EXPECT_EQ(document().availabilityRecords, before);
}

TEST_F(CloudRecheckTest, WithoutAValidatorAStageThatPassesItsCheckFails)
{
    commitNewProfile();
    const auto document = this->document();
    saved.reset();
    reset(document, false);
    for (const auto& [stage, reference] : committed.credentialReferences)
        putKey(reference.credentialID);
    EXPECT_EQ(recheck(), LocalAvailabilityCheckOutcome::commitFailed());
    EXPECT_EQ(checker->calls.size(), 1u);
    EXPECT_TRUE(consentRecords(CloudConsentScope::validationScoped).empty());
}

}  // namespace
}  // namespace velmora::models::commit_testing
