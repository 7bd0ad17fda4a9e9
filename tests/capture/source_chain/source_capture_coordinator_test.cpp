// The failure value made from any error, the picker's banners, the coordinator's recipes and
// outcomes, and the interval recorder.

#include "capture/contracts/capture_error.hpp"
#include "capture/source_chain/source_capture_coordinator.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::capture {
namespace {

using Category = SafeSourceFailureCategory;
using Kind = SourceControlOperationKind;
using runtime::Awaitable;
using Mic = MicrophoneSourceReference;

providers::ModelProviderFailure networkFailure()
{
    return providers::ModelProviderFailure::fromTemplate(
        providers::ModelProviderFailureCategory::network, models::ModelStage::translation,
        models::ModelProfileID{"profile-1"}, providers::ProviderID{"ollama.native.v1"});
}

TEST(SourceControlFailure, AnyErrorBecomesOneFailure)
{
    const providers::ProviderStartupFailure startup(
        networkFailure(),
        providers::ProviderFailureModelIdentity{models::ModelStage::translation, models::ModelProfileID{"profile-1"}, 3,
                                                providers::ProviderID{"ollama.native.v1"}, "model"});
    struct Case {
        const char* name;
        std::exception_ptr error;
        SourceControlFailure expected;
    };
    const std::vector<Case> cases = {
        {"provider startup failure", std::make_exception_ptr(startup), SourceControlFailure::provider(startup)},
        {"provider failure", std::make_exception_ptr(networkFailure()),
         SourceControlFailure::provider(providers::ProviderStartupFailure(networkFailure(), std::nullopt))},
        {"resolver wrapping a provider failure", std::make_exception_ptr(models::SessionEngineResolverError(startup)),
         SourceControlFailure::provider(startup)},
        {"resolver", std::make_exception_ptr(models::SessionEngineResolverError::consentRequired()),
         SourceControlFailure::resolver(models::SessionEngineResolverError::consentRequired())},
        {"thrown category", std::make_exception_ptr(Category::switchTimedOut),
         SourceControlFailure::source(Category::switchTimedOut)},
        {"permission denied", std::make_exception_ptr(CaptureError::permissionDenied("麥克風")),
         SourceControlFailure::source(Category::permissionRequired)},
        {"setup failed", std::make_exception_ptr(CaptureError::captureSetupFailed("x")),
         SourceControlFailure::source(Category::captureStartFailed)},
        {"unsupported", std::make_exception_ptr(CaptureError::unsupportedSource(core::AudioSource::microphone)),
         SourceControlFailure::source(Category::unsupportedSource)},
        {"anything else", std::make_exception_ptr(std::runtime_error("boom")),
         SourceControlFailure::source(Category::switchFailed)},
    };
    for (const auto& c : cases) {
        const auto failure = SourceControlFailure::fromError(c.error, Category::switchFailed);
        EXPECT_EQ(failure, c.expected) << c.name;
        EXPECT_EQ(std::hash<SourceControlFailure>{}(failure), std::hash<SourceControlFailure>{}(c.expected)) << c.name;
    }
    EXPECT_NE(SourceControlFailure::provider(startup),
              SourceControlFailure::provider(providers::ProviderStartupFailure(networkFailure(), std::nullopt)));
    EXPECT_EQ(SourceControlFailure::resolver(models::SessionEngineResolverError::consentRequired()).safeCategory(),
              Category::captureStartFailed);

    std::ostringstream printed;
    printed << SourceSwitchState::failedStopped(Kind::explicitSwitch, SourceControlFailure::provider(startup));
    EXPECT_EQ(printed.str(), "failedStopped(explicitSwitch, provider(connectionFailure))");
}

TEST(SourceSwitchState, BannersFollowTheStateAndItsKind)
{
    using State = SourceSwitchState;
    const auto failure = SourceControlFailure::source(Category::captureStartFailed);
    struct Case {
        State state;
        std::optional<std::string_view> text;
    };
    const std::vector<Case> cases = {
        {State::switching(Kind::initialStart, SafeSourceKind::systemAudio), "正在切換來源…"},
        {State::preflightRejected(Category::sourceUnavailable), "無法切換到選定的來源，仍在擷取目前來源。"},
        {State::completed(Kind::explicitSwitch, SafeSourceKind::applicationAudio), "已切換到新來源"},
        {State::completed(Kind::initialStart, SafeSourceKind::applicationAudio), std::nullopt},
        {State::completed(Kind::defaultRebind, SafeSourceKind::microphoneDefault), std::nullopt},
        {State::failedStopped(Kind::defaultRebind, failure),
         "來源切換失敗，字幕已停止。請重新選擇來源後按「開始字幕」。"},
        {State::failedStopped(Kind::initialStart, failure), std::nullopt},
        {State::interruptedStopped(Category::captureInterrupted), "擷取已中斷，字幕已停止。"},
        {State::stoppingInterrupted(), "擷取已中斷，字幕已停止。"},
        {State::rebindingDefault(), "系統預設輸入裝置已變更，正在跟隨…"},
        {State::idle(), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto shown = banner(c.state);
        std::ostringstream name;
        name << c.state;
        EXPECT_EQ(shown ? std::optional(shown->text) : std::nullopt, c.text) << name.str();
    }
    EXPECT_EQ(banner(State::completed(Kind::explicitSwitch, SafeSourceKind::systemAudio))->symbol, "checkmark.circle");
}

SourceCatalogSnapshot catalog()
{
    SourceCatalogSnapshot snapshot;
    snapshot.generation = 9;
    snapshot.applicationPermission = SourceAvailability::available();
    snapshot.microphonePermission = SourceAvailability::available();
    const auto application = [](std::string id, SourceAvailability availability) {
        LogicalApplicationCandidate candidate;
        candidate.reference = {id, "Name of " + id};
        candidate.captureBundleIdentifiers = {id, id + ".helper"};
        candidate.captureProcessObjectIDs = {40, 41};
        candidate.availability = availability;
        return candidate;
    };
    snapshot.applications = {
        application("org.example.player", SourceAvailability::available()),
        application("org.example.gone", SourceAvailability::unavailable(std::nullopt)),
        application("org.example.stale", SourceAvailability::refreshFailed(std::nullopt)),
        application("org.example.busy", SourceAvailability::unavailable(Category::sourceIdentityChanged)),
        application("org.example.new", SourceAvailability::resolving())};
    MicrophoneCandidate usb;
    usb.reference = Mic::device("usb-1", "USB Mic");
    usb.availability = SourceAvailability::available();
    snapshot.microphones = {usb};
    snapshot.systemDefaultMicrophone = {Mic::device("usb-1", "USB Mic"), "USB Mic", SourceAvailability::available()};
    return snapshot;
}

TEST(CaptureRecipes, ASelectionResolvesAgainstTheCatalogOrSaysWhyNot)
{
    const auto full = catalog();
    auto noApplications = full;
    noApplications.applicationPermission = SourceAvailability::permissionRequired();
    noApplications.microphonePermission = SourceAvailability::available();
    auto noMicrophones = full;
    noMicrophones.microphonePermission = SourceAvailability::permissionRequired();
    auto noDefault = full;
    noDefault.systemDefaultMicrophone = {std::nullopt, std::nullopt, SourceAvailability::unavailable(std::nullopt)};
    // The permission probe could not reach the sound server: no source can be captured, and no
    // permission is missing. Without a server the microphones are gone too.
    auto noServer = full;
    noServer.applicationPermission = SourceAvailability::refreshFailed(Category::audioServerUnavailable);
    noServer.applications.clear();
    noServer.microphones.clear();
    noServer.systemDefaultMicrophone = {std::nullopt, std::nullopt, SourceAvailability::unavailable(std::nullopt)};
    // The probe did not answer in time.
    auto unanswered = full;
    unanswered.applicationPermission = SourceAvailability::refreshFailed(Category::catalogRefreshFailed);

    struct Case {
        const char* name;
        AudioSourceSelection selection;
        const SourceCatalogSnapshot* snapshot;
        CaptureRecipeResolution expected;
    };
    const auto err = [](Category category) { return CaptureRecipeResolution(std::unexpected(category)); };
    const std::vector<Case> cases = {
        {"system audio", AudioSourceSelection::allSystemAudio(), &full,
         CaptureRecipe{CaptureRecipe::AllSystemAudio{9}}},
        {"system audio without permission", AudioSourceSelection::allSystemAudio(), &noApplications,
         err(Category::permissionRequired)},
        {"application", AudioSourceSelection::application({"org.example.player", "Old name"}), &full,
         CaptureRecipe{CaptureRecipe::Application{
             "org.example.player", {"org.example.player", "org.example.player.helper"}, {40, 41}, 9}}},
        {"application not running", AudioSourceSelection::application({"org.example.absent", {}}), &full,
         err(Category::sourceUnavailable)},
        {"application unavailable", AudioSourceSelection::application({"org.example.gone", {}}), &full,
         err(Category::sourceUnavailable)},
        {"application refresh failed", AudioSourceSelection::application({"org.example.stale", {}}), &full,
         err(Category::catalogRefreshFailed)},
        {"application with a reason", AudioSourceSelection::application({"org.example.busy", {}}), &full,
         err(Category::sourceIdentityChanged)},
        {"application resolving", AudioSourceSelection::application({"org.example.new", {}}), &full,
         err(Category::sourceUnavailable)},
        {"default microphone", AudioSourceSelection::microphone(Mic::systemDefault()), &full,
         CaptureRecipe{CaptureRecipe::Microphone{Mic::systemDefault(), "usb-1", 9}}},
        {"default microphone resolving to nothing", AudioSourceSelection::microphone(Mic::systemDefault()), &noDefault,
         err(Category::sourceUnavailable)},
        {"device keeps the chosen name", AudioSourceSelection::microphone(Mic::device("usb-1", "My mic")), &full,
         CaptureRecipe{CaptureRecipe::Microphone{Mic::device("usb-1", "My mic"), "usb-1", 9}}},
        {"device gone", AudioSourceSelection::microphone(Mic::device("usb-2")), &full,
         err(Category::sourceUnavailable)},
        {"device without permission", AudioSourceSelection::microphone(Mic::device("usb-1")), &noMicrophones,
         err(Category::permissionRequired)},
        {"system audio without a server", AudioSourceSelection::allSystemAudio(), &noServer,
         err(Category::audioServerUnavailable)},
        {"application without a server", AudioSourceSelection::application({"org.example.player", {}}), &noServer,
         err(Category::audioServerUnavailable)},
        {"default microphone without a server", AudioSourceSelection::microphone(Mic::systemDefault()), &noServer,
         err(Category::audioServerUnavailable)},
        {"device without a server", AudioSourceSelection::microphone(Mic::device("usb-1")), &noServer,
         err(Category::audioServerUnavailable)},
        {"system audio, permission unanswered", AudioSourceSelection::allSystemAudio(), &unanswered,
         err(Category::catalogRefreshFailed)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(captureRecipe(c.selection, *c.snapshot), c.expected) << c.name;
}

// A pipeline that records what it was asked and throws what it is told to.
class FakePipeline final : public SourceControlPipeline {
public:
    std::exception_ptr error;
    std::vector<core::AudioSource> starts;
    int switches = 0;

    Awaitable<void> startSession(core::AudioSource source, SourceActivation) override
    {
        starts.push_back(source);
        if (error)
            std::rethrow_exception(error);
        co_return;
    }
    Awaitable<void> switchSource(SourceActivation) override
    {
        ++switches;
        if (error)
            std::rethrow_exception(error);
        co_return;
    }
};

TEST(SourceCaptureCoordinator, ResolvesUnderAPowerLeaseAndReportsOutcomesAsValues)
{
    runtime::TestMainThread main;
    auto pipeline = std::make_shared<FakePipeline>();
    std::optional<CatalogPowerObservationLease> lease;
    std::optional<SourceCatalogSnapshot> answer = catalog();
    int refreshes = 0;
    SourceCaptureCoordinator coordinator(
        [&](CatalogPowerObservationLease) -> Awaitable<std::optional<SourceCatalogSnapshot>> {
            ++refreshes;
            co_return answer;
        },
        pipeline, [&] { return lease; });

    const auto resolve = [&] { return main.run(coordinator.resolveRecipe(AudioSourceSelection::allSystemAudio())); };
    EXPECT_EQ(resolve(), CaptureRecipeResolution(std::unexpected(Category::captureInterrupted)));
    EXPECT_EQ(refreshes, 0) << "no lease: the catalog is not asked";
    lease = CatalogPowerObservationLease{};
    answer.reset();
    EXPECT_EQ(resolve(), CaptureRecipeResolution(std::unexpected(Category::catalogRefreshFailed)));
    answer = catalog();
    EXPECT_EQ(resolve(), CaptureRecipeResolution(CaptureRecipe{CaptureRecipe::AllSystemAudio{9}}));

    const SourceControlCommitLease commitLease{};
    const CaptureRecipe microphone{CaptureRecipe::Microphone{Mic::systemDefault(), "usb-1", 9}};
    EXPECT_TRUE(main.run(coordinator.activateProducer(microphone, commitLease, {})));
    EXPECT_TRUE(coordinator.isProducerActive());
    EXPECT_TRUE(coordinator.isGateOpen());
    EXPECT_EQ(pipeline->starts, (std::vector{core::AudioSource::microphone}));

    pipeline->error = std::make_exception_ptr(std::runtime_error("boom"));
    const auto failed =
        main.run(coordinator.switchProducer(CaptureRecipe{CaptureRecipe::AllSystemAudio{9}}, commitLease, {}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), SourceControlFailure::source(Category::captureStartFailed));
    EXPECT_FALSE(coordinator.isProducerActive());
    EXPECT_FALSE(coordinator.isGateOpen());
    main.run(coordinator.activateProducer(CaptureRecipe{CaptureRecipe::AllSystemAudio{9}}, commitLease, {}));
    EXPECT_EQ(pipeline->starts.back(), core::AudioSource::systemAudio);
}

// A start's refresh overtaken by a newer one (the picker's, as the sound server's streams change)
// answers nothing: the start asks again, three times in all, before it fails.
TEST(SourceCaptureCoordinator, AStartAsksTheCatalogAgainWhenItsRefreshAnsweredNothing)
{
    struct Case {
        const char* name;
        int emptyAnswers;
        CaptureRecipeResolution expected;
        int refreshes;
    };
    const Case cases[] = {
        {"answered at once", 0, CaptureRecipe{CaptureRecipe::AllSystemAudio{9}}, 1},
        {"overtaken once", 1, CaptureRecipe{CaptureRecipe::AllSystemAudio{9}}, 2},
        {"overtaken twice", 2, CaptureRecipe{CaptureRecipe::AllSystemAudio{9}}, 3},
        {"never answered", 3, std::unexpected(Category::catalogRefreshFailed), 3},
    };
    for (const auto& c : cases) {
        runtime::TestMainThread main;
        int refreshes = 0;
        SourceCaptureCoordinator coordinator(
            [&](CatalogPowerObservationLease) -> Awaitable<std::optional<SourceCatalogSnapshot>> {
                ++refreshes;
                if (refreshes <= c.emptyAnswers)
                    co_return std::nullopt;
                co_return catalog();
            },
            std::make_shared<FakePipeline>(), [] { return std::optional(CatalogPowerObservationLease{}); });
        EXPECT_EQ(main.run(coordinator.resolveRecipe(AudioSourceSelection::allSystemAudio())), c.expected) << c.name;
        EXPECT_EQ(refreshes, c.refreshes) << c.name;
    }
}

// A caption store's intervals, as calls.
class RecordingStore final : public SourceIntervalStore {
public:
    std::optional<Uuid> session;
    std::vector<std::string> calls;

    std::optional<Uuid> activeSessionID() const override { return session; }
    void beginSourceInterval(Uuid, Uuid, SafeSourceKind kind, std::int64_t epoch, Date at) override
    {
        calls.push_back("begin " + std::string(json::enumToString(kind)) + " " + std::to_string(epoch) + " at " +
                        std::to_string(static_cast<int>(at.secondsSinceReference)));
    }
    void closeSourceInterval(Uuid, Date at) override
    {
        calls.push_back("close at " + std::to_string(static_cast<int>(at.secondsSinceReference)));
    }
};

TEST(SourceIntervalRecorder, KeepsOneIntervalOpenAndWritesOnlyIntoAnActiveSession)
{
    auto store = std::make_shared<RecordingStore>();
    double now = 100;
    SourceIntervalRecorder recorder(store, [&] { return Date{now}; });
    const Uuid first = platform::randomUuid();

    recorder.openInterval(first, SafeSourceKind::microphoneDefault, 1);
    EXPECT_TRUE(recorder.hasOpenInterval());
    EXPECT_EQ(recorder.currentAssignmentID(), first);
    EXPECT_TRUE(store->calls.empty()) << "no session yet";

    store->session = platform::randomUuid();
    now = 105;
    recorder.openInterval(platform::randomUuid(), SafeSourceKind::systemAudio, 2);
    EXPECT_EQ(store->calls, (std::vector<std::string>{"close at 105", "begin systemAudio 2 at 105"}));
    EXPECT_EQ(recorder.currentSourceEpoch(), 2);

    now = 110;
    recorder.closeInterval();
    EXPECT_FALSE(recorder.hasOpenInterval());
    EXPECT_FALSE(recorder.currentAssignmentID());
    EXPECT_EQ(store->calls.back(), "close at 110");
    store->session.reset();
    recorder.closeInterval();
    EXPECT_EQ(store->calls.size(), 3u);
}

}  // namespace
}  // namespace velmora::capture
