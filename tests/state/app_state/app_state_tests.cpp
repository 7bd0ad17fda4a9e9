#include "consent/credentials/referenced_credentials.hpp"
#include "models/store/model_profile_store.hpp"
#include "platform/defaults/user_defaults.hpp"
#include "state/app_state/app_state.hpp"
#include "state/app_state/error_report_recording.hpp"
#include "state/capture/capture_fixture.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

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

// The keychain side of the consent start-up cleanup: it can be held so that a test sees the state
// while the cleanup is under way, and made to fail.
struct HeldCleaner final : consent::OrphanCredentialCleaning {
    std::optional<runtime::OneShot<void>> hold;
    bool fail = false;
    int calls = 0;
    bool finished = false;

    runtime::Awaitable<void> deleteOrphanedCredentials(consent::CredentialKeepSetReader keeping) override
    {
        ++calls;
        if (hold) {
            auto waiting = hold->wait();
            co_await std::move(waiting);
        }
        (void)keeping();
        finished = true;
        if (fail)
            throw std::runtime_error("deletionFailed");
    }
};

// The real consent coordinator over the real profile store (a fresh document in temporary
// defaults), with the keychain cleanup behind HeldCleaner.
struct ConsentServices {
    TempDir dir;
    defaults::UserDefaults defaults{dir.path() / "defaults.json"};
    consent::ReferencedCredentialsBox box;
    models::ModelProfileStore store{defaults, providers::ProviderDescriptorCatalog::builtIn(),
                                    [] { return core::LanguageDirection::defaultDirection(); },
                                    [this](const models::ModelProfileDocument& saved) { box.update(saved); }};
    std::shared_ptr<HeldCleaner> cleaner = std::make_shared<HeldCleaner>();
    std::shared_ptr<consent::CloudConsentLifecycleCoordinator> coordinator;

    ConsentServices()
    {
        store.loadDocument();
        box.update(store.document());
        coordinator = std::make_shared<consent::CloudConsentLifecycleCoordinator>(
            store, cleaner, providers::ProviderDescriptorCatalog::builtIn(), box.reader());
    }
};

class AppStateTest : public CaptureFixture {
protected:
    void buildState()
    {
        buildState([](AppState::Services&) {});
    }

    template <class Adjust>
    void buildState(Adjust adjust)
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
        adjust(services);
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

// A producer's interruption that comes after the capture stopped (its stream let go of late, the
// App then quitting) is no fault of anything running: no status line, no stop, nothing recorded.
TEST_F(AppStateTest, AnInterruptionAfterTheCaptureStoppedIsNoFault)
{
    buildState();
    main.run(state->capture().requestStartCapture());
    ASSERT_TRUE(main.runUntil([&] { return state->model().isCapturing(); }));
    main.run(state->capture().requestStopCapture());
    ASSERT_TRUE(main.runUntil([&] { return !state->model().isCapturing(); }));
    const auto recorded = events.size();
    devices.second.yield(capture::CaptureDeviceEvent::interrupted("選定的 App 已不在可擷取清單中（可能已結束）。"));
    devices.second.yield(capture::CaptureDeviceEvent::recovered("USB"));
    // The recovery after it is told: the interruption before it was handled and left alone.
    ASSERT_TRUE(main.runUntil([&] {
        return state->model().statusMessage() == "音訊裝置已變更，已自動切換至「USB」繼續擷取。";
    })) << state->model().statusMessage().value_or("");
    EXPECT_EQ(events.size(), recorded);
}

// The real profile store feeds the profile-changes loop; the loop ends when the store finishes its
// stream.
TEST_F(AppStateTest, ProfileStoreChangesReachTheStateUntilTheStoreGoes)
{
    TempDir dir;
    defaults::UserDefaults defaults(dir.path() / "defaults.json");
    auto store =
        std::make_unique<models::ModelProfileStore>(defaults, providers::ProviderDescriptorCatalog::builtIn(),
                                                    [] { return core::LanguageDirection::defaultDirection(); });
    buildState([&](AppState::Services& services) {
        services.profileChanges = eventSourceOf(store->takeChanges());
        services.deviceEvents = {};
        services.readinessEvents = {};
    });
    ASSERT_TRUE(state->loopsRunning());
    store->loadDocument();
    ASSERT_TRUE(main.runUntil([&] { return state->model().modelSelectionRevision() == 1; }));
    EXPECT_EQ(state->model().modelProfileLoadStatus(), models::ModelProfileLoadStatus::valid);
    store.reset();
    ASSERT_TRUE(main.runUntil([&] { return !state->loopsRunning(); }));
    EXPECT_EQ(state->model().modelSelectionRevision(), 1);
}

// Events reach the error report centre's recent events while the centre exists, and nothing is
// recorded without one.
TEST_F(AppStateTest, EventsAreRecordedIntoTheErrorReportCentreWhileItExists)
{
    TempDir dir;
    diagnostics::ErrorReportCenter::Dependencies dependencies;
    dependencies.journal = diagnostics::SafeDiagnosticJournal::create(main.executor(), dir.path() / "session-v1.json");
    auto center = diagnostics::ErrorReportCenter::create(main.executor(), std::move(dependencies));
    EXPECT_FALSE(recordingInto(nullptr));

    buildState([&](AppState::Services& services) { services.record = recordingInto(center); });
    assetsFailed = true;
    readinessEvents.second.yield(engines::apple::ModelReadinessState::ready());
    ASSERT_TRUE(main.runUntil([&] { return center->recentEvents().size() == 1; }));
    EXPECT_EQ(center->recentEvents()[0].code, diagnostics::SafeDiagnosticEventCode::assetPreparationFailed);

    settle();
    std::weak_ptr<diagnostics::ErrorReportCenter> weak = center;
    center.reset();
    EXPECT_TRUE(weak.expired());
    readinessEvents.second.yield(engines::apple::ModelReadinessState::ready());
    settle();
}

// The authority to send cloud requests waits for the consent coordinator's start-up cleanup, and
// counts only when profile commits go through that same coordinator.
TEST_F(AppStateTest, CloudRequestAuthorityFollowsTheStartupCleanupOfTheSameCoordinator)
{
    struct Case {
        const char* name;
        bool cleanedBefore;  // the cleanup had completed before the state was built
        bool sameCoordinator;
        bool cleanupFails;
        bool readyAtStart;
        bool readyAfter;
        int cleanups;  // cleanups run in all
    };
    const Case cases[] = {
        {"cleanup completes", false, true, false, false, true, 1},
        {"commits use another coordinator", false, false, false, false, false, 1},
        {"cleanup fails", false, true, true, false, false, 1},
        {"already cleaned", true, true, false, true, true, 1},
        {"already cleaned, another coordinator", true, false, false, false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state.reset();
        ConsentServices consent;
        if (c.cleanedBefore) {
            main.run(consent.coordinator->performStartupCleanup());
            ASSERT_TRUE(consent.coordinator->startupCleanupCompleted());
        } else {
            consent.cleaner->hold.emplace();
        }
        consent.cleaner->fail = c.cleanupFails;
        buildState([&](AppState::Services& services) {
            services.consentCoordinator = consent.coordinator;
            services.commitUsesSameConsentCoordinator = c.sameCoordinator;
        });
        int notices = 0;
        auto subscription = state->model().observation().observe({AppStateProperty::cloudRequestAuthorityReady},
                                                                 [&](AppStateProperty) { ++notices; });
        EXPECT_EQ(state->model().cloudRequestAuthorityReady(), c.readyAtStart);
        if (!c.cleanedBefore) {
            // Nothing changes while the cleanup is under way.
            ASSERT_TRUE(main.runUntil([&] { return consent.cleaner->calls == 1; }));
            EXPECT_FALSE(state->model().cloudRequestAuthorityReady());
            consent.cleaner->hold->complete();
            ASSERT_TRUE(main.runUntil([&] { return consent.cleaner->finished; }));
            settle();
        }
        EXPECT_EQ(consent.coordinator->startupCleanupCompleted(), !c.cleanupFails);
        EXPECT_EQ(state->model().cloudRequestAuthorityReady(), c.readyAfter);
        EXPECT_EQ(notices, c.readyAfter != c.readyAtStart ? 1 : 0);
        EXPECT_EQ(consent.cleaner->calls, c.cleanups);
        subscription = {};
        state.reset();
    }
}

// A cleanup that ends after the state is gone touches nothing.
TEST_F(AppStateTest, CleanupEndingAfterTheStateIsReleasedIsIgnored)
{
    ConsentServices consent;
    consent.cleaner->hold.emplace();
    buildState([&](AppState::Services& services) {
        services.consentCoordinator = consent.coordinator;
        services.commitUsesSameConsentCoordinator = true;
    });
    ASSERT_TRUE(main.runUntil([&] { return consent.cleaner->calls == 1; }));
    std::weak_ptr<AppState> weak = state;
    state.reset();
    EXPECT_TRUE(weak.expired());
    consent.cleaner->hold->complete();
    settle();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace velmora::state::testing
