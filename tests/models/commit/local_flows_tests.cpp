#include "commit_fixture.hpp"

#include "models/drafts/profile_draft.hpp"

namespace velmora::models::commit_testing {
namespace {

using Outcome = LocalAvailabilityCheckOutcome;
using Status = providers::ProviderAvailabilityStatus;

class LocalFlowsTest : public CommitTest {
public:
    // A local profile at revision 1 that still carries a key from an earlier cloud life.
    void storeLocal(bool withKey = false)
    {
        local = fixtures::localProfile("l1");
        if (withKey)
            local.credentialReferences = {{transcription, fixtures::credential(7)}};
        reset(documentWith({local}));
        if (withKey)
            putKey(fixtures::credential(7).credentialID);
    }

    Outcome checkAndCommit(state::ProfileCommitCoordinating::StageInterest interest = {})
    {
        return runTask<Outcome>(
            [this, interest] { return coordinator->checkLocalServiceAndCommit(local.id, interest); });
    }

    Outcome recheck(std::optional<std::set<ModelStage>> stages = std::nullopt,
                    state::ProfileCommitCoordinating::StageInterest interest = {})
    {
        return runTask<Outcome>(
            [this, stages, interest] { return coordinator->recheckLocalProfile(local, stages, interest); });
    }

    std::vector<AvailabilityRecord> records() const { return document().availabilityRecords; }

    ModelProfile local;
};

TEST_F(LocalFlowsTest, EveryStageAvailableCommitsTheNextRevisionWithTheValidatedRoutes)
{
    storeLocal(true);
    checker->statuses[transcription] = Status::available(routeFor(local, transcription, "fp-new-asr"));
    checker->statuses[translation] = Status::available(routeFor(local, translation, "fp-new-mt"));
    const auto outcome = checkAndCommit();
    ASSERT_EQ(outcome.kind, Outcome::Case::committed) << describe(outcome);
    const auto& committed = *outcome.profile;
    EXPECT_EQ(store->profile(local.id), committed);
    EXPECT_EQ(committed.revision, 2);
    EXPECT_TRUE(committed.credentialReferences.empty());
    EXPECT_EQ(committed.createdAt, local.createdAt);
    EXPECT_EQ(committed.stageConfigurations.at(transcription).capabilityFingerprint, "fp-new-asr");
    EXPECT_EQ(committed.stageConfigurations.at(translation).capabilityFingerprint, "fp-new-mt");
    auto expected = committed.stageConfigurations;
    expected.at(transcription).capabilityFingerprint =
        local.stageConfigurations.at(transcription).capabilityFingerprint;
    expected.at(translation).capabilityFingerprint = local.stageConfigurations.at(translation).capabilityFingerprint;
    EXPECT_EQ(expected, local.stageConfigurations) << "only the routes' values change";
    ASSERT_EQ(records().size(), 2u);
    EXPECT_EQ(records()[0].generation, 1) << "the first check after launch";
    EXPECT_EQ(records()[1].generation, 2);
    for (const auto& record : records()) {
        EXPECT_EQ(record.profileRevision, 2);
        EXPECT_EQ(record.checkedAt, committed.updatedAt);
        EXPECT_EQ(record.status, AvailabilityStatus::available);
    }
    EXPECT_TRUE(keychainAccounts().empty()) << "the replaced revision's key is released";
    for (const auto& call : checker->calls)
        EXPECT_FALSE(call.withLease || call.withDraftConsent);
}

// A failure is recorded once, replacing the profile's records for the direction; every other end
// writes nothing.
TEST_F(LocalFlowsTest, CheckAndCommitEnds)
{
    struct Case {
        const char* name;
        std::function<void(LocalFlowsTest&)> script;
        Outcome expected;
        std::optional<AvailabilityStatus> recorded;
        std::size_t checks;
    };
    const auto atCheck = [](ModelStage wanted, std::function<void(LocalFlowsTest&)> action) {
        return [=](LocalFlowsTest& t) {
            t.checker->hook = [=, &t](ModelStage stage) {
                if (stage == wanted)
                    action(t);
            };
        };
    };
    const Case cases[] = {
        {"transcription fails",
         [](LocalFlowsTest& t) {
             t.checker->statuses[transcription] =
                 Status::unavailable(failure(transcription, ModelProviderFailureCode::connectionFailure));
         },
         Outcome::unavailable(transcription, ModelProviderFailureCode::connectionFailure),
         AvailabilityStatus::unavailable, 1},
        {"translation's service does not serve the direction",
         [](LocalFlowsTest& t) {
             t.checker->statuses[translation] =
                 Status::unavailable(failure(translation, ModelProviderFailureCode::capabilityMismatch));
             t.checker->offers[translation] = {{{"ja"}, {"zh-Hant"}}};
         },
         Outcome::unavailable(translation, DirectionRefusal{{{"en"}, {"zh-Hant"}}, {{{"ja"}, {"zh-Hant"}}}}),
         AvailabilityStatus::unavailable, 2},
        {"translation times out", [](LocalFlowsTest& t) { t.checker->statuses[translation] = Status::timedOut(); },
         Outcome::unavailable(translation, ModelProviderFailureCode::serviceUnavailable), AvailabilityStatus::timedOut,
         2},
        {"checker cancelled the check",
         [](LocalFlowsTest& t) {
             t.checker->statuses[transcription] =
                 Status::unavailable(failure(transcription, ModelProviderFailureCode::cancelled));
         },
         Outcome::cancelled(), std::nullopt, 1},
        {"saved elsewhere during a check",
         atCheck(transcription,
                 [](LocalFlowsTest& t) { t.store->commit(ProfileDraft::editing(*t.store->profile(t.local.id))); }),
         Outcome::commitFailed(), std::nullopt, 1},
        {"deleted during a check",
         atCheck(translation, [](LocalFlowsTest& t) { t.store->deleteProfile(t.local.id, {}); }),
         Outcome::commitFailed(), std::nullopt, 2},
        {"cancelled during a check", atCheck(translation, [](LocalFlowsTest& t) { t.cancelTask(); }),
         Outcome::cancelled(), std::nullopt, 2},
        {"the store refuses the commit", atCheck(translation, [](LocalFlowsTest& t) { t.failWrites = true; }),
         Outcome::commitFailed(), std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        storeLocal(true);
        // An earlier record of the profile for this direction, which a failure replaces.
        main.run(coordinator->recheckLocalProfile(local, std::set{transcription}, {}));
        ASSERT_EQ(records().size(), 1u);
        checker->calls.clear();
        c.script(*this);
        EXPECT_EQ(checkAndCommit(), c.expected);
        failWrites = false;
        EXPECT_EQ(checker->calls.size(), c.checks);
        if (c.recorded) {
            ASSERT_EQ(records().size(), 1u);
            EXPECT_EQ(records()[0].status, *c.recorded);
            EXPECT_EQ(records()[0].stage, c.expected.stage);
            EXPECT_EQ(records()[0].safeDiagnosticCode.has_value(), *c.recorded == AvailabilityStatus::unavailable);
        } else if (store->document().isReady()) {
            EXPECT_LE(records().size(), 1u);
        }
        if (const auto stored = store->profile(local.id); stored && c.expected != Outcome::commitFailed()) {
            EXPECT_EQ(stored->revision, 1) << "no new revision";
        }
        EXPECT_EQ(keychainAccounts().size(), 1u) << "nothing released";
    }
}

TEST_F(LocalFlowsTest, ACallerThatLostInterestAfterTheLastCheckGetsNothingWritten)
{
    storeLocal();
    bool wanted = true;
    checker->hook = [&](ModelStage stage) {
        if (stage == translation)
            wanted = false;
    };
    EXPECT_EQ(checkAndCommit([&](ModelStage) { return wanted; }), Outcome::cancelled());
    EXPECT_EQ(store->profile(local.id), local);
    EXPECT_TRUE(records().empty());
    EXPECT_EQ(coordinator->generationCounter(), 2);
}

TEST_F(LocalFlowsTest, TwoOverlappingChecksOfOneProfileCommitOnce)
{
    storeLocal();
    auto first = runtime::Task<Outcome>::spawn(
        main.executor(), [this] { return coordinator->checkLocalServiceAndCommit(local.id, {}); });
    auto second = runtime::Task<Outcome>::spawn(
        main.executor(), [this] { return coordinator->checkLocalServiceAndCommit(local.id, {}); });
    const auto a = main.run(first.value());
    const auto b = main.run(second.value());
    EXPECT_EQ((a.kind == Outcome::Case::committed) + (b.kind == Outcome::Case::committed), 1)
        << describe(a) << " " << describe(b);
    EXPECT_EQ(store->profile(local.id)->revision, 2);
}

TEST_F(LocalFlowsTest, RecheckRecordsEachStageAsItEnds)
{
    storeLocal();
    const auto matching = [&](ModelStage stage) {
        auto route = routeFor(local, stage);
        route.capabilityFingerprint = local.stageConfigurations.at(stage).capabilityFingerprint;
        return Status::available(route);
    };
    checker->statuses[transcription] = matching(transcription);
    checker->statuses[translation] = matching(translation);
    EXPECT_EQ(recheck(), Outcome::committed(local));
    ASSERT_EQ(records().size(), 2u);
    EXPECT_LT(records()[0].generation, records()[1].generation);

    // Another model on translation: a protocol mismatch, recorded; transcription keeps its record.
    auto otherModel = routeFor(local, translation);
    otherModel.capabilityFingerprint = local.stageConfigurations.at(translation).capabilityFingerprint;
    otherModel.modelID = "other";
    checker->statuses[translation] = Status::available(otherModel);
    EXPECT_EQ(recheck(), Outcome::unavailable(translation, ModelProviderFailureCode::protocolViolation));
    ASSERT_EQ(records().size(), 2u);
    const auto mismatch = records()[1];
    EXPECT_EQ(mismatch.stage, translation);
    EXPECT_EQ(mismatch.status, AvailabilityStatus::unavailable);
    EXPECT_EQ(mismatch.safeDiagnosticCode, "protocolViolation");
    EXPECT_EQ(mismatch.userMessage, "翻譯服務回應不符合相容協定，請檢查模型設定。");
    EXPECT_EQ(records()[0].status, AvailabilityStatus::available);

    // A direction the service does not translate says what it translates instead.
    checker->statuses[translation] =
        Status::unavailable(failure(translation, ModelProviderFailureCode::capabilityMismatch));
    checker->offers[translation] = {{{"ja"}, {"zh-Hant"}}};
    EXPECT_EQ(recheck(std::set{translation}),
              Outcome::unavailable(translation, DirectionRefusal{{{"en"}, {"zh-Hant"}}, {{{"ja"}, {"zh-Hant"}}}}));
    EXPECT_EQ(records()[1].safeDiagnosticCode, "capabilityMismatch");

    checker->statuses[transcription] = Status::timedOut();
    EXPECT_EQ(recheck(std::set{transcription}),
              Outcome::unavailable(transcription, ModelProviderFailureCode::serviceUnavailable));
    EXPECT_EQ(records()[1].status, AvailabilityStatus::timedOut);
    EXPECT_FALSE(records()[1].safeDiagnosticCode || records()[1].userMessage);

    const auto before = checker->calls.size();
    EXPECT_EQ(recheck(std::set<ModelStage>{}), Outcome::rejected());
    EXPECT_EQ(checker->calls.size(), before);
    local.revision = 5;
    EXPECT_EQ(recheck(), Outcome::commitFailed()) << "a profile the store no longer holds at that revision";
}

}  // namespace
}  // namespace velmora::models::commit_testing
