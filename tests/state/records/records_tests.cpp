#include "state/records/failure_texts.hpp"
#include "state/records/provider_failure_presentation.hpp"
#include "state/records/stall_recovery.hpp"
#include "state/records/termination_race.hpp"
#include "state/records/usage_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace velmora::state {
namespace {

using namespace std::chrono_literals;
using core::SafeSourceFailureCategory;
using providers::ModelProviderRecoveryAction;
using providers::ProviderOutcomeCertainty;
using providers::ProviderRetryDisposition;

TEST(StallRecoveryPolicy, BackoffPicksTheAttemptsElementAndReusesTheLast)
{
    const StallRecoveryPolicy standard;
    const StallRecoveryPolicy none{3, 600, {}};
    const StallRecoveryPolicy shortList{5, 600, {2}};
    struct Case {
        const StallRecoveryPolicy* policy;
        std::int64_t attempt;
        double seconds;
    } cases[] = {
        {&standard, 1, 0}, {&standard, 2, 3}, {&standard, 3, 10}, {&standard, 4, 10},
        {&none, 1, 0},     {&none, 3, 0},     {&shortList, 1, 2}, {&shortList, 4, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.policy->backoffForAttempt(c.attempt), c.seconds) << c.attempt;
}

TEST(StallRecoveryPolicy, WindowKeepsAnAttemptExactlyItsLengthOld)
{
    const runtime::BootClock::time_point t0{};
    const StallAttemptTimes attempts{t0, t0 + 100s};
    EXPECT_EQ(attemptsInWindow(attempts, t0 + 600s, 600), attempts);
    EXPECT_EQ(attemptsInWindow(attempts, t0 + 650s, 600), StallAttemptTimes{t0 + 100s});
    EXPECT_EQ(attemptsInWindow(attempts, t0 + 601s + 100s, 600), StallAttemptTimes{});
}

TEST(StallRecoveryPolicy, NoticeNamesTheAttempt)
{
    EXPECT_EQ(stallRecoveryNotice(2, 3), "語音識別引擎停止回應，正在自動重新啟動（第 2／3 次）…");
}

TEST(TerminationPreparationRace, FirstOutcomeWins)
{
    TerminationPreparationRace race;
    EXPECT_FALSE(race.isDecided());
    EXPECT_TRUE(race.finish(TerminationPreparationRace::Outcome::deadlineReached));
    EXPECT_FALSE(race.finish(TerminationPreparationRace::Outcome::stopCompleted));
    boost::asio::io_context io;
    std::optional<TerminationPreparationRace::Outcome> outcome;
    boost::asio::co_spawn(
        io, [&]() -> runtime::Awaitable<void> { outcome = co_await race.wait(); }, boost::asio::detached);
    io.run();
    EXPECT_EQ(outcome, TerminationPreparationRace::Outcome::deadlineReached);
}

providers::ModelProviderFailure failure(models::ModelStage stage, ProviderRetryDisposition disposition,
                                        ProviderOutcomeCertainty certainty, ModelProviderRecoveryAction action)
{
    providers::ModelProviderFailure f;
    f.stage = stage;
    f.code = providers::ModelProviderFailureCode::timedOut;
    f.retryDisposition = disposition;
    f.outcomeCertainty = certainty;
    f.recoveryAction = action;
    return f;
}

TEST(ProviderFailurePresentation, TextsFollowStageDispositionCertaintyAndAction)
{
    using S = models::ModelStage;
    using D = ProviderRetryDisposition;
    using C = ProviderOutcomeCertainty;
    using A = ModelProviderRecoveryAction;
    const std::string billing = "自動重試或結果不明可能產生額外費用；App 無法保證 exactly-once billing。";
    const std::string outcome = "結果不明：供應者可能已接受請求，但 App 未取得可驗證結果。";
    struct Case {
        providers::ModelProviderFailure failure;
        ProviderFailurePresentation expected;
    } cases[] = {
        {failure(S::transcription, D::none, C::knownFailure, A::retrySession),
         {"語音識別需要處理",
          "P · m · 語音識別",
          "安全錯誤碼：timedOut",
          "本次未執行自動重試。",
          {},
          {},
          "重新開始字幕"}},
        {failure(S::translation, D::retryableOnce, C::knownFailure, A::editProfile),
         {"翻譯需要處理",
          "P · m · 翻譯",
          "安全錯誤碼：timedOut",
          "供應者允許的單次自動重試已用盡。",
          {},
          billing,
          "修改模型設定"}},
        {failure(S::transcription, D::permanent, C::unknownAcceptance, A::restoreAppleDefault),
         {"語音識別需要處理", "P · m · 語音識別", "安全錯誤碼：timedOut", "此錯誤不會自動重試。", outcome, billing,
          "恢復本機預設"}},
        {failure(S::transcription, D::manualOnly, C::knownFailure, A::replaceCredential),
         {"語音識別需要處理",
          "P · m · 語音識別",
          "安全錯誤碼：timedOut",
          "不會自動重試；請由你決定是否再次嘗試。",
          {},
          {},
          "更新憑證"}},
        {failure(S::transcription, D::none, C::knownFailure, A::retryAvailability),
         {"語音識別需要處理",
          "P · m · 語音識別",
          "安全錯誤碼：timedOut",
          "本次未執行自動重試。",
          {},
          {},
          "重新檢查可用性"}},
        {failure(S::transcription, D::none, C::knownFailure, A::selectDifferentProfile),
         {"語音識別需要處理",
          "P · m · 語音識別",
          "安全錯誤碼：timedOut",
          "本次未執行自動重試。",
          {},
          {},
          "改選其他模型"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(makeProviderFailurePresentation(c.failure, "P", "m"), c.expected) << c.expected.actionLabel;
}

// A running session's translation ended by a service that could not be reached names the step
// that brings it back (captions started again once the service runs), never an edit of settings
// that passed; every other failure is told as it came.
TEST(RuntimeTranslationFailure, AnUnreachableServiceOffersStartingAgain)
{
    using Code = providers::ModelProviderFailureCode;
    using S = models::ModelStage;
    using A = ModelProviderRecoveryAction;
    const auto from = [](Code code, S stage, const char* provider) {
        return providers::ModelProviderFailure::fromError(
            std::make_exception_ptr(providers::ProviderOperationFailure(code, ProviderRetryDisposition::none,
                                                                        ProviderOutcomeCertainty::knownFailure)),
            stage, models::ModelProfileID{"p"}, providers::ProviderID{provider});
    };
    const std::string step = "請確認服務正在執行，再按「停止字幕」後按「開始字幕」，翻譯就會恢復。";
    struct Case {
        const char* name;
        providers::ModelProviderFailure failure;
        std::optional<std::string> message;  // none: unchanged
    } cases[] = {
        {"an Ollama service that ended", from(Code::connectionFailure, S::translation, "ollama.native.v1"),
         "翻譯無法連線到 Ollama 服務。" + step},
        {"an Ollama service that answers unavailable",
         from(Code::serviceUnavailable, S::translation, "ollama.native.v1"), "翻譯無法連線到 Ollama 服務。" + step},
        {"an external service that ended", from(Code::connectionFailure, S::translation, "external.compatible.v1"),
         "翻譯無法連線到所選服務。" + step},
        {"a service that answers unavailable", from(Code::serviceUnavailable, S::translation, "openai.compatible.v1"),
         "翻譯服務目前不可用。" + step},
        {"settings the service refuses", from(Code::authentication, S::translation, "ollama.native.v1"), std::nullopt},
        {"an answer out of protocol", from(Code::protocolViolation, S::translation, "ollama.native.v1"), std::nullopt},
        {"speech, which stops captions", from(Code::connectionFailure, S::transcription, "ollama.native.v1"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto told = runtimeTranslationFailure(c.failure);
        if (!c.message) {
            EXPECT_EQ(told, c.failure);
            continue;
        }
        EXPECT_EQ(told.userMessage, *c.message);
        EXPECT_EQ(told.recoveryAction, A::retrySession);
        EXPECT_EQ(told.retryDisposition, ProviderRetryDisposition::manualOnly);
        EXPECT_EQ(told.code, c.failure.code);
        EXPECT_EQ(told.safeDiagnostics, c.failure.safeDiagnostics);
        // Its card: no "此錯誤不會自動重試。", and the action starts captions again.
        const auto shown = makeProviderFailurePresentation(told, "P", "m");
        EXPECT_EQ(shown.retrySummary, "不會自動重試；請由你決定是否再次嘗試。");
        EXPECT_EQ(shown.actionLabel, "重新開始字幕");
    }
}

TEST(GatePresentation, TextsByIssue)
{
    using Issue = models::DirectionCompatibilityIssue;
    const auto translation =
        makeLanguageDirectionGatePresentation(Issue::unsupportedBySelectedModel(models::ModelStage::translation));
    EXPECT_EQ(
        translation.message,
        "目前選用的翻譯模型不支援此語言方向。請改選支援此方向的模型，或改回相容的語言方向；系統不會自動改用其他模型。");
    EXPECT_EQ(translation.secondaryActionLabel, "調整語言方向");
    const auto transcription =
        makeLanguageDirectionGatePresentation(Issue::unsupportedBySelectedModel(models::ModelStage::transcription));
    EXPECT_TRUE(transcription.message.starts_with("目前選用的語音識別模型"));
    EXPECT_NE(transcription, translation);
    EXPECT_EQ(makeLanguageDirectionGatePresentation(Issue::unsupportedByAllModels()).primaryActionLabel,
              "前往模型設定");
    const auto assets = makeLanguageDirectionGatePresentation(Issue::assetsNotReady());
    EXPECT_EQ(assets.message, "此語言方向的語言資產尚未就緒。請在語言設定完成下載後再開始字幕。");
    EXPECT_EQ(assets.primaryActionLabel, "開啟語言設定");
    EXPECT_FALSE(assets.secondaryActionLabel);
}

TEST(CaptureFailureMessage, TextsByCategoryAndMicrophone)
{
    using C = SafeSourceFailureCategory;
    const auto mic = capture::AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault());
    const auto app = capture::AudioSourceSelection::application({"org.example.player", "Player"});
    const auto all = capture::AudioSourceSelection::allSystemAudio();
    const std::string startFailed = "音訊擷取啟動失敗，請稍後重試；若持續發生，請重新啟動 App。";
    struct Case {
        C category;
        const capture::AudioSourceSelection* selection;
        std::string text;
    } cases[] = {
        {C::permissionRequired, &mic, "尚未取得麥克風權限。"},
        {C::permissionRequired, &app, "尚未取得系統音訊錄製權限。"},
        {C::sourceIdentityChanged, &mic, "選定的麥克風已不可用（可能已拔除或被停用）。請重新選擇輸入裝置後再開始。"},
        {C::sourceUnavailable, &app, "選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。"},
        {C::catalogRefreshFailed, &all, "來源清單更新失敗，請重新整理後再試。"},
        {C::captureStartFailed, &mic, startFailed},
        {C::switchTimedOut, &all, startFailed},
        {C::switchFailed, &app, startFailed},
        {C::unknownSafeFailure, &all, startFailed},
        {C::captureInterrupted, &mic, "擷取在啟動過程中被系統事件中斷，請重新按「開始字幕」。"},
        {C::unsupportedSource, &all, "此來源目前尚未支援。"},
        // Whatever was chosen: the server is named, and no permission.
        {C::audioServerUnavailable, &app,
         "音訊伺服器（PipeWire 或 "
         "PulseAudio）無法連線或沒有回應。請確認它正在執行（沒有回應時請重新啟動它）後，再按「開始字幕」。"},
        {C::audioServerUnavailable, &mic,
         "音訊伺服器（PipeWire 或 "
         "PulseAudio）無法連線或沒有回應。請確認它正在執行（沒有回應時請重新啟動它）後，再按「開始字幕」。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(captureFailureMessage(c.category, *c.selection), c.text) << static_cast<int>(c.category);
}

providers::ResolvedStageSnapshot stage(models::ModelStage which, platform::Uuid id, std::string provider,
                                       models::ExecutionLocation location)
{
    providers::ResolvedStageSnapshot snapshot;
    snapshot.assignment.assignmentID = id;
    snapshot.assignment.stage = which;
    snapshot.assignment.providerID = {std::move(provider)};
    snapshot.assignment.executionLocation = location;
    snapshot.assignment.capabilityFingerprint = "fp";
    return snapshot;
}

TEST(UsageIdentities, BoundaryFromRouteLocationAndDescriptor)
{
    providers::ModelProviderDescriptor onDevice;
    onDevice.displayName = "PocketSphinx 語音辨識";
    onDevice.boundaryPolicy = providers::ProviderBoundaryPolicy::onDevice;
    const ProviderDescriptorLookup lookup = [&](const providers::ProviderID& id) {
        return id.rawValue == "device" ? &onDevice : nullptr;
    };
    const platform::Uuid a{{1}}, b{{2}};
    using L = models::ExecutionLocation;
    struct Case {
        const char* name;
        providers::ResolvedStageSnapshot transcription;
        std::string summary;
        std::string providerName;
    } cases[] = {
        {"device", stage(models::ModelStage::transcription, a, "device", L::appleOnDevice), "本機裝置內",
         "PocketSphinx 語音辨識"},
        {"unregistered", stage(models::ModelStage::transcription, a, "other", L::appleOnDevice), "處理邊界未能確認",
         "other"},
        {"cloudWithoutRoute", stage(models::ModelStage::transcription, a, "device", L::cloudService),
         "處理邊界未能確認", "PocketSphinx 語音辨識"},
    };
    for (const auto& c : cases) {
        const models::SessionModelSnapshot snapshot(
            {}, Date{0}, c.transcription, stage(models::ModelStage::translation, b, "device", L::appleOnDevice),
            {{"en"}, {"es"}});
        const auto identities = makeSessionUsageStageIdentities(snapshot, lookup);
        ASSERT_EQ(identities.size(), 2u) << c.name;
        EXPECT_EQ(identities.at(a).boundarySummary, c.summary) << c.name;
        EXPECT_EQ(identities.at(a).providerDisplayName, c.providerName) << c.name;
        EXPECT_EQ(identities.at(a).routeFingerprint, "fp");
    }
    EXPECT_EQ(boundarySummary(providers::ProcessingBoundary::sameDeviceService), "同一部電腦的服務");
    EXPECT_EQ(boundarySummary(providers::ProcessingBoundary::localAreaNetwork), "區域網路服務");
    EXPECT_EQ(boundarySummary(providers::ProcessingBoundary::publicCloud), "公開雲端");

    // One assignment identifier for both stages: the translation stage's identity stays.
    const models::SessionModelSnapshot shared(
        {}, Date{0}, stage(models::ModelStage::transcription, a, "device", L::appleOnDevice),
        stage(models::ModelStage::translation, a, "device", L::appleOnDevice), {{"en"}, {"es"}});
    const auto one = makeSessionUsageStageIdentities(shared, lookup);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one.at(a).stage, models::ModelStage::translation);
}

}  // namespace
}  // namespace velmora::state
