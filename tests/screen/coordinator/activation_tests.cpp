// Activation, the entry points, the chain and session starts of the screen-translation
// coordinator, over the real store and consents and a scriptable pipeline.

#include "models/session/session_engine_resolver_error.hpp"
#include "screen/coordinator/coordinator_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::screen::testing {
namespace {

using state::ScreenBlockReason;
using state::ScreenTranslationState;
using Kind = ScreenTranslationState::Kind;

const std::string permissionText = "畫面翻譯需要螢幕錄製權限。";
const std::string unusableRegionText = "上次記住的畫面區域已不在目前可見範圍內，請重新框選。";

class ActivationTest : public ::testing::Test, public CoordinatorFixture { };

TEST_F(ActivationTest, StopsAtTheFirstConditionThatDoesNotHold)
{
    struct Case {
        const char* name;
        bool consent = true;
        bool permission = true;
        core::LanguageDirection direction{core::LanguageTag("en"), core::LanguageTag("es")};
        bool offDevice = false;
        bool cloudConsent = false;
        std::optional<PersistedRegion> remembered;
        ScreenTranslationState state;
        std::optional<std::string> status;
        bool consentPrompt = false;
        bool cloudPrompt = false;
        int pickers = 0;
        int blockedEvents = 0;
    };
    const PersistedRegion onDisplay{displayUUID, Rect{10, 10, 100, 50}};
    const PersistedRegion elsewhere{"00000000-1111-4222-8333-944455556666", Rect{10, 10, 400, 200}};
    const PersistedRegion outside{displayUUID, Rect{3000, 10, 400, 200}};
    const Case cases[] = {
        {.name = "no consent",
         .consent = false,
         .state = ScreenTranslationState::of(Kind::awaitingConsent),
         .consentPrompt = true},
        {.name = "permission",
         .permission = false,
         .state = ScreenTranslationState::of(Kind::permissionBlocked),
         .status = permissionText},
        {.name = "source unreadable",
         .direction = {core::LanguageTag("de"), core::LanguageTag("es")},
         .state = ScreenTranslationState::blocked(ScreenBlockReason::sourceLanguageUnsupported),
         .status = "目前的來源語言無法由畫面辨識處理，請改選其他來源語言。",
         .blockedEvents = 1},
        {.name = "no pair",
         .direction = {core::LanguageTag("en"), core::LanguageTag("ja")},
         .state = ScreenTranslationState::blocked(ScreenBlockReason::translationAssetsNotReady),
         .status = "目前的語言方向沒有可用的翻譯配對，畫面翻譯已暫停。",
         .blockedEvents = 1},
        {.name = "pack missing",
         .direction = {core::LanguageTag("en"), core::LanguageTag("fr")},
         .state = ScreenTranslationState::blocked(ScreenBlockReason::translationAssetsNotReady),
         .status = "所選語言方向的翻譯語言包尚未就緒，畫面翻譯已暫停；請先於「設定」下載。",
         .blockedEvents = 1},
        {.name = "cloud consent",
         .offDevice = true,
         .state = ScreenTranslationState::blocked(ScreenBlockReason::screenCloudConsentMissing),
         .cloudPrompt = true},
        {.name = "no region", .state = ScreenTranslationState::of(Kind::selecting), .pickers = 1},
        {.name = "display gone",
         .remembered = elsewhere,
         .state = ScreenTranslationState::of(Kind::selecting),
         .status = unusableRegionText,
         .pickers = 1},
        {.name = "outside the display",
         .remembered = outside,
         .state = ScreenTranslationState::of(Kind::selecting),
         .status = unusableRegionText,
         .pickers = 1},
        {.name = "usable",
         .offDevice = true,
         .cloudConsent = true,
         .remembered = onDisplay,
         .state = ScreenTranslationState::of(Kind::active)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        if (c.consent)
            (void)defaults::DefaultsEntry(f.defaults, ScreenConsentCoordinator::defaultsKey).write(true);
        if (c.cloudConsent)
            (void)defaults::DefaultsEntry(f.defaults, ScreenCloudConsent::defaultsKey).write(true);
        if (c.remembered)
            (void)defaults::DefaultsEntry(f.defaults, ScreenRegionStore::defaultsKey)
                .write(defaults::Data{encodePersistedRegion(*c.remembered)});
        f.permission->granted = c.permission;
        f.direction = c.direction;
        f.offDevice = c.offDevice;
        auto& coordinator = f.make();
        coordinator.start();
        f.settle();
        EXPECT_EQ(coordinator.state(), c.state);
        EXPECT_EQ(coordinator.statusMessage(), c.status);
        EXPECT_EQ(coordinator.isPresentingScreenConsent(), c.consentPrompt);
        EXPECT_EQ(coordinator.isPresentingCloudConsent(), c.cloudPrompt);
        EXPECT_EQ(int(f.pickers.size()), c.pickers);
        EXPECT_EQ(int(f.diagnostics.size()), c.blockedEvents);
        EXPECT_EQ(f.permission->requests, c.consent && !c.permission ? 1 : 0);
        EXPECT_TRUE(coordinator.userWantsScreenTranslation());
        if (c.state.kind == Kind::active) {
            // 100 × 50 remembered: fitted to 240 × 120 on the display, at the region epoch.
            ASSERT_EQ(f.pipelines.size(), 1u);
            const auto& start = f.pipeline().starts.at(0);
            EXPECT_EQ(start.region, (ScreenRegion{displayID, Rect{10, 10, 240, 120}, 1}));
            EXPECT_EQ(start.pixelScale, 2);
            EXPECT_TRUE(start.session.sendsContentOffDevice);
            EXPECT_EQ(start.exclusions, (std::vector<std::uint32_t>{501, 502}));
            EXPECT_TRUE(f.overlays.at(0)->visible);
            EXPECT_TRUE(coordinator.hasPresentedOwnSurfaces());
        } else {
            EXPECT_TRUE(f.pipelines.empty());
        }
    }
}

TEST_F(ActivationTest, ConsentAnswersAndASecondStart)
{
    auto& coordinator = make();
    coordinator.start();
    settle();
    ASSERT_TRUE(coordinator.isPresentingScreenConsent());
    coordinator.resolveScreenConsent(true);
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::selecting));
    ASSERT_EQ(pickers.size(), 1u);
    EXPECT_EQ(pickers[0]->presented, 1);

    // A second start while the region is being chosen changes nothing.
    const auto generation = coordinator.activationGeneration();
    coordinator.start();
    settle();
    EXPECT_EQ(coordinator.activationGeneration(), generation);
    EXPECT_EQ(pickers.size(), 1u);

    // Cancelling the picker turns the feature off.
    pickers[0]->onCancel();
    settle();
    EXPECT_FALSE(coordinator.userWantsScreenTranslation());
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::idle));
    EXPECT_EQ(coordinator.statusMessage(), std::nullopt);

    // Allow after the switch went off records the consent and queues nothing.
    coordinator.resolveCloudConsent(true);
    settle();
    EXPECT_TRUE(coordinator.storedCloudConsent());
    EXPECT_EQ(pickers.size(), 1u);
    // Refusing the cloud consent keeps the screen consent.
    coordinator.resolveCloudConsent(false);
    EXPECT_FALSE(coordinator.storedCloudConsent());
    EXPECT_TRUE(coordinator.consent().isGranted());
}

// A yes the settings could not keep is no yes: the screen is not read, and the person is told.
TEST_F(ActivationTest, AScreenConsentThatWasNotSavedReadsNothing)
{
    auto& coordinator = make();
    coordinator.start();
    settle();
    ASSERT_TRUE(coordinator.isPresentingScreenConsent());
    settingsUnwritable = true;
    coordinator.resolveScreenConsent(true);
    settle();
    EXPECT_FALSE(coordinator.consent().isGranted());
    EXPECT_FALSE(coordinator.userWantsScreenTranslation());
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::idle));
    EXPECT_TRUE(pickers.empty());
    EXPECT_TRUE(pipelines.empty());
    EXPECT_EQ(coordinator.statusMessage(), "無法保存畫面擷取同意，本次不會讀取畫面。請確認設定檔可以寫入後再試。");
}

TEST_F(ActivationTest, FirstRegionCommitStartsAFittedRegionAndRemembersIt)
{
    (void)defaults::DefaultsEntry(defaults, ScreenConsentCoordinator::defaultsKey).write(true);
    auto& coordinator = make();
    coordinator.start();
    settle();
    ASSERT_EQ(pickers.size(), 1u);
    const auto epoch = coordinator.regionEpoch();
    pickers[0]->onCommit(Rect{1800, 1000, 100, 50}, displayID);
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
    EXPECT_EQ(coordinator.regionEpoch(), epoch + 1);
    const ScreenRegion fitted{displayID, Rect{1680, 960, 240, 120}, epoch + 1};
    EXPECT_EQ(pipeline().starts.at(0).region, fitted);
    EXPECT_EQ(coordinator.store().region(), fitted);
    EXPECT_EQ(coordinator.regionStore().load(), (PersistedRegion{displayUUID, Rect{1680, 960, 240, 120}}));
    EXPECT_GE(pickers[0]->dismissed, 1);
    EXPECT_FALSE(coordinator.selectionIntentIsActive());
}

TEST_F(ActivationTest, AModelOnThisMachineServesADirectionThatHasNoOnDevicePair)
{
    (void)defaults::DefaultsEntry(defaults, ScreenConsentCoordinator::defaultsKey).write(true);
    direction = {core::LanguageTag("en"), core::LanguageTag("zh-Hant")};
    auto& coordinator = make();
    ASSERT_TRUE(coordinator.regionStore().save({displayID, Rect{100, 100, 400, 200}, 1}));
    // On-device translation: no pair, blocked at every press.
    for (int press = 0; press < 2; ++press) {
        coordinator.start();
        settle();
        EXPECT_EQ(coordinator.state(), ScreenTranslationState::blocked(ScreenBlockReason::translationAssetsNotReady));
        EXPECT_EQ(coordinator.statusMessage(), "目前的語言方向沒有可用的翻譯配對，畫面翻譯已暫停。");
    }
    EXPECT_TRUE(pipelines.empty());
    // A model that translates is selected: the block clears and the feature starts.
    customTranslation = true;
    coordinator.translationConfigurationDidChange();
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
    EXPECT_EQ(coordinator.statusMessage(), std::nullopt);
    ASSERT_EQ(pipelines.size(), 1u);
    EXPECT_EQ(pipeline().starts.at(0).session.direction, direction);
    // And a press of its own starts it as well.
    coordinator.stop();
    settle();
    coordinator.start();
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
}

TEST_F(ActivationTest, AFirstCommitWhoseDisplayCannotBeReadFailsTheStartAndKeepsTheRememberedRegion)
{
    struct Case {
        const char* name;
        std::function<void(CoordinatorFixture&)> breakDisplays;
        ScreenTranslationState state;
        std::string status;
    };
    const Case cases[] = {
        {"the display query fails once", [](CoordinatorFixture& f) { f.displays->failingGeometryQueries = 1; },
         ScreenTranslationState::of(Kind::idle), "畫面翻譯啟動失敗，請重試。"},
        {"the display has no bounds", [](CoordinatorFixture& f) { f.displays->displays[0].frame = Rect{}; },
         ScreenTranslationState::blocked(ScreenBlockReason::displayUnavailable),
         "選取框所在的螢幕已不存在，請重新框選。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        (void)defaults::DefaultsEntry(f.defaults, ScreenConsentCoordinator::defaultsKey).write(true);
        auto& coordinator = f.make();
        // Remembered on a display that is not connected: the picker is shown.
        const PersistedRegion remembered{"11111111-2222-4333-8444-555566667777", Rect{10, 20, 300, 200}};
        (void)defaults::DefaultsEntry(f.defaults, ScreenRegionStore::defaultsKey)
            .write(defaults::Data{encodePersistedRegion(remembered)});
        coordinator.start();
        f.settle();
        ASSERT_EQ(f.pickers.size(), 1u);
        const auto epoch = coordinator.regionEpoch();
        c.breakDisplays(f);
        f.pickers[0]->onCommit(Rect{300, 200, 400, 300}, displayID);
        f.settle();
        EXPECT_EQ(coordinator.state(), c.state);
        EXPECT_EQ(coordinator.statusMessage(), c.status);
        EXPECT_EQ(coordinator.regionStore().load(), remembered) << "never replaced by a region fitted into nothing";
        EXPECT_TRUE(f.pipelines.empty());
        EXPECT_FALSE(coordinator.store().region());
        EXPECT_EQ(coordinator.regionEpoch(), epoch);
        EXPECT_EQ(f.diagnostics.size(), 1u);
    }
    // The failure passes: the next start frames and starts as usual.
    CoordinatorFixture f;
    (void)defaults::DefaultsEntry(f.defaults, ScreenConsentCoordinator::defaultsKey).write(true);
    auto& coordinator = f.make();
    coordinator.start();
    f.settle();
    f.displays->failingGeometryQueries = 1;
    f.pickers.at(0)->onCommit(Rect{300, 200, 400, 300}, displayID);
    f.settle();
    coordinator.start();
    f.settle();
    ASSERT_EQ(f.pickers.size(), 2u);
    f.pickers[1]->onCommit(Rect{300, 200, 400, 300}, displayID);
    f.settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
    EXPECT_EQ(coordinator.regionStore().load(), (PersistedRegion{displayUUID, Rect{300, 200, 400, 300}}));
}

TEST_F(ActivationTest, ARememberedRegionWhoseDisplayCannotBeReadFailsTheStart)
{
    (void)defaults::DefaultsEntry(defaults, ScreenConsentCoordinator::defaultsKey).write(true);
    auto& coordinator = make();
    ASSERT_TRUE(coordinator.regionStore().save({displayID, Rect{100, 100, 400, 200}, 1}));
    displays->failingGeometryQueries = 1;
    coordinator.start();
    settle();
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::idle));
    EXPECT_EQ(coordinator.statusMessage(), "畫面翻譯啟動失敗，請重試。");
    EXPECT_TRUE(pickers.empty()) << "the region is not unusable, the query failed";
    EXPECT_EQ(coordinator.regionStore().load(), (PersistedRegion{displayUUID, Rect{100, 100, 400, 200}}));
}

TEST_F(ActivationTest, RegionsWithANonFiniteValueAreRefused)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    (void)defaults::DefaultsEntry(defaults, ScreenConsentCoordinator::defaultsKey).write(true);
    auto& coordinator = make();
    coordinator.start();
    settle();
    ASSERT_EQ(pickers.size(), 1u);
    // From the picker: refused, and the picker stays up for another try.
    for (const Rect& rect : {Rect{nan, nan, nan, nan}, Rect{0, 0, inf, 200}, Rect{10, -inf, 300, 200}}) {
        pickers[0]->onCommit(rect, displayID);
        settle();
    }
    EXPECT_EQ(pickers[0]->dismissed, 0);
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::selecting));
    EXPECT_TRUE(coordinator.selectionIntentIsActive());
    EXPECT_TRUE(overlays.empty()) << "nothing is shown at a rectangle that is not one";
    EXPECT_FALSE(coordinator.regionStore().load());
    // Called directly: refused too.
    coordinator.commitInitialSelection(Rect{nan, 0, 300, 200}, displayID);
    settle();
    EXPECT_TRUE(pipelines.empty());
    pickers[0]->onCommit(Rect{100, 100, 400, 200}, displayID);
    settle();
    ASSERT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
    // From the frame of a running session: refused, the region and its run stay.
    const auto region = coordinator.store().region();
    const auto run = coordinator.currentRunID();
    frames.at(0)->onSelectionAdjusting(Rect{});
    frames.at(0)->onSelectionCommitted(Rect{nan, 100, 400, 200});
    settle();
    EXPECT_EQ(coordinator.store().region(), region);
    EXPECT_EQ(coordinator.currentRunID(), run);
    EXPECT_FALSE(coordinator.store().isAdjustingRegion());
    EXPECT_EQ(pipeline().starts.size(), 1u);
    EXPECT_EQ(coordinator.regionStore().load(), (PersistedRegion{displayUUID, Rect{100, 100, 400, 200}}));
}

TEST_F(ActivationTest, ChainRunsInOrderAndAStopWaitsAtMostTwoSecondsForAHungPipeline)
{
    startActive();
    auto& coordinator = *this->coordinator;
    ASSERT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
    auto first = pipelines.back();
    script->stopSeconds = 1000;  // the old pipeline's stop hangs
    coordinator.stop();
    EXPECT_FALSE(coordinator.hasPipeline());
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::idle));
    EXPECT_FALSE(overlays.at(0)->visible);
    coordinator.start();
    main.runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(pipelines.size(), 1u) << "the next activation waits for the bounded stop";
    clock->advance(std::chrono::milliseconds(1999));
    main.runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(pipelines.size(), 1u);
    script->stopSeconds = 0;
    advance(0.001);
    EXPECT_EQ(pipelines.size(), 2u);
    EXPECT_EQ(first->stops.size(), 0u) << "the hung stop goes on in the background";
    EXPECT_EQ(coordinator.state(), ScreenTranslationState::of(Kind::active));
}

TEST_F(ActivationTest, SessionStartFailuresAreShown)
{
    using Error = models::SessionEngineResolverError;
    struct Case {
        const char* name;
        std::exception_ptr resolverFailure;
        std::exception_ptr startFailure;
        ScreenTranslationState state;
        std::string status;
        int events = 1;
    };
    const Case cases[] = {
        {"content consent", std::make_exception_ptr(Error::screenContentConsentRequired()), nullptr,
         ScreenTranslationState::blocked(ScreenBlockReason::screenCloudConsentMissing),
         "使用雲端畫面翻譯前，需要同意傳送畫面文字。", 0},
        {"model consent", std::make_exception_ptr(Error::consentRequired()), nullptr,
         ScreenTranslationState::blocked(ScreenBlockReason::translationModelUnavailable),
         "所選雲端模型的處理同意已失效，請前往模型設定重新確認。"},
        {"credential", std::make_exception_ptr(Error::credentialUnavailable()), nullptr,
         ScreenTranslationState::blocked(ScreenBlockReason::translationModelUnavailable),
         Error::credentialUnavailable().userMessage()},
        {"unexpected", std::make_exception_ptr(std::runtime_error("x")), nullptr,
         ScreenTranslationState::blocked(ScreenBlockReason::translationModelUnavailable),
         "所選翻譯模型目前無法啟動，請檢查模型設定。"},
        {"display gone", nullptr,
         std::make_exception_ptr(ScreenCaptureError(ScreenCaptureErrorCode::displayUnavailable)),
         ScreenTranslationState::blocked(ScreenBlockReason::displayUnavailable),
         "選取框所在的螢幕已不存在，請重新框選。"},
        {"permission", nullptr, std::make_exception_ptr(ScreenCaptureError(ScreenCaptureErrorCode::permissionDenied)),
         ScreenTranslationState::blocked(ScreenBlockReason::screenRecordingPermissionRevoked), permissionText},
        {"other", nullptr, std::make_exception_ptr(ScreenCaptureError(ScreenCaptureErrorCode::startTimedOut)),
         ScreenTranslationState::of(Kind::idle), "畫面翻譯啟動失敗，請重試。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CoordinatorFixture f;
        auto failure = c.resolverFailure;
        f.environment.resolveTranslationEngine =
            [failure, &f](boost::uuids::uuid id, core::LanguageDirection,
                          bool consent) -> runtime::Awaitable<models::PreparedTranslationEngine> {
            f.resolverCalls.push_back({id, consent});
            if (failure)
                std::rethrow_exception(failure);
            co_return models::PreparedTranslationEngine{};
        };
        if (c.startFailure)
            f.script->startFailures.push_back(c.startFailure);
        f.startActive();
        auto& coordinator = *f.coordinator;
        EXPECT_EQ(coordinator.state(), c.state);
        EXPECT_EQ(coordinator.statusMessage(), c.status);
        EXPECT_EQ(int(f.diagnostics.size()), c.events);
        EXPECT_FALSE(coordinator.hasPipeline());
        EXPECT_FALSE(coordinator.currentSession());
        EXPECT_FALSE(coordinator.currentRunID());
        EXPECT_FALSE(f.overlays.empty() ? false : f.overlays.back()->visible);
        EXPECT_EQ(coordinator.isPresentingCloudConsent(),
                  c.state.blockReason == ScreenBlockReason::screenCloudConsentMissing && c.state.kind == Kind::blocked);
        EXPECT_TRUE(coordinator.userWantsScreenTranslation());
    }
}

TEST_F(ActivationTest, StaleAndLockedStartsLeaveNothingBehind)
{
    // The resolver takes a second; the user stops meanwhile.
    environment.resolveTranslationEngine = [this](boost::uuids::uuid, core::LanguageDirection,
                                                  bool) -> runtime::Awaitable<models::PreparedTranslationEngine> {
        auto sleeping = clock->sleepFor(std::chrono::seconds(1));
        co_await std::move(sleeping);
        co_return models::PreparedTranslationEngine{};
    };
    (void)defaults::DefaultsEntry(defaults, ScreenConsentCoordinator::defaultsKey).write(true);
    auto& coordinator = make();
    ASSERT_TRUE(coordinator.regionStore().save({displayID, Rect{100, 100, 400, 200}, 1}));
    coordinator.start();
    main.runUntil([&] { return clock->sleeperCount() > 0; });
    coordinator.stop();
    advance(1);
    EXPECT_TRUE(pipelines.empty());
    EXPECT_FALSE(coordinator.currentRunID());

    // Locked while resolving: nothing starts, the resume will.
    coordinator.start();
    main.runUntil([&] { return clock->sleeperCount() > 0; });
    systemEvents(ScreenSystemSuspensionCause::screenLocked, true);
    advance(1);
    EXPECT_TRUE(pipelines.empty());
    EXPECT_TRUE(coordinator.systemPauseRequested());
    EXPECT_TRUE(coordinator.captureTerminatedBySystem());
}

TEST_F(ActivationTest, TwoSessionsHaveConsecutiveEpochs)
{
    startActive();
    auto& coordinator = *this->coordinator;
    const auto first = coordinator.currentSession()->sessionEpoch;
    coordinator.stop();
    coordinator.start();
    settle();
    EXPECT_EQ(coordinator.currentSession()->sessionEpoch, first + 1);
}

}  // namespace
}  // namespace velmora::screen::testing
