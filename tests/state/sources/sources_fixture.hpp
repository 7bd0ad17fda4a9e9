// The source controller over the real source control chain and gate, with a scripted capture
// coordinator and catalog refreshes the test answers.
#pragma once

#include "chain_harness.hpp"
#include "core/preferences/preferences.hpp"
#include "state/capture/capture_adapters.hpp"
#include "state/capture/capture_fixture.hpp"
#include "state/sources/source_controller.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace velmora::state::testing {

using Code = diagnostics::SafeDiagnosticEventCode;
using capture::AudioSourceSelection;
using capture::SafeSourceFailureCategory;
using capture::SourceControlFailure;
using capture::SourceSwitchState;
using Fail = capture::testing::FakeCoordinator::Fail;

const auto player = AudioSourceSelection::application({"org.example.Player", "Player"});
const auto defaultMicrophone = AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault());
const auto deviceMicrophone =
    AudioSourceSelection::microphone(capture::MicrophoneSourceReference::device("usb-1", std::nullopt));

class SourcesTest : public CaptureFixture {
protected:
    SourcesTest()
    {
        sourceChain = capture::SourceControlChain::make({.gate = sourceGate,
                                                         .coordinator = coordinator,
                                                         .intervals = intervals,
                                                         .listener = listener,
                                                         .clock = clock});
        auto& deps = dependencies;
        deps.model = model;
        deps.gate = sourceGate;
        deps.chain = sourceChain;
        deps.picker = pickerModel;
        deps.defaults = defaults;
        deps.refreshCatalog = [this](capture::CatalogPowerObservationLease) { return refreshCatalog(); };
        deps.record = [this](diagnostics::SafeDiagnosticEvent event) { events.push_back(event); };
        // The capture controller's picker reads the summaries of the source controller, which is
        // made over the capture controller.
        realChain = std::make_shared<SourceControlChainAdapter>(sourceChain);
        realPicker = std::make_shared<CapturePickerAdapter>(pickerModel, forwarding);
        build(true);
        deps.capture = controller;
        remake();
    }

    // A new source controller over `dependencies` (a test changes them first).
    void remake()
    {
        sources = SourceController::make(dependencies);
        forwarding->target = sources;
    }

    struct ForwardingSummaries final : SourcePickerSummaries {
        std::weak_ptr<SourceController> target;
        std::optional<ActiveSourceSummary> activeSourceSummary() const override
        {
            auto sources = target.lock();
            return sources ? sources->activeSourceSummary() : std::nullopt;
        }
        std::optional<AudioSourceSelection> restoredSourceSelection() const override
        {
            auto sources = target.lock();
            return sources ? sources->restoredSourceSelection() : std::nullopt;
        }
    };

    // Each refresh waits for the test's answer and ignores its cancellation, as a catalog whose
    // answer is already on its way would.
    runtime::Awaitable<std::optional<capture::SourceCatalogSnapshot>> refreshCatalog()
    {
        ++refreshes;
        runtime::OneShot<std::optional<capture::SourceCatalogSnapshot>> answer;
        answers.push_back(answer);
        auto waiting = answer.waitUncancellable();
        co_return co_await std::move(waiting);
    }

    static capture::SourceCatalogSnapshot snapshot(std::int64_t generation)
    {
        capture::SourceCatalogSnapshot result;
        result.generation = generation;
        result.systemDefaultMicrophone.resolvedDisplayName = "Headset";
        return result;
    }

    void startFrom(const AudioSourceSelection& draft)
    {
        pickerModel->setDraftSelection(draft);
        pickerModel->setSelectedMode(draft.mode());
        start();
        drainChain();
    }

    void answerAll()
    {
        for (auto& answer : answers)
            answer.complete(std::nullopt);
        answers.clear();
        settle();
    }

    TempDir folder;
    std::shared_ptr<defaults::UserDefaults> defaults =
        std::make_shared<defaults::UserDefaults>(folder.path() / "defaults.json");
    std::shared_ptr<capture::SourceControlGate> sourceGate = std::make_shared<capture::SourceControlGate>();
    std::shared_ptr<capture::testing::FakeCoordinator> coordinator =
        std::make_shared<capture::testing::FakeCoordinator>();
    std::shared_ptr<capture::testing::FakeListener> listener = std::make_shared<capture::testing::FakeListener>();
    std::shared_ptr<capture::testing::RecordingIntervals> intervals =
        std::make_shared<capture::testing::RecordingIntervals>();
    std::shared_ptr<capture::SourceControlChain> sourceChain;
    std::shared_ptr<AudioSourceSelectionViewModel> pickerModel = std::make_shared<AudioSourceSelectionViewModel>();
    std::shared_ptr<SourceController> sources;
    SourceController::Dependencies dependencies;
    std::shared_ptr<ForwardingSummaries> forwarding = std::make_shared<ForwardingSummaries>();
    std::vector<runtime::OneShot<std::optional<capture::SourceCatalogSnapshot>>> answers;
    int refreshes = 0;
};

}  // namespace velmora::state::testing
