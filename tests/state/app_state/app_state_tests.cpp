#include "state/app_state/app_state.hpp"
#include "state/capture/capture_fixture.hpp"

#include <gtest/gtest.h>

namespace velmora::state::testing {
namespace {

template <class T>
EventSource<T> sourceOf(std::shared_ptr<runtime::AsyncStream<T>> stream)
{
    return [stream]() { return stream->next(); };
}

struct FakeReadiness final : engines::apple::ModelReadinessCoordinating {
    engines::apple::ModelReadinessState current = engines::apple::ModelReadinessState::ready();
    int reevaluations = 0;
    const engines::apple::ModelReadinessState& state() const override { return current; }
    runtime::AsyncStream<engines::apple::ModelReadinessState> takeEvents() override { return {}; }
    void reevaluate() override { ++reevaluations; }
    void retryAssetPreparationIfNeeded() override { }
};

class AppStateTest : public CaptureFixture {
protected:
    void buildState()
    {
        build();
        AppState::Services services;
        services.model = {main.executor(), clock, nullptr, overlay, core::LanguageDirection{{"en"}, {"es"}}};
        services.capture.pipeline = pipeline;
        services.capture.authority = authority;
        services.capture.gate = gate;
        services.capture.screenTranslation = screen;
        services.capture.stageSelection = stages;
        services.record = [this](diagnostics::SafeDiagnosticEvent event) { events.push_back(event); };
        services.profileChanges = sourceOf(profiles.first);
        services.deviceEvents = sourceOf(devices.first);
        services.readinessEvents = sourceOf(readinessEvents.first);
        services.readiness = readiness;
        services.assetPreparationFailed = [this] { return assetsFailed; };
        state = AppState::make(std::move(services));
        gate->model = state->modelPointer();
    }

    template <class T>
    static std::pair<std::shared_ptr<runtime::AsyncStream<T>>, typename runtime::AsyncStream<T>::Continuation> stream()
    {
        auto [s, c] = runtime::AsyncStream<T>::make();
        return {std::make_shared<runtime::AsyncStream<T>>(std::move(s)), std::move(c)};
    }

    std::pair<std::shared_ptr<runtime::AsyncStream<models::ModelProfileDocumentState>>,
              runtime::AsyncStream<models::ModelProfileDocumentState>::Continuation>
        profiles = stream<models::ModelProfileDocumentState>();
    std::pair<std::shared_ptr<runtime::AsyncStream<capture::CaptureDeviceEvent>>,
              runtime::AsyncStream<capture::CaptureDeviceEvent>::Continuation>
        devices = stream<capture::CaptureDeviceEvent>();
    std::pair<std::shared_ptr<runtime::AsyncStream<engines::apple::ModelReadinessState>>,
              runtime::AsyncStream<engines::apple::ModelReadinessState>::Continuation>
        readinessEvents = stream<engines::apple::ModelReadinessState>();
    std::shared_ptr<FakeReadiness> readiness = std::make_shared<FakeReadiness>();
    bool assetsFailed = false;
    std::shared_ptr<AppState> state;
};

TEST_F(AppStateTest, ProfileChangesAlwaysBumpTheRevisionAndNotifyTheStatusOnlyOnChange)
{
    buildState();
    auto& model = state->model();
    int statusNotices = 0;
    auto subscription = model.observation().observe({AppStateProperty::modelProfileLoadStatus},
                                                    [&](AppStateProperty) { ++statusNotices; });
    const auto before = readiness->reevaluations;
    profiles.second.yield({models::ModelProfileDocumentState::Corrupt{}});
    profiles.second.yield({models::ModelProfileDocumentState::Corrupt{}});
    ASSERT_TRUE(main.runUntil([&] { return model.modelSelectionRevision() == 2; }));
    EXPECT_EQ(model.modelProfileLoadStatus(), models::ModelProfileLoadStatus::corrupt);
    EXPECT_EQ(statusNotices, 1);
    EXPECT_EQ(readiness->reevaluations, before + 2);
    EXPECT_FALSE(model.statusMessage());
}

TEST_F(AppStateTest, EachReadinessEventWhileAssetsFailedRecordsOneEvent)
{
    buildState();
    assetsFailed = true;
    readiness->current = engines::apple::ModelReadinessState::blocked("x");
    readinessEvents.second.yield(engines::apple::ModelReadinessState::ready());
    readinessEvents.second.yield(engines::apple::ModelReadinessState::ready());
    ASSERT_TRUE(main.runUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events[0].code, diagnostics::SafeDiagnosticEventCode::assetPreparationFailed);
    EXPECT_FALSE(events[0].sourceKind);
    // The coordinator's state, not the element's.
    EXPECT_EQ(state->model().readinessState(), engines::apple::ModelReadinessState::blocked("x"));
}

TEST_F(AppStateTest, InterruptionsEnqueueStopsAndReleasedStateEndsItsLoops)
{
    buildState();
    main.run(state->capture().requestStartCapture());
    devices.second.yield(capture::CaptureDeviceEvent::interrupted("停了。"));
    devices.second.yield(capture::CaptureDeviceEvent::interrupted("又停了。"));
    ASSERT_TRUE(main.runUntil([&] { return state->model().statusMessage() == "又停了。"; }));
    ASSERT_TRUE(main.runUntil([&] { return !state->model().isCapturing(); }));
    EXPECT_FALSE(state->model().userWantsCapture());
    std::weak_ptr<AppState> weak = state;
    state.reset();
    EXPECT_TRUE(weak.expired());
    devices.second.yield(capture::CaptureDeviceEvent::recovered("USB"));
    main.context().poll();
}

}  // namespace
}  // namespace velmora::state::testing
