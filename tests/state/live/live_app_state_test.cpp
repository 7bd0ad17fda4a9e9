// The application state over the real capture side: the live pipeline with the on-device engines
// (English to Spanish), the capture service on the test Pulse daemon's null sink, the source
// catalog and control chain wired by the source controller, and the language controller as the
// start gate over this machine's catalog. Only the overlay and screen translation are fakes.
// espeak-ng speech played into the sink must come back as translated finals; the stop and the
// quit must leave nothing running; a new default microphone is followed by one rebind.
#include "capture/source_chain/source_capture_coordinator.hpp"
#include "core/assets/system_language_capability_provider.hpp"
#include "core/catalog/language_catalog.hpp"
#include "core/preferences/preferences.hpp"
#include "platform/packages/packagekit_installer.hpp"
#include "state/app_state/app_state.hpp"
#include "state/capture/capture_adapters.hpp"
#include "state/live/live_sources.hpp"
#include "state/summaries/usage_summaries.hpp"
#include "state/source_picker/capture_picker_adapter.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/service.hpp"
#include "test_support/temp_dir.hpp"
#include "tests/platform/audio/pulse_test_support.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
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

// This machine's language capabilities, counting the catalog's questions.
struct CountingLanguageProvider final : core::LanguageCapabilityProviding {
    std::shared_ptr<core::LanguageCapabilityProviding> real;
    int supportedQueries = 0;
    runtime::Awaitable<std::vector<platform::text::Locale>> supportedSpeechLocales() override
    {
        ++supportedQueries;
        return real->supportedSpeechLocales();
    }
    runtime::Awaitable<std::vector<platform::text::Locale>> installedSpeechLocales() override
    {
        return real->installedSpeechLocales();
    }
    runtime::Awaitable<std::vector<platform::text::LocaleLanguage>> translationLanguages() override
    {
        return real->translationLanguages();
    }
    runtime::Awaitable<std::vector<platform::text::LocaleLanguage>> textRecognitionLanguages() override
    {
        return real->textRecognitionLanguages();
    }
    runtime::Awaitable<std::vector<core::LanguageAssetState>>
    translationStates(platform::text::LocaleLanguage source,
                      std::vector<platform::text::LocaleLanguage> targets) override
    {
        return real->translationStates(std::move(source), std::move(targets));
    }
    runtime::Awaitable<std::shared_ptr<core::SpeechAssetInstallationRequest>>
    speechAssetInstallationRequest(platform::text::Locale locale) override
    {
        return real->speechAssetInstallationRequest(std::move(locale));
    }
};

class LiveAppStateTest : public audio::testing::PulseFixture {
protected:
    void SetUp() override
    {
        PulseFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(core::Preferences(defaults).saveLanguageDirection({{"en"}, {"es"}}));
        main.joinBeforeShutdown(workers);
        main.joinBeforeShutdown(queries);
        sources = std::make_unique<LiveSources>(
            LiveSources::Options{main.executor(), workers.executor(), queries.executor(), defaults, clock});
    }

    void TearDown() override
    {
        state.reset();
        if (sources)
            sources->live().pipeline().runtimeEvents().cancel();
        sources.reset();
        PulseFixture::TearDown();
    }

    // The state as the application builds it, with `draft` in the picker.
    void makeState(const capture::AudioSourceSelection& draft)
    {
        auto& live = sources->live();
        const auto readiness = main.run(live.prepare());
        ASSERT_EQ(readiness.kind, engines::apple::ModelReadinessState::Kind::ready) << readiness.reason;
        // Installs would go to a bus that does not exist: this machine's packages stay as they are.
        auto installer = std::make_shared<platform::packages::PackageKitInstaller>(
            platform::packages::PackageKitInstaller::Options{"unix:path=" + (folder.path() / "no-bus").string()});
        languageProvider->real = std::make_shared<core::SystemLanguageCapabilityProvider>(
            core::SystemLanguageCapabilityProvider::systemSources(installer));
        auto languageCatalog = core::LanguageCatalog::make(workers.executor(), languageProvider,
                                                           core::systemLocaleFromEnvironment(), 10.0, clock);
        picker->setDraftSelection(draft);
        picker->setSelectedMode(draft.mode());
        // The wiring restores the picker from the stored choice, as at a launch: store the draft's
        // mode (the stored defaults name the system default microphone).
        auto stored = core::PersistedSourcePreferences::defaults();
        stored.selectedMode = draft.mode();
        ASSERT_TRUE(core::Preferences(defaults).saveSourcePreferences(stored));
        auto registry = std::make_shared<const providers::ProviderDescriptorCatalog>(live.registry());

        AppState::Services services;
        services.model = {main.executor(), clock, defaults, overlay, live.direction()};
        services.capture.pipeline = sources->pipeline();
        services.capture.authority = live.authority();
        services.capture.sourceChain = std::make_shared<SourceControlChainAdapter>(sources->chain());
        services.capture.stageSelection = std::make_shared<ProfileStoreStageSelection>(live.profiles());
        services.capture.providerDisplayName = providerDisplayNames(registry);
        services.capture.providerDescriptor = providerDescriptorLookup(registry);
        services.record = [this](diagnostics::SafeDiagnosticEvent event) { events.push_back(event.code); };
        services.pipelineEvents = [pipeline = &live.pipeline()] { return pipeline->runtimeEvents().next(); };
        services.readiness = live.readiness();
        services.profileStore = &live.profiles();
        services.providerDescriptors = registry;
        services.language = LanguageController::Dependencies{.catalog = languageCatalog,
                                                             .defaults = defaults,
                                                             .assetPreparation = live.assetPreparation(),
                                                             .profileStore = &live.profiles(),
                                                             .sourcePicker = picker};
        SourceController::Dependencies sourceParts;
        sourceParts.gate = sources->gate();
        sourceParts.chain = sources->chain();
        sourceParts.picker = picker;
        sourceParts.defaults = defaults;
        sourceParts.refreshCatalog = capture::SourceCaptureCoordinator::refreshing(sources->catalog());
        services.sources = std::move(sourceParts);
        state = AppState::make(std::move(services));
        // The first catalog refresh of the wiring.
        ASSERT_TRUE(main.runUntil([&] { return !state->sources()->catalogRefreshTask(); }));
    }

    TempDir folder;
    std::shared_ptr<defaults::UserDefaults> defaults =
        std::make_shared<defaults::UserDefaults>(folder.path() / "defaults.json");
    LogCapture logs;
    // Before `main`, which stops and joins them first.
    runtime::WorkerPool workers{2};
    runtime::WorkerPool queries{2};
    runtime::TestMainThread main;
    std::shared_ptr<runtime::SystemClock> clock = std::make_shared<runtime::SystemClock>();
    std::unique_ptr<LiveSources> sources;
    std::shared_ptr<RecordingOverlay> overlay = std::make_shared<RecordingOverlay>();
    std::shared_ptr<AudioSourceSelectionViewModel> picker = std::make_shared<AudioSourceSelectionViewModel>();
    std::shared_ptr<CountingLanguageProvider> languageProvider = std::make_shared<CountingLanguageProvider>();
    std::vector<Code> events;
    std::shared_ptr<AppState> state;
};

TEST_F(LiveAppStateTest, StartCaptionsTranslatesStopsAndQuitsWithinTheDeadline)
{
    const auto speech = folder.path() / "speech.wav";
    ASSERT_EQ(run("espeak-ng -v en-us -s 110 -w '" + speech.string() +
                  "' 'The children are playing in the garden. We are going home now.'"),
              0);
    makeState(capture::AudioSourceSelection::allSystemAudio());
    auto& live = sources->live();
    auto& model = state->model();
    auto& store = live.store();

    // en→es is not the built-in direction: the gate asks the catalog again before it opens.
    const auto queriesBefore = languageProvider->supportedQueries;
    main.run(state->capture().requestStartCapture());
    ASSERT_TRUE(model.isCapturing()) << model.statusMessage().value_or("") << "\n" << logs.text();
    EXPECT_GT(languageProvider->supportedQueries, queriesBefore);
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
        // The clip's words, two of five at least: on a busy computer the decoder takes its faster
        // search, which hears fewer of them.
        int words = 0;
        for (const char* word : {"children", "playing", "garden", "going", "home"})
            words += heard.find(word) != std::string::npos;
        return allTranslated && words >= 2;
    };
    EXPECT_TRUE(main.runUntil(translatedFinals, std::chrono::seconds(60))) << [&] {
        std::string told;
        if (const auto session = store.activeSession())
            for (const auto& segment : session->segments)
                told +=
                    "heard \"" + segment.sourceText + "\" → \"" + segment.translatedText.value_or("(none)") + "\"\n";
        return told + logs.text();
    }();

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
}

TEST_F(LiveAppStateTest, ANewDefaultMicrophoneIsFollowedByOneRebind)
{
    audio::testing::LoadedModule other("module-null-source",
                                       "source_name=velmora_state_rebind_mic "
                                       "description=Velmora-Rebind-Mic");
    makeState(capture::AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault()));
    std::vector<capture::SourceSwitchState> states;
    auto watching = picker->observation().observe(
        {SourcePickerProperty::switchState}, [&](SourcePickerProperty) { states.push_back(picker->switchState()); });
    main.run(state->capture().requestStartCapture());
    ASSERT_TRUE(state->model().isCapturing()) << state->model().statusMessage().value_or("") << "\n" << logs.text();
    states.clear();

    audio::testing::pactl("set-default-source velmora_state_rebind_mic");
    // The picker shows the start's outcome first: the rebind's is the one awaited.
    const auto completed = [&] {
        const auto* done = std::get_if<capture::SourceSwitchState::Completed>(&picker->switchState().value);
        return done && done->kind == capture::SourceControlOperationKind::defaultRebind;
    };
    EXPECT_TRUE(main.runUntil(completed, std::chrono::seconds(20))) << logs.text();
    // Late reports of the same change must not start a second rebind.
    main.runUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(std::count(states.begin(), states.end(), capture::SourceSwitchState::rebindingDefault()), 1);
    EXPECT_TRUE(completed());
    EXPECT_TRUE(state->model().isCapturing());
    EXPECT_TRUE(sources->live().store().activeSession());
    EXPECT_EQ(state->model().statusMessage(), "音訊裝置已變更，已自動切換至「Velmora-Rebind-Mic」繼續擷取。");
    ASSERT_TRUE(picker->activeSummary());
    EXPECT_EQ(picker->activeSummary()->name(), "系統預設麥克風 — Velmora-Rebind-Mic");

    main.run(state->capture().requestStopCapture());
    EXPECT_FALSE(state->model().isCapturing());
    audio::testing::pactl("set-default-source velmora_mic");
}

// The same application state on a PipeWire of the test's own (its Pulse server reached through
// PULSE_SERVER, as a desktop's is), where a stream opens more slowly than on PulseAudio.
class LiveAppStateOnPipeWire : public LiveAppStateTest {
protected:
    void SetUp() override
    {
        VELMORA_REQUIRE_SERVICE(audio::testing::PrivatePipeWire::unavailableReason());
        pipeWire.emplace();
        if (const char* before = std::getenv("PULSE_SERVER"))
            server = before;
        ::setenv("PULSE_SERVER", pipeWire->server().c_str(), 1);
        LiveAppStateTest::SetUp();
    }

    void TearDown() override
    {
        LiveAppStateTest::TearDown();
        if (server)
            ::setenv("PULSE_SERVER", server->c_str(), 1);
        else
            ::unsetenv("PULSE_SERVER");
        pipeWire.reset();
    }

    std::optional<audio::testing::PrivatePipeWire> pipeWire;
    std::optional<std::string> server;
};

TEST_F(LiveAppStateOnPipeWire, ANewDefaultMicrophoneIsNamedOnThePanelAndTold)
{
    audio::testing::LoadedModule first("module-null-sink",
                                       "sink_name=velmora_pw_mic1 media.class=Audio/Source/Virtual "
                                       "sink_properties=device.description=Velmora-PW-Mic1");
    audio::testing::LoadedModule second("module-null-sink",
                                        "sink_name=velmora_pw_mic2 media.class=Audio/Source/Virtual "
                                        "sink_properties=device.description=Velmora-PW-Mic2");
    audio::testing::pactl("set-default-source velmora_pw_mic1");
    makeState(capture::AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault()));
    main.run(state->capture().requestStartCapture());
    ASSERT_TRUE(state->model().isCapturing()) << state->model().statusMessage().value_or("") << "\n" << logs.text();
    const auto named = [&](const std::string& label) {
        return [&, label] { return picker->activeSummary() && picker->activeSummary()->name() == label; };
    };
    ASSERT_TRUE(main.runUntil(named("系統預設麥克風 — Velmora-PW-Mic1"), std::chrono::seconds(10)))
        << (picker->activeSummary() ? picker->activeSummary()->name() : "no summary");

    audio::testing::pactl("set-default-source velmora_pw_mic2");
    EXPECT_TRUE(main.runUntil(named("系統預設麥克風 — Velmora-PW-Mic2"), std::chrono::seconds(20)))
        << (picker->activeSummary() ? picker->activeSummary()->name() : "no summary") << "\n"
        << logs.text();
    EXPECT_EQ(state->model().statusMessage(), "音訊裝置已變更，已自動切換至「Velmora-PW-Mic2」繼續擷取。");
    EXPECT_EQ(state->model().overlayNotice(), "音訊裝置已變更，已自動切換至「Velmora-PW-Mic2」繼續擷取。");
    EXPECT_NE(logs.text().find("device event recovered"), std::string::npos) << logs.text();
    EXPECT_TRUE(state->model().isCapturing());

    main.run(state->capture().requestStopCapture());
    EXPECT_FALSE(state->model().isCapturing());
}

}  // namespace
}  // namespace velmora::state
