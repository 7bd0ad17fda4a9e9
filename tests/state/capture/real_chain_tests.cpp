// Start and stop through the real source control chain, over a scripted capture coordinator, with
// the real picker model behind its adapter.
#include "capture/source_chain/chain_harness.hpp"
#include "state/capture/capture_adapters.hpp"
#include "state/capture/capture_fixture.hpp"
#include "state/source_picker/capture_picker_adapter.hpp"

#include <gtest/gtest.h>

namespace velmora::state::testing {
namespace {

using Code = diagnostics::SafeDiagnosticEventCode;
using capture::AudioSourceSelection;
using capture::SafeSourceFailureCategory;
using capture::SourceControlFailure;
using Fail = capture::testing::FakeCoordinator::Fail;

const auto player = AudioSourceSelection::application({"org.example.Player", "Player"});
const auto defaultMicrophone = AudioSourceSelection::microphone(capture::MicrophoneSourceReference::systemDefault());

// Names the chain's active assignment by its snapshot, as the application state would.
struct ChainSummaries final : SourcePickerSummaries {
    std::shared_ptr<capture::SourceControlChain> chain;
    std::optional<AudioSourceSelection> restored;
    std::optional<ActiveSourceSummary> activeSourceSummary() const override
    {
        const auto& active = chain->activeAssignment();
        if (!active)
            return std::nullopt;
        const auto* application = std::get_if<capture::ApplicationSourceReference>(&active->selection.value);
        return ActiveSourceSummary{
            active->selection, application ? application->displayNameSnapshot.value_or("?") : "麥克風", std::nullopt};
    }
    std::optional<AudioSourceSelection> restoredSourceSelection() const override { return restored; }
};

class RealChainTest : public CaptureFixture {
protected:
    RealChainTest()
    {
        {
            std::lock_guard guard(sourceGate->lock());
            sourceGate->recordLaunchAwake();
        }
        sourceChain = capture::SourceControlChain::make({.gate = sourceGate,
                                                         .coordinator = coordinator,
                                                         .intervals = intervals,
                                                         .listener = listener,
                                                         .clock = clock});
        summaries->chain = sourceChain;
        realChain = std::make_shared<SourceControlChainAdapter>(sourceChain);
        realPicker = std::make_shared<CapturePickerAdapter>(pickerModel, summaries);
        build(true);
    }

    void startFrom(const AudioSourceSelection& draft)
    {
        pickerModel->setDraftSelection(draft);
        start();
        drainChain();
    }

    std::shared_ptr<capture::SourceControlGate> sourceGate = std::make_shared<capture::SourceControlGate>();
    std::shared_ptr<capture::testing::FakeCoordinator> coordinator =
        std::make_shared<capture::testing::FakeCoordinator>();
    std::shared_ptr<capture::testing::FakeListener> listener = std::make_shared<capture::testing::FakeListener>();
    std::shared_ptr<capture::testing::RecordingIntervals> intervals =
        std::make_shared<capture::testing::RecordingIntervals>();
    std::shared_ptr<capture::SourceControlChain> sourceChain;
    std::shared_ptr<AudioSourceSelectionViewModel> pickerModel = std::make_shared<AudioSourceSelectionViewModel>();
    std::shared_ptr<ChainSummaries> summaries = std::make_shared<ChainSummaries>();
};

TEST_F(RealChainTest, StartBindsThePickedSourceAndStopReleasesIt)
{
    startFrom(player);
    ASSERT_TRUE(model->isCapturing());
    EXPECT_EQ(codes().back(), Code::captureStarted);
    ASSERT_TRUE(sourceChain->activeAssignment());
    EXPECT_EQ(sourceChain->activeAssignment()->selection, player);
    EXPECT_EQ(coordinator->starts, 1);
    EXPECT_TRUE(intervals->hasOpenInterval());
    EXPECT_EQ(model->capturingSource(), core::AudioSource::systemAudio);
    ASSERT_TRUE(pickerModel->activeSummary());
    EXPECT_EQ(pickerModel->activeSummary()->displayName, "Player");
    EXPECT_FALSE(model->statusMessage());

    // The picker moves on meanwhile; the stop puts back the source that was running.
    pickerModel->setDraftSelection(defaultMicrophone);
    pickerModel->setSelectedMode(capture::AudioSourceMode::microphone);
    stop();
    drainChain();
    EXPECT_FALSE(model->isCapturing());
    EXPECT_EQ(codes().back(), Code::captureStopped);
    EXPECT_FALSE(sourceChain->activeAssignment());
    EXPECT_FALSE(intervals->hasOpenInterval());
    EXPECT_FALSE(pickerModel->activeSummary());
    EXPECT_EQ(pickerModel->switchState(), sourceChain->switchState());
    EXPECT_EQ(pickerModel->draftSelection(), player);
    EXPECT_EQ(pickerModel->selectedMode(), capture::AudioSourceMode::application);
    EXPECT_EQ(model->selectedSource(), core::AudioSource::systemAudio);
    EXPECT_FALSE(model->capturingSource());

    // The chain takes the next start as the first.
    startFrom(defaultMicrophone);
    EXPECT_TRUE(model->isCapturing());
    EXPECT_EQ(coordinator->starts, 2);
    EXPECT_EQ(model->capturingSource(), core::AudioSource::microphone);
}

// A start the chain fails leaves nothing bound, shows its one text, and does not wedge the chain.
TEST_F(RealChainTest, FailedStartsShowTheirTextAndTheNextStartRuns)
{
    struct Case {
        const char* name;
        AudioSourceSelection draft;
        std::optional<capture::CaptureRecipeResolution> resolution;
        Fail fail;
        SourceControlFailure failure;
        std::string status;
    };
    const Case cases[] = {
        {"permission before the commit", defaultMicrophone, std::nullopt, Fail::beforeCommit,
         SourceControlFailure::source(SafeSourceFailureCategory::permissionRequired), "尚未取得麥克風權限。"},
        {"application gone at resolution", player, std::unexpected(SafeSourceFailureCategory::sourceUnavailable),
         Fail::never, SourceControlFailure::source(SafeSourceFailureCategory::captureStartFailed),
         "選定的 App 已不在可擷取清單中（可能已結束）。請重新整理來源清單後再選擇。"},
        {"credential after the commit", player, std::nullopt, Fail::afterCommit,
         SourceControlFailure::resolver(models::SessionEngineResolverError::credentialUnavailable()),
         "所選模型的憑證不可用，請更新設定後再試。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        model->setStatusMessage(std::nullopt);
        if (c.resolution)
            coordinator->resolutions.push_back(*c.resolution);
        coordinator->fail = c.fail;
        coordinator->failure = c.failure;
        startFrom(c.draft);
        EXPECT_FALSE(model->isCapturing());
        EXPECT_EQ(model->statusMessage(), c.status);
        EXPECT_EQ(codes().back(), Code::captureStartFailed);
        EXPECT_FALSE(sourceChain->activeAssignment());
        EXPECT_FALSE(intervals->hasOpenInterval());
        EXPECT_FALSE(pickerModel->activeSummary());
        EXPECT_FALSE(authority->startModelAuthority());

        coordinator->fail = Fail::never;
        startFrom(c.draft);
        EXPECT_TRUE(model->isCapturing());
        EXPECT_EQ(codes().back(), Code::captureStarted);
        stop();
        drainChain();
        EXPECT_FALSE(model->isCapturing());
    }
}

}  // namespace
}  // namespace velmora::state::testing
