#include "state/capture/capture_fixture.hpp"
#include "state/source_picker/capture_picker_adapter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmora::state::testing {
namespace {

using capture::AudioSourceMode;
using capture::AudioSourceSelection;
using capture::MicrophoneSourceReference;
using Property = SourcePickerProperty;

AudioSourceSelection device(std::string uid, std::optional<std::string> name = {})
{
    return AudioSourceSelection::microphone(MicrophoneSourceReference::device(std::move(uid), std::move(name)));
}

AudioSourceSelection player(std::optional<std::string> name = {})
{
    return AudioSourceSelection::application({"org.example.Player", std::move(name)});
}

struct Recorder {
    explicit Recorder(AudioSourceSelectionViewModel& model)
        : subscription(model.observation().observe({}, [this](Property property) { heard.push_back(property); }))
    {
    }
    std::vector<Property> heard;
    runtime::ObservationRegistrar<Property>::Subscription subscription;
};

// Each setter tells observers of its own field, once per real change: the first write of a new value
// notifies, writing it again does not, a different value notifies again.
TEST(SourcePickerModelTest, EachFieldNotifiesItsOwnPropertyOnlyOnChange)
{
    using Set = std::function<void(AudioSourceSelectionViewModel&, int)>;
    struct Case {
        Property property;
        Set set;  // writes the field's value number 1 or 2
    };
    const auto summary = [](int n) {
        return ActiveSourceSummary{n == 1 ? player() : device("usb"), n == 1 ? "Player" : "USB", std::nullopt};
    };
    const Case cases[] = {
        {Property::catalogSnapshot,
         [](auto& m, int n) {
             capture::SourceCatalogSnapshot snapshot;
             snapshot.generation = n;
             m.setCatalogSnapshot(snapshot);
         }},
        {Property::activeSummary, [&](auto& m, int n) { m.setActiveSummary(summary(n)); }},
        {Property::draftSelection, [](auto& m, int n) { m.setDraftSelection(n == 1 ? player() : device("usb")); }},
        {Property::selectedMode,
         [](auto& m, int n) {
             m.setSelectedMode(n == 1 ? AudioSourceMode::application : AudioSourceMode::microphone);
         }},
        {Property::isRefreshing, [](auto& m, int n) { m.setIsRefreshing(n == 1); }},
        {Property::pendingSummary, [&](auto& m, int n) { m.setPendingSummary(summary(n)); }},
        {Property::switchState,
         [](auto& m, int n) {
             m.setSwitchState(capture::SourceSwitchState::completed(
                 capture::SourceControlOperationKind::initialStart,
                 n == 1 ? capture::SafeSourceKind::systemAudio : capture::SafeSourceKind::microphoneDevice));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.property));
        AudioSourceSelectionViewModel model;
        Recorder recorder(model);
        c.set(model, 1);
        c.set(model, 1);
        c.set(model, 2);
        EXPECT_EQ(recorder.heard, (std::vector<Property>{c.property, c.property}));
        EXPECT_EQ(model.observation().version(), 2U);
    }
}

// The draft compares by source identity: the same device under a new name snapshot is stored
// without telling anyone; the summary compares its selection the same way but its names exactly.
TEST(SourcePickerModelTest, SameSourceUnderAnotherNameSnapshotIsStoredSilently)
{
    AudioSourceSelectionViewModel model;
    model.setDraftSelection(device("usb", "Old name"));
    Recorder recorder(model);
    model.setDraftSelection(device("usb", "New name"));
    EXPECT_TRUE(recorder.heard.empty());
    const auto& stored = std::get<MicrophoneSourceReference>(model.draftSelection().value);
    EXPECT_EQ(std::get<MicrophoneSourceReference::Device>(stored.value).displayNameSnapshot, "New name");

    model.setActiveSummary(ActiveSourceSummary{device("usb", "Old name"), "USB", std::nullopt});
    model.setActiveSummary(ActiveSourceSummary{device("usb", "New name"), "USB", std::nullopt});
    model.setActiveSummary(ActiveSourceSummary{device("usb"), "USB", "Headset"});
    EXPECT_EQ(recorder.heard, (std::vector<Property>{Property::activeSummary, Property::activeSummary}));
}

TEST(SourcePickerModelTest, CatalogSnapshotRefreshesExactlyWhileItSaysSo)
{
    AudioSourceSelectionViewModel model;
    Recorder recorder(model);
    capture::SourceCatalogSnapshot snapshot;
    snapshot.generation = 1;
    snapshot.freshness = capture::CatalogFreshness::refreshing;
    model.applyCatalogSnapshot(snapshot);
    EXPECT_TRUE(model.isRefreshing());
    snapshot.freshness = capture::CatalogFreshness::stale;
    model.applyCatalogSnapshot(snapshot);
    EXPECT_FALSE(model.isRefreshing());
    model.applyCatalogSnapshot(snapshot);
    ASSERT_TRUE(model.catalogSnapshot());
    EXPECT_EQ(model.catalogSnapshot()->freshness, capture::CatalogFreshness::stale);
    EXPECT_EQ(recorder.heard,
              (std::vector<Property>{Property::catalogSnapshot, Property::isRefreshing, Property::catalogSnapshot,
                                     Property::isRefreshing}));
}

struct FakeSummaries final : SourcePickerSummaries {
    std::optional<ActiveSourceSummary> active;
    std::optional<AudioSourceSelection> restored;
    std::optional<ActiveSourceSummary> activeSourceSummary() const override { return active; }
    std::optional<AudioSourceSelection> restoredSourceSelection() const override { return restored; }
};

// The capture controller over the fake chain, writing into the real picker model.
class PickerThroughCaptureTest : public CaptureFixture {
protected:
    PickerThroughCaptureTest()
    {
        realPicker = std::make_shared<CapturePickerAdapter>(pickerModel, summaries);
        build(true);
    }
    std::shared_ptr<AudioSourceSelectionViewModel> pickerModel = std::make_shared<AudioSourceSelectionViewModel>();
    std::shared_ptr<FakeSummaries> summaries = std::make_shared<FakeSummaries>();
};

TEST_F(PickerThroughCaptureTest, StartNamesTheBoundSourceAndStopClearsTheSummariesAndAdoptsTheSelection)
{
    struct Case {
        const char* name;
        bool loseAssignment;  // the chain has no active assignment when the stop runs
        AudioSourceSelection adopted;
        AudioSourceMode mode;
        core::AudioSource selectedSource;
    };
    const Case cases[] = {
        {"the chain's active assignment", false, player("Player"), AudioSourceMode::application,
         core::AudioSource::systemAudio},
        {"the saved selection", true, device("usb"), AudioSourceMode::microphone, core::AudioSource::microphone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pickerModel->setDraftSelection(player("Player"));
        summaries->active = ActiveSourceSummary{player("Player"), "Player", std::nullopt};
        summaries->restored = device("usb");
        const ActiveSourceSummary waiting{device("usb"), "USB", std::nullopt};
        pickerModel->setPendingSummary(waiting);

        start();
        drainChain();
        ASSERT_TRUE(model->isCapturing());
        EXPECT_EQ(chain->active, player());
        EXPECT_EQ(pickerModel->activeSummary(), summaries->active);
        EXPECT_EQ(pickerModel->pendingSummary(), waiting);

        if (c.loseAssignment)
            chain->active.reset();
        stop();
        drainChain();
        EXPECT_FALSE(model->isCapturing());
        EXPECT_FALSE(pickerModel->activeSummary());
        EXPECT_FALSE(pickerModel->pendingSummary());
        EXPECT_EQ(pickerModel->draftSelection(), c.adopted);
        EXPECT_EQ(pickerModel->selectedMode(), c.mode);
        EXPECT_EQ(pickerModel->switchState(), chain->switchState());
        EXPECT_EQ(model->selectedSource(), c.selectedSource);
    }
}

}  // namespace
}  // namespace velmora::state::testing
