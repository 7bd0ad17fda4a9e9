// The capture controller over fakes: pipeline, gate, source chain and picker, stage selection,
// overlay and screen translation, on a test main thread and a manual clock.
#pragma once

#include "runtime/clock.hpp"
#include "runtime/one_shot.hpp"
#include "state/capture/capture_controller.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::state::testing {

using namespace std::chrono_literals;

struct FakePipeline final : pipeline::CaptionPipelineControl {
    std::shared_ptr<runtime::Clock> clock;
    std::vector<std::string> calls;
    // Thrown by the next startSession.
    std::exception_ptr startError;
    // The stop takes this long on the clock.
    double stopSeconds = 0;
    std::optional<runtime::OneShot<void>> holdStart;
    bool stopped = false;

    runtime::Awaitable<void> startSession(core::AudioSource source, std::optional<pipeline::SourceActivation>) override
    {
        calls.push_back(source == core::AudioSource::microphone ? "start:microphone" : "start:systemAudio");
        if (holdStart) {
            auto waiting = holdStart->wait();
            co_await std::move(waiting);
        }
        if (auto error = std::exchange(startError, nullptr))
            std::rethrow_exception(error);
    }
    runtime::Awaitable<void> stopSession() override
    {
        calls.push_back("stop");
        if (stopSeconds > 0) {
            auto sleeping = clock->sleepFor(runtime::durationFromSeconds(stopSeconds));
            co_await std::move(sleeping);
        }
        calls.push_back("stopped");
        stopped = true;
    }
    // While set, each usage request waits for it.
    std::optional<runtime::OneShot<void>> holdUsage;
    int usageRequests = 0;
    runtime::Awaitable<std::vector<usage::SessionUsageSummary>> usageSummaries() override
    {
        ++usageRequests;
        if (holdUsage) {
            auto waiting = holdUsage->wait();
            co_await std::move(waiting);
        }
        co_return std::vector<usage::SessionUsageSummary>{};
    }
    // What the running session's engine pair names.
    std::optional<models::SessionModelSnapshot> snapshot;
    runtime::Awaitable<std::optional<models::SessionModelSnapshot>> activeModelSnapshot() override
    {
        co_return snapshot;
    }
    std::exception_ptr switchError;
    runtime::Awaitable<void> switchAudioSource(core::AudioSource to) override
    {
        calls.push_back(to == core::AudioSource::microphone ? "switch:microphone" : "switch:systemAudio");
        if (auto error = std::exchange(switchError, nullptr))
            std::rethrow_exception(error);
        co_return;
    }
    runtime::Awaitable<void> switchSource(pipeline::SourceActivation) override { co_return; }
    runtime::Awaitable<void> deactivateDefaultInputListener() override { co_return; }
};

struct FakeGate final : CaptureStartGate {
    std::shared_ptr<AppStateModel> model;
    bool blocks = false;
    // Runs while the gate "awaits": the user acting meanwhile.
    std::function<void()> duringGate;
    bool canStartCapture() const override { return !model->isCapturing(); }
    runtime::Awaitable<bool> languageDirectionBlocksStart() override
    {
        if (duringGate)
            duringGate();
        co_return blocks;
    }
};

struct FakeChain final : CaptureSourceChain {
    runtime::Executor main;
    capture::SourceSwitchState outcome = capture::SourceSwitchState::completed(
        capture::SourceControlOperationKind::initialStart, capture::SafeSourceKind::systemAudio);
    std::optional<capture::AudioSourceSelection> active;
    capture::SourceSwitchState state;
    std::vector<std::string> calls;

    runtime::Task<void> requestInitialStart(capture::AudioSourceSelection selection) override
    {
        calls.push_back("initialStart");
        return runtime::Task<void>::spawn(main, [this, selection]() -> runtime::Awaitable<void> {
            state = outcome;
            if (std::holds_alternative<capture::SourceSwitchState::Completed>(outcome.value))
                active = selection;
            co_return;
        });
    }
    runtime::Task<void> requestStop() override
    {
        calls.push_back("stop");
        return runtime::Task<void>::spawn(main, [this]() -> runtime::Awaitable<void> {
            active.reset();
            state = capture::SourceSwitchState{};
            co_return;
        });
    }
    std::optional<capture::AudioSourceSelection> activeSelection() const override { return active; }
    capture::SourceSwitchState switchState() const override { return state; }
};

struct FakePicker final : CaptureSourcePicker {
    capture::AudioSourceSelection draft = capture::AudioSourceSelection::allSystemAudio();
    std::optional<capture::AudioSourceSelection> saved;
    capture::AudioSourceSelection draftSelection() const override { return draft; }
    void adoptStoppedSelection(const capture::AudioSourceSelection& selection) override { draft = selection; }
    void refreshSummaries(bool) override { }
    void setSwitchState(const capture::SourceSwitchState&) override { }
    std::optional<capture::AudioSourceSelection> savedSelection() const override { return saved; }
};

struct FakeStageSelection final : StageSelectionLookup {
    std::map<models::ModelStage, models::SessionStartStageIdentity> selected;
    std::optional<models::SessionStartStageIdentity> selectedIdentity(models::ModelStage stage) const override
    {
        auto it = selected.find(stage);
        return it == selected.end() ? std::nullopt : std::optional(it->second);
    }
};

struct FakeOverlay final : OverlayPresenting {
    bool exists = false;
    bool visible = false;
    int shows = 0;
    void show(bool) override
    {
        exists = true;
        visible = true;
        ++shows;
    }
    void hide() override { visible = false; }
    void setOpaque(bool) override { }
    bool windowExists() const override { return exists; }
};

struct FakeScreenTranslation final : ScreenTranslationControl {
    std::optional<runtime::Task<void>> current;
    int stops = 0;
    void stop() override { ++stops; }
    std::optional<runtime::Task<void>> chain() const override { return current; }
    void translationConfigurationDidChange() override { }
};

inline providers::ResolvedStageSnapshot stageSnapshot(models::ModelStage stage, std::string profile,
                                                      std::int64_t revision)
{
    providers::ResolvedStageSnapshot snapshot;
    snapshot.assignment.stage = stage;
    snapshot.assignment.profileID = {std::move(profile)};
    snapshot.assignment.profileRevision = revision;
    snapshot.assignment.providerID = {"apple.speech-analyzer.v1"};
    snapshot.assignment.modelID = "model." + snapshot.assignment.profileID.rawValue;
    snapshot.assignment.capabilityFingerprint = "fp";
    return snapshot;
}

class CaptureFixture : public ::testing::Test {
public:
    CaptureFixture()
    {
        pipeline->clock = clock;
        gate->model = model;
        chain->main = main.executor();
        stages->selected[models::ModelStage::transcription] = models::SessionStartStageIdentity::of(
            stageSnapshot(models::ModelStage::transcription, "speech", 1).assignment);
        stages->selected[models::ModelStage::translation] =
            models::SessionStartStageIdentity::of(stageSnapshot(models::ModelStage::translation, "text", 1).assignment);
    }

    // Builds the controller; `withChain` wires the source chain and picker.
    void build(bool withChain = false)
    {
        CaptureController::Dependencies deps;
        deps.model = model;
        deps.pipeline = pipeline;
        deps.authority = authority;
        deps.gate = gate;
        if (withChain) {
            deps.sourceChain = realChain ? realChain : std::shared_ptr<CaptureSourceChain>(chain);
            deps.sourcePicker = realPicker ? realPicker : std::shared_ptr<CaptureSourcePicker>(picker);
        }
        deps.stageSelection = stages;
        deps.screenTranslation = screen;
        deps.activeModelSnapshotProvider = [this]() -> runtime::Awaitable<std::optional<models::SessionModelSnapshot>> {
            sessionID = boost::uuids::random_generator()();
            co_return models::SessionModelSnapshot(
                sessionID, Date{0}, stageSnapshot(models::ModelStage::transcription, "speech", 1),
                stageSnapshot(models::ModelStage::translation, "text", 1), model->languageDirection());
        };
        deps.providerDisplayName = [](const providers::ProviderID& id) -> std::optional<std::string> {
            if (id.rawValue == "apple.speech-analyzer.v1")
                return "PocketSphinx 語音辨識";
            return std::nullopt;
        };
        deps.record = [this](diagnostics::SafeDiagnosticEvent event) { events.push_back(event); };
        controller = CaptureController::make(std::move(deps));
    }

    std::vector<diagnostics::SafeDiagnosticEventCode> codes() const
    {
        std::vector<diagnostics::SafeDiagnosticEventCode> result;
        for (const auto& event : events)
            result.push_back(event.code);
        return result;
    }

    // Runs until the clock has `count` sleepers.
    void waitForSleepers(std::size_t count)
    {
        ASSERT_TRUE(main.runUntil([&] { return clock->sleeperCount() >= count; }));
    }

    // Runs every handler that is ready, until none is: nothing here runs off the main thread.
    void settle()
    {
        for (;;) {
            main.context().restart();
            if (main.context().poll() == 0)
                break;
        }
    }

    // Runs the chain until its tail has finished.
    void drainChain()
    {
        ASSERT_TRUE(main.runUntil([&] { return !controller->controlTask() || controller->controlTask()->isDone(); }));
        main.context().poll();
    }

    void start() { main.run(controller->requestStartCapture()); }
    void stop() { main.run(controller->requestStopCapture()); }

    pipeline::PipelineStallReport stall() const
    {
        pipeline::PipelineStallReport report;
        report.sessionID = sessionID;
        report.pumpedChunkCount = 12;
        report.transcriptionProfileID = {"speech"};
        report.transcriptionProviderID = {"apple.speech-analyzer.v1"};
        return report;
    }

    runtime::TestMainThread main;
    LogCapture logs;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>();
    std::shared_ptr<AppStateModel> model =
        AppStateModel::make({main.executor(), clock, nullptr, overlay, core::LanguageDirection{{"en"}, {"es"}}});
    std::shared_ptr<FakePipeline> pipeline = std::make_shared<FakePipeline>();
    std::shared_ptr<FakeGate> gate = std::make_shared<FakeGate>();
    std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
    std::shared_ptr<FakePicker> picker = std::make_shared<FakePicker>();
    // When set, wired in place of the fake chain and picker.
    std::shared_ptr<CaptureSourceChain> realChain;
    std::shared_ptr<CaptureSourcePicker> realPicker;
    std::shared_ptr<FakeStageSelection> stages = std::make_shared<FakeStageSelection>();
    std::shared_ptr<FakeScreenTranslation> screen = std::make_shared<FakeScreenTranslation>();
    std::shared_ptr<models::SessionDirectionAuthority> authority =
        std::make_shared<models::SessionDirectionAuthority>(core::Preferences(nullptr));
    std::vector<diagnostics::SafeDiagnosticEvent> events;
    platform::Uuid sessionID{};
    std::shared_ptr<CaptureController> controller;
};

}  // namespace velmora::state::testing
