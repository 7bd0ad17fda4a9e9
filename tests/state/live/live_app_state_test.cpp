// The application state over the real capture side: the live pipeline with the on-device engines
// (English to Spanish), the capture service on the test Pulse daemon's null sink, the source
// catalog and control chain. Only the start gate, the overlay and screen translation are fakes.
// espeak-ng speech played into the sink must come back as translated finals; the stop and the
// quit must leave nothing running.
#include "core/preferences/preferences.hpp"
#include "state/app_state/app_state.hpp"
#include "state/capture/capture_adapters.hpp"
#include "state/live/live_sources.hpp"
#include "state/summaries/usage_summaries.hpp"
#include "state/source_picker/capture_picker_adapter.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"
#include "tests/platform/audio/pulse_test_support.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

namespace velmora::state {
namespace {

using Code = diagnostics::SafeDiagnosticEventCode;

int run(const std::string& command) { return std::system(command.c_str()); }

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

struct RecordingOverlay final : OverlayPresenting {
    int shows = 0;
    int hides = 0;
    bool visible = false;
    void show(bool) override { ++shows, visible = true; }
    void hide() override { ++hides, visible = false; }
    void setOpaque(bool) override { }
    bool windowExists() const override { return shows > 0; }
};

// Opens whenever no session runs; the direction never refuses.
struct OpenGate final : CaptureStartGate {
    std::weak_ptr<AppStateModel> model;
    bool canStartCapture() const override
    {
        const auto m = model.lock();
        return m && !m->isCapturing();
    }
    runtime::Awaitable<bool> languageDirectionBlocksStart() override { co_return false; }
};

struct NoSummaries final : SourcePickerSummaries {
    std::optional<ActiveSourceSummary> activeSourceSummary() const override { return std::nullopt; }
    std::optional<capture::AudioSourceSelection> restoredSourceSelection() const override { return std::nullopt; }
};

class LiveAppStateTest : public audio::testing::PulseFixture { };

TEST_F(LiveAppStateTest, StartCaptionsTranslatesStopsAndQuitsWithinTheDeadline)
{
    if (HasFatalFailure() || IsSkipped())
        return;
    TempDir folder;
    const auto speech = folder.path() / "speech.wav";
    ASSERT_EQ(run("espeak-ng -v en-us -s 110 -w '" + speech.string() +
                  "' 'The children are playing in the garden. We are going home now.'"),
              0);
    auto defaults = std::make_shared<defaults::UserDefaults>(folder.path() / "defaults.json");
    ASSERT_TRUE(core::Preferences(defaults).saveLanguageDirection({{"en"}, {"es"}}));

    LogCapture logs;
    runtime::TestMainThread main;
    runtime::WorkerPool workers(2);
    runtime::WorkerPool queries(2);
    main.joinBeforeShutdown(workers);
    main.joinBeforeShutdown(queries);
    auto clock = std::make_shared<runtime::SystemClock>();
    auto sources = std::make_unique<LiveSources>(
        LiveSources::Options{main.executor(), workers.executor(), queries.executor(), defaults, clock});
    auto& live = sources->live();
    const auto readiness = main.run(live.prepare());
    ASSERT_EQ(readiness.kind, engines::apple::ModelReadinessState::Kind::ready) << readiness.reason;

    auto overlay = std::make_shared<RecordingOverlay>();
    auto gate = std::make_shared<OpenGate>();
    auto picker = std::make_shared<AudioSourceSelectionViewModel>();
    picker->setDraftSelection(capture::AudioSourceSelection::allSystemAudio());
    auto registry = std::make_shared<const providers::ProviderDescriptorCatalog>(live.registry());
    std::vector<Code> events;

    AppState::Services services;
    services.model = {main.executor(), clock, defaults, overlay, live.direction()};
    services.capture.pipeline = sources->pipeline();
    services.capture.authority = live.authority();
    services.capture.gate = gate;
    services.capture.sourceChain = std::make_shared<SourceControlChainAdapter>(sources->chain());
    services.capture.sourcePicker = std::make_shared<CapturePickerAdapter>(picker, std::make_shared<NoSummaries>());
    services.capture.stageSelection = std::make_shared<ProfileStoreStageSelection>(live.profiles());
    services.capture.providerDisplayName = providerDisplayNames(registry);
    services.capture.providerDescriptor = providerDescriptorLookup(registry);
    services.record = [&events](diagnostics::SafeDiagnosticEvent event) { events.push_back(event.code); };
    services.pipelineEvents = [pipeline = &live.pipeline()] { return pipeline->runtimeEvents().next(); };
    services.readiness = live.readiness();
    services.profileStore = &live.profiles();
    services.providerDescriptors = registry;
    auto state = AppState::make(std::move(services));
    gate->model = state->modelPointer();
    auto& model = state->model();
    auto& store = live.store();

    main.run(state->capture().requestStartCapture());
    ASSERT_TRUE(model.isCapturing()) << model.statusMessage().value_or("") << "\n" << logs.text();
    EXPECT_EQ(events.back(), Code::captureStarted);
    ASSERT_TRUE(model.activeModelSnapshot());
    EXPECT_EQ(model.activeModelSnapshot()->direction().target.rawValue, "es");
    EXPECT_EQ(model.activeSessionUsageStageIdentities().size(), 2u);
    for (const auto stage : models::allModelStages) {
        const auto running = state->summaries().activeStageSummary(stage);
        ASSERT_TRUE(running);
        EXPECT_EQ(running->boundarySummary, "本機裝置內");
    }
    EXPECT_FALSE(state->summaries().selectionDiffersFromActiveSession());
    EXPECT_TRUE(overlay->visible);
    ASSERT_TRUE(store.activeSession());

    // Played twice with a pause, so that each utterance ends in silence the gate hears.
    std::thread player([&] {
        run("paplay --device=velmora_null '" + speech.string() + "' && sleep 1 && paplay --device=velmora_null '" +
            speech.string() + "'");
    });
    struct Join {
        std::thread& thread;
        ~Join() { thread.join(); }
    } joinPlayer{player};
    const auto translatedFinals = [&] {
        const auto session = store.activeSession();
        if (!session)
            return false;
        std::string heard;
        bool allTranslated = !session->segments.empty();
        for (const auto& segment : session->segments) {
            heard += lowered(segment.sourceText) + " ";
            allTranslated = allTranslated && segment.translatedText && !segment.translatedText->empty();
        }
        int words = 0;
        for (const char* word : {"children", "playing", "garden", "going", "home"})
            words += heard.find(word) != std::string::npos;
        return allTranslated && words >= 3;
    };
    EXPECT_TRUE(main.runUntil(translatedFinals, std::chrono::seconds(60))) << logs.text();

    main.run(state->capture().requestStopCapture());
    EXPECT_FALSE(model.isCapturing());
    EXPECT_FALSE(store.activeSession());
    EXPECT_FALSE(model.activeModelSnapshot());
    EXPECT_TRUE(model.activeSessionUsageStageIdentities().empty());
    EXPECT_EQ(model.recentSessionUsageStageIdentities().size(), 2u);
    EXPECT_FALSE(overlay->visible);
    EXPECT_FALSE(sources->chain()->activeAssignment());
    EXPECT_EQ(events.back(), Code::captureStopped);
    EXPECT_FALSE(state->summaries().activeStageSummary(models::ModelStage::translation));
    // The on-device stages report no usage a card could show.
    main.run(state->refreshSessionUsageSummaries());
    EXPECT_TRUE(
        cloudUsageDisplaySummaries(displayedSessionUsageSummaries(model), displayedSessionUsageStageIdentities(model))
            .empty());

    // A quit in the middle of a second session stops it within the deadline.
    main.run(state->capture().requestStartCapture());
    ASSERT_TRUE(model.isCapturing());
    EXPECT_TRUE(main.run(state->capture().prepareForQuit()));
    EXPECT_FALSE(model.isCapturing());
    EXPECT_TRUE(model.terminationRequested());
    EXPECT_FALSE(store.activeSession());

    state.reset();
    live.pipeline().runtimeEvents().cancel();
    sources.reset();
}

}  // namespace
}  // namespace velmora::state
