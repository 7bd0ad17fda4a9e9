#include "availability_fixture.hpp"
#include "state/presentation/recovery/recovery_card.hpp"

#include <gtest/gtest.h>

namespace velmora::state::testing {
namespace {

using models::AvailabilityStatus;
using Outcome = LocalAvailabilityCheckOutcome;

const core::LanguageDirection enEs{{"en"}, {"es"}};
const core::LanguageDirection enJa{{"en"}, {"ja"}};

class AvailabilityChecksTest : public AvailabilityFixture {
protected:
    std::vector<std::string> operations() const
    {
        std::vector<std::string> result;
        for (const auto& call : coordinator->calls)
            result.push_back(call.operation + " " + call.profileID.rawValue);
        return result;
    }
};

// ---- Currency ----

TEST_F(AvailabilityChecksTest, RequestCurrencyFollowsDirectionRevisionAuthorityWorkAndSelection)
{
    buildState(document(enEs, localID, localID));
    ASSERT_TRUE(stateModel().cloudRequestAuthorityReady());
    const auto base = revalidation(localID, std::nullopt);
    EXPECT_TRUE(base.requiredWork.size() == 2 && base.requiredWork[0].generation == 0);

    struct Case {
        const char* name;
        std::function<AvailabilityCheckRequest()> request;
        bool current;
    } cases[] = {
        {"never bumped target at 0", [&] { return base; }, true},
        {"no requirements",
         [&] {
             auto r = base;
             r.requiredWork.clear();
             return r;
         },
         true},
        {"target generation 1 unmet",
         [&] {
             auto r = base;
             r.requiredWork[1].generation = 1;
             return r;
         },
         false},
        {"other target language",
         [&] {
             auto r = base;
             r.direction = enJa;
             return r;
         },
         false},
        {"new revision",
         [&] {
             auto r = base;
             r.profileRevision = 2;
             return r;
         },
         false},
        {"deleted profile",
         [&] {
             auto r = base;
             r.profileID = {"gone"};
             return r;
         },
         false},
        {"selection requirement, translation selects it",
         [&] {
             auto r = base;
             r.requiredSelection = AvailabilitySelectionRequirement{ModelStage::translation, 0};
             return r;
         },
         true},
        {"selection requirement, generation moved",
         [&] {
             auto r = base;
             r.requiredSelection = AvailabilitySelectionRequirement{ModelStage::translation, 1};
             return r;
         },
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(checks().isAvailabilityCheckRequestCurrent(c.request()), c.current) << c.name;

    // Bumping one target makes only requests that need it stale.
    checks().advanceAvailabilityWorkGeneration({localID}, {ModelStage::translation});
    EXPECT_FALSE(checks().isAvailabilityCheckRequestCurrent(base));
    auto onlyTranscription = base;
    onlyTranscription.requiredWork.resize(1);
    EXPECT_TRUE(checks().isAvailabilityCheckRequestCurrent(onlyTranscription));
}

TEST_F(AvailabilityChecksTest, SelectionRequirementReadsTheStagesOwnSelectionAndAReadyDocument)
{
    buildState(document(enEs, cloudID, localID));
    auto request = revalidation(localID, std::nullopt);
    request.requiredSelection = AvailabilitySelectionRequirement{ModelStage::translation, 0};
    EXPECT_TRUE(checks().isAvailabilityCheckRequestCurrent(request));
    request.requiredSelection->stage = ModelStage::transcription;
    EXPECT_FALSE(checks().isAvailabilityCheckRequestCurrent(request)) << "transcription selects the cloud profile";

    // A document that is no longer ready (a newer version wrote it) makes the request stale.
    request.requiredSelection->stage = ModelStage::translation;
    store->loadDocument();
    ASSERT_TRUE(defaults::DefaultsEntry(defaults, models::ModelProfileStore::defaultsKey)
                    .write(defaults::Data{R"({"schemaVersion": 99})"}));
    store->loadDocument();
    ASSERT_FALSE(store->document().isReady());
    EXPECT_FALSE(checks().isAvailabilityCheckRequestCurrent(request));
}

TEST_F(AvailabilityChecksTest, CloudRequestsNeedTheRequestAuthorityLocalOnesDoNot)
{
    buildState(document(enEs));
    const auto cloudRequest = revalidation(cloudID, std::nullopt);
    const auto localRequest = revalidation(localID, std::nullopt);
    EXPECT_TRUE(checks().isAvailabilityCheckRequestCurrent(cloudRequest));
    stateModel().setCloudRequestAuthorityReady(false);
    EXPECT_FALSE(checks().isAvailabilityCheckRequestCurrent(cloudRequest));
    EXPECT_TRUE(checks().isAvailabilityCheckRequestCurrent(localRequest));
}

// ---- Runs ----

TEST_F(AvailabilityChecksTest, ASecondCallerForTheSameCheckWaitsAndSharesTheOutcome)
{
    buildState(document(enEs));
    coordinator->hold = true;
    const auto request = revalidation(localID, std::set{ModelStage::translation});
    auto first = startRevalidation(request, checks().beginAvailabilityStatusOperation());
    settle();
    ASSERT_EQ(coordinator->held.size(), 1u);
    EXPECT_EQ(status(), "正在重新驗證模型可用性…");

    // Only the requirements differ: still the same check.
    auto second = request;
    second.requiredWork.clear();
    const auto generation = checks().beginAvailabilityStatusOperation();
    auto waiting = startRevalidation(second, generation);
    settle();
    EXPECT_EQ(status(), "此模型已有檢查進行中，完成後會接續處理。");
    ASSERT_EQ(stateModel().availabilityCheckRuns().at({localID}).waiters.size(), 1u);

    coordinator->held[0].complete(Outcome::committed(local));
    EXPECT_EQ(result(first)->kind, Outcome::Case::committed);
    EXPECT_EQ(result(waiting)->kind, Outcome::Case::committed);
    EXPECT_EQ(coordinator->calls.size(), 1u);
    EXPECT_EQ(stateModel().revalidationAttemptCountForTesting(), 1);
    EXPECT_TRUE(stateModel().availabilityCheckRuns().empty());
    EXPECT_EQ(status(), "模型已完成目前語言方向的驗證，可以開始。");
}

TEST_F(AvailabilityChecksTest, AWaiterForAnotherCheckOrAnEndWithoutSharingRetriesAndRunsItsOwn)
{
    struct Case {
        const char* name;
        std::optional<std::set<ModelStage>> secondStages;
        Outcome firstOutcome;
    } cases[] = {
        {"other stage set", std::set{ModelStage::transcription}, Outcome::committed(models::ModelProfile{})},
        {"first cancelled", std::set{ModelStage::translation}, Outcome::cancelled()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buildState(document(enEs));
        coordinator->hold = true;
        auto first = startRevalidation(revalidation(localID, std::set{ModelStage::translation}),
                                       checks().beginAvailabilityStatusOperation());
        settle();
        auto second =
            startRevalidation(revalidation(localID, c.secondStages), checks().beginAvailabilityStatusOperation());
        settle();
        ASSERT_EQ(coordinator->held.size(), 1u);
        coordinator->held[0].complete(c.firstOutcome);
        settle();
        ASSERT_EQ(coordinator->held.size(), 2u) << "the waiter ran its own check";
        EXPECT_EQ(coordinator->calls[1].stages, c.secondStages);
        coordinator->held[1].complete(Outcome::rejected());
        EXPECT_EQ(result(second)->kind, Outcome::Case::rejected);
        EXPECT_EQ(result(first)->kind, c.firstOutcome.kind);
    }
}

TEST_F(AvailabilityChecksTest, ACancelledWaiterIsResumedOnceAndTheFinishLeavesIt)
{
    buildState(document(enEs));
    coordinator->hold = true;
    const auto request = revalidation(localID, std::nullopt);
    auto first = startRevalidation(request, checks().beginAvailabilityStatusOperation());
    settle();
    const auto generation = checks().beginAvailabilityStatusOperation();
    auto waiter = startRevalidation(request, generation);
    settle();
    ASSERT_EQ(stateModel().availabilityCheckRuns().at({localID}).waiters.size(), 1u);

    waiter.cancel();
    EXPECT_EQ(result(waiter)->kind, Outcome::Case::cancelled);
    settle();
    EXPECT_TRUE(stateModel().availabilityCheckRuns().at({localID}).waiters.empty()) << "removed from its run";
    EXPECT_EQ(status(), std::nullopt) << "the cancelled action clears its own line";

    coordinator->held[0].complete(Outcome::committed(local));
    EXPECT_EQ(result(first)->kind, Outcome::Case::committed);
    EXPECT_EQ(coordinator->calls.size(), 1u);
}

TEST_F(AvailabilityChecksTest, OnlyTheOwnerOfTheCurrentRunFinishesIt)
{
    buildState(document(enEs));
    const auto request = revalidation(localID, std::nullopt);
    const auto admission = main.run(checks().admitAvailabilityCheck({localID}, request, 0));
    ASSERT_EQ(admission.kind, AvailabilityCheckAdmission::Case::start);
    checks().finishAvailabilityCheck({localID}, platform::randomUuid(), Outcome::rejected(), true);
    ASSERT_TRUE(stateModel().availabilityCheckRuns().contains({localID}));
    EXPECT_EQ(stateModel().availabilityCheckRuns().at({localID}).id, *admission.runID);

    // A caller expecting a replaced run is answered retry at once.
    EXPECT_EQ(main.run(checks().waitForAvailabilityCheck({localID}, platform::randomUuid(), request)).kind,
              AvailabilityCheckWaitResult::Case::retry);
    checks().finishAvailabilityCheck({localID}, *admission.runID, Outcome::rejected(), true);
    EXPECT_TRUE(stateModel().availabilityCheckRuns().empty());
}

TEST_F(AvailabilityChecksTest, ANewerStatusOperationSilencesTheOlderOnesTexts)
{
    buildState(document(enEs));
    coordinator->hold = true;
    auto first = startRevalidation(revalidation(localID, std::nullopt), checks().beginAvailabilityStatusOperation());
    settle();
    EXPECT_EQ(status(), "正在重新驗證模型可用性…");
    const auto newer = checks().beginAvailabilityStatusOperation();
    checks().setStatusIfCurrent(newer, "newer");
    coordinator->held[0].complete(
        Outcome::unavailable(ModelStage::translation, providers::ModelProviderFailureCode::serviceUnavailable));
    EXPECT_EQ(result(first)->kind, Outcome::Case::unavailable);
    EXPECT_EQ(status(), "newer");
}

TEST_F(AvailabilityChecksTest, ARequestMadeStaleBeforeItStartsEndsCommitFailedWithoutACheck)
{
    buildState(document(enEs));
    auto request = revalidation(localID, std::nullopt);
    checks().advanceAvailabilityWorkGeneration({localID}, {ModelStage::transcription});
    const auto outcome = result(startRevalidation(request, checks().beginAvailabilityStatusOperation()));
    EXPECT_EQ(outcome->kind, Outcome::Case::commitFailed);
    EXPECT_TRUE(coordinator->calls.empty());
    EXPECT_EQ(status(), "設定可能已同時被修改，補驗結果未套用，請重試。");
    EXPECT_TRUE(stateModel().availabilityCheckRuns().empty());
}

TEST_F(AvailabilityChecksTest, StageCallbacksReadTheWorkGenerationsAtTheMomentTheyAreAsked)
{
    buildState(document(enEs));
    std::vector<bool> answers;
    coordinator->atAwait = [&](const ScriptedCommitCoordinator::Call& call) {
        answers.push_back(call.isStageCurrent(ModelStage::translation));
        checks().advanceAvailabilityWorkGeneration({localID}, {ModelStage::translation});
        answers.push_back(call.isStageCurrent(ModelStage::translation));
        answers.push_back(call.isStageCurrent(ModelStage::transcription));
    };
    result(startRevalidation(revalidation(localID, std::set{ModelStage::translation}),
                             checks().beginAvailabilityStatusOperation()));
    // The revalidation's request names only translation: transcription has no requirement.
    EXPECT_EQ(answers, (std::vector{true, false, true}));

    // The local check refuses a stage its request carries no requirement for.
    AvailabilityCheckRequest full{
        {localID},    1,
        enEs,         AvailabilityCheckKind::localFullCheck(),
        std::nullopt, checks().availabilityWorkRequirements({localID}, std::set{ModelStage::translation})};
    EXPECT_TRUE(checks().isLocalCheckWorkCurrent(ModelStage::translation, full));
    EXPECT_FALSE(checks().isLocalCheckWorkCurrent(ModelStage::transcription, full));
}

TEST_F(AvailabilityChecksTest, TheEditorsCheckWithAnOlderRevisionStartsNoCheck)
{
    buildState(document(std::nullopt));
    const auto outcome = main.run(checks().checkLocalProfile({localID}, 0, 0, true));
    EXPECT_EQ(outcome->kind, Outcome::Case::commitFailed);
    EXPECT_EQ(status(), "此設定已在其他地方更新，請關閉編輯器後重新開啟再檢查。");
    EXPECT_TRUE(coordinator->calls.empty());

    coordinator->answer = [&](const auto&) { return Outcome::committed(local); };
    EXPECT_EQ(main.run(checks().checkLocalProfile({localID}, 1, 0, true))->kind, Outcome::Case::committed);
    EXPECT_EQ(operations(), std::vector<std::string>{"checkLocalServiceAndCommit local.one"});
    EXPECT_EQ(status(), "地端模型檢查完成，已可選用。");
    // A cloud profile is no local check.
    EXPECT_EQ(main.run(checks().checkLocalProfile({cloudID}, std::nullopt, 0, true)), std::nullopt);
}

// A check that finds the service does not serve the direction keeps what it serves, for that
// revision, and says both on the status line; a passing check, or a failure of another kind,
// forgets it.
TEST_F(AvailabilityChecksTest, ARefusedDirectionIsKeptUntilTheProfilesCheckEndsOtherwise)
{
    buildState(document(std::nullopt));
    const models::DirectionRefusal refusal{{{"en"}, {"es"}}, {{{"en"}, {"zh-Hant"}}}};
    coordinator->answer = [&](const auto&) { return Outcome::unavailable(ModelStage::translation, refusal); };
    main.run(checks().checkLocalProfile({localID}, std::nullopt, 0, true));
    EXPECT_EQ(status(),
              "地端模型翻譯檢查未通過：服務不提供英文 → 西班牙文，只提供英文 → 繁體中文。"
              "請改用服務提供的語言方向後重新檢查。");
    ASSERT_NE(stateModel().directionRefusal({localID}, 1, ModelStage::translation), nullptr);
    EXPECT_EQ(*stateModel().directionRefusal({localID}, 1, ModelStage::translation), refusal);
    EXPECT_EQ(stateModel().directionRefusal({localID}, 2, ModelStage::translation), nullptr) << "another revision";
    EXPECT_EQ(stateModel().directionRefusal({localID}, 1, ModelStage::transcription), nullptr);

    coordinator->answer = [&](const auto&) {
        return Outcome::unavailable(ModelStage::translation, providers::ModelProviderFailureCode::connectionFailure);
    };
    main.run(checks().checkLocalProfile({localID}, std::nullopt, 0, true));
    EXPECT_TRUE(stateModel().directionRefusals().empty());

    coordinator->answer = [&](const auto&) { return Outcome::unavailable(ModelStage::translation, refusal); };
    main.run(checks().checkLocalProfile({localID}, std::nullopt, 0, true));
    coordinator->answer = [&](const auto&) { return Outcome::committed(local); };
    main.run(checks().checkLocalProfile({localID}, std::nullopt, 0, true));
    EXPECT_TRUE(stateModel().directionRefusals().empty());
}

TEST_F(AvailabilityChecksTest, ARevalidationThatEndsAfterADirectionChangeTellsSoUnlessTheSweepStartedOne)
{
    struct Case {
        const char* name;
        const char* transcription;
        const char* translation;
        std::size_t attempts;
        bool notice;
    } cases[] = {
        {"the sweep revalidates the selected local profile", localID, localID, 2, false},
        {"nothing to sweep", models::builtInSpeechAnalyzerID.data(), models::builtInTranslationSessionID.data(), 0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buildState(document(enEs, c.transcription, c.translation));
        coordinator->hold = true;
        auto running =
            startRevalidation(revalidation(cloudID, std::nullopt), checks().beginAvailabilityStatusOperation());
        settle();
        stateModel().setLanguageDirection(enJa);
        coordinator->held[0].complete(Outcome::committed(cloud));
        EXPECT_EQ(result(running)->kind, Outcome::Case::committed);
        EXPECT_EQ(stateModel().revalidationAttemptStates().size(), c.attempts);
        EXPECT_EQ(status() == "語言方向已變更，模型狀態已依目前方向更新。", c.notice) << status().value_or("");
        settle();
    }
}

// ---- Retry plans ----

TEST_F(AvailabilityChecksTest, APlanMadeBeforeTheFirstCompletedCheckIsStaleOnceOneCompleted)
{
    buildState(document(std::nullopt));
    const auto plan = checks().makeAvailabilityCheckRequest({localID}, ModelStage::translation);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->retryKind, ModelAvailabilityRetryKind::localFullCheck);
    EXPECT_EQ(plan->requiredWork.size(), 2u);
    EXPECT_TRUE(checks().isAvailabilityRetryPlanCurrent(*plan));

    // A check completes elsewhere (for the current direction).
    auto doc = document(enEs);
    store->commitTransaction({doc});
    EXPECT_FALSE(checks().isAvailabilityRetryPlanCurrent(*plan));
    main.run(checks().performAvailabilityRetry(*plan));
    EXPECT_TRUE(coordinator->calls.empty());
}

TEST_F(AvailabilityChecksTest, PlansFollowTheProfileAndTheCoordinator)
{
    buildState(document(enEs), {.coordinator = false});
    EXPECT_FALSE(checks().makeAvailabilityCheckRequest({std::string(models::builtInTranslationSessionID)},
                                                       ModelStage::translation));
    EXPECT_FALSE(checks().makeAvailabilityCheckRequest({"gone"}, ModelStage::translation));

    const auto cloudPlan = checks().makeAvailabilityCheckRequest({cloudID}, ModelStage::translation);
    ASSERT_TRUE(cloudPlan);
    EXPECT_EQ(cloudPlan->retryKind, ModelAvailabilityRetryKind::cloudCoordinatorMissing);
    main.run(checks().performAvailabilityRetry(*cloudPlan));
    EXPECT_EQ(status(), "雲端模型請重新進入編輯流程，完成資料傳輸同意與檢查後即可選用。");

    const auto localPlan = checks().makeAvailabilityCheckRequest({localID}, ModelStage::transcription);
    ASSERT_TRUE(localPlan);
    EXPECT_EQ(localPlan->retryKind, ModelAvailabilityRetryKind::localInjectedFallback);
    EXPECT_FALSE(checks().isAvailabilityRetryPlanCurrent(*cloudPlan)) << "a newer plan owns the line";
    main.run(checks().performAvailabilityRetry(*localPlan));
    EXPECT_EQ(injectedRetries, (std::vector{std::pair{std::string(localID), ModelStage::transcription}}));
}

TEST_F(AvailabilityChecksTest, TheRecoveryCardsOperationsReachTheState)
{
    buildState(document(enEs, localID, models::builtInTranslationSessionID.data()), {.coordinator = false});
    AppStateRecoveryOperations operations(state);
    const auto plan = operations.makeAvailabilityCheckRequest({cloudID}, ModelStage::transcription);
    ASSERT_TRUE(plan);
    main.run(operations.performAvailabilityRetry(*plan));
    EXPECT_EQ(status(), "雲端模型請重新進入編輯流程，完成資料傳輸同意與檢查後即可選用。");

    operations.restoreAppleDefault(ModelStage::transcription);
    EXPECT_EQ(store->document().document()->stageSelections.transcriptionProfileID.rawValue,
              models::builtInSpeechAnalyzerID);
    EXPECT_EQ(stateModel().availabilityWorkGeneration({{localID}, ModelStage::transcription}), 1u);
}

// ---- Direction sweep ----

TEST_F(AvailabilityChecksTest, TheSweepRevalidatesBothSelectedStagesTranscriptionFirstUnderOneStatusOperation)
{
    buildState(document(enEs, cloudID, cloudID));
    coordinator->hold = true;
    const auto before = stateModel().availabilityStatusOperationGeneration();
    stateModel().setLanguageDirection(enJa);
    state->directionDidChange();
    EXPECT_EQ(checks().revalidateSelectedProfilesForDirection(), 2);
    EXPECT_EQ(stateModel().availabilityStatusOperationGeneration(), before + 1);
    EXPECT_EQ(stateModel().revalidationAttemptStates().size(), 2u);
    settle();
    // The first task owns the run; the second waits for it (another stage set) and runs after it.
    ASSERT_EQ(coordinator->calls.size(), 1u);
    EXPECT_EQ(coordinator->calls[0].stages, std::set{ModelStage::transcription});
    coordinator->held[0].complete(Outcome::rejected());
    settle();
    ASSERT_EQ(coordinator->calls.size(), 2u);
    EXPECT_EQ(coordinator->calls[1].stages, std::set{ModelStage::translation});
    coordinator->held[1].complete(Outcome::rejected());
    settle();
    for (const auto& [key, attempt] : stateModel().revalidationAttemptStates())
        EXPECT_EQ(attempt, RevalidationAttemptState::admitted);

    // The same direction again starts nothing for recorded keys.
    EXPECT_EQ(checks().revalidateSelectedProfilesForDirection(), 0);
}

TEST_F(AvailabilityChecksTest, TheLanguageControllersDirectionChangeReachesTheSweep)
{
    buildState(document(enEs, localID, models::builtInTranslationSessionID.data()), {.language = true});
    ASSERT_TRUE(state->language());
    stateModel().setModelSelectionIntent(ModelStage::translation, ModelSelectionIntent{{localID}, 1, enEs, 7});
    state->language()->setLanguageDirection({"en"}, {"ja"});
    EXPECT_EQ(stateModel().languageDirection(), enJa);
    EXPECT_TRUE(stateModel().modelSelectionIntentByStage().empty()) << "the old direction's intents go";
    EXPECT_EQ(stateModel().revalidationAttemptStates().size(), 1u);
    settle();
    EXPECT_EQ(operations(), std::vector<std::string>{"recheckLocalProfile local.one"});
    EXPECT_EQ(coordinator->calls[0].stages, std::set{ModelStage::transcription});

    // Applying the same direction again sweeps without a second attempt.
    state->language()->setLanguageDirection({"en"}, {"ja"});
    settle();
    EXPECT_EQ(coordinator->calls.size(), 1u);
}

TEST_F(AvailabilityChecksTest, TheSweepSkipsWhatNeedsNoRevalidation)
{
    struct Case {
        const char* name;
        std::optional<core::LanguageDirection> checkedFor;
        const char* transcription;
        bool coordinator;
        bool runRunning;
    } cases[] = {
        {"never checked", std::nullopt, localID, true, false},
        {"built in", enEs, models::builtInSpeechAnalyzerID.data(), true, false},
        {"checked for the new direction", enJa, localID, true, false},
        {"check running", enEs, localID, true, true},
        {"no coordinator", enEs, localID, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buildState(document(c.checkedFor, c.transcription, models::builtInTranslationSessionID.data()),
                   {.coordinator = c.coordinator});
        if (c.runRunning)
            main.run(checks().admitAvailabilityCheck({localID}, revalidation(localID, std::nullopt), 0));
        stateModel().setLanguageDirection(enJa);
        EXPECT_EQ(checks().revalidateSelectedProfilesForDirection(), 0);
        EXPECT_TRUE(stateModel().revalidationAttemptStates().empty());
    }
}

TEST_F(AvailabilityChecksTest, APickBeforeAdmissionDropsThePendingAttempt)
{
    buildState(document(enEs, localID, models::builtInTranslationSessionID.data()));
    stateModel().setLanguageDirection(enJa);
    ASSERT_EQ(checks().revalidateSelectedProfilesForDirection(), 1);
    EXPECT_EQ(stateModel().revalidationAttemptStates().begin()->second, RevalidationAttemptState::pending);
    // The user picks the built-in profile before the task runs.
    store->setSelection({models::builtInSpeechAnalyzerID.data()}, ModelStage::transcription);
    stateModel().setStageSelectionGeneration(ModelStage::transcription,
                                             stateModel().incrementStageSelectionGeneration());
    settle();
    EXPECT_TRUE(stateModel().revalidationAttemptStates().empty());
    EXPECT_TRUE(coordinator->calls.empty());
}

}  // namespace
}  // namespace velmora::state::testing
