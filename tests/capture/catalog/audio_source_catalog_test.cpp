// The catalog actor over providers of the test's own, on a manual clock: which refreshes publish,
// how applications and their client processes group and sort, and which input devices count.

#include "capture/catalog/audio_source_catalog.hpp"
#include "capture/source_gate/source_gate.hpp"
#include "test_support/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <stdexcept>

namespace velmora::capture {
namespace {

using namespace std::chrono_literals;
using core::SafeSourceFailureCategory;
using runtime::Awaitable;

// What the fake providers answer; a test sets it up before it refreshes.
struct FakeSystem {
    std::shared_ptr<runtime::ManualClock> clock;
    std::vector<CatalogVisibleApplication> applications;
    bool applicationsFail = false;
    std::deque<std::chrono::milliseconds> listingDelays;  // one per listing, on the clock
    std::optional<std::vector<AudioProcessDescriptor>> processes = std::vector<AudioProcessDescriptor>{};
    std::map<std::int32_t, std::vector<std::int32_t>> ancestors;
    std::map<std::string, std::optional<SourceAvailability>> probeAnswers;  // others: available
    std::optional<std::vector<InputDeviceDescriptor>> devices = std::vector<InputDeviceDescriptor>{};
    std::optional<std::string> defaultUID;
    SourceAvailability systemAudioPermission = SourceAvailability::available();
    SourceAvailability microphonePermission = SourceAvailability::available();
    int processListings = 0;
    // How long each answer of the sound server takes, on the clock: the permission, the probes,
    // the input devices and the default input.
    std::chrono::milliseconds answerDelay{0};
};

// Waits `delay` on the system's clock, when there is one to wait.
Awaitable<void> answerAfter(std::shared_ptr<FakeSystem> system)
{
    if (system->answerDelay > std::chrono::milliseconds(0)) {
        auto sleeping = system->clock->sleepFor(system->answerDelay);
        co_await std::move(sleeping);
    }
}

class FakeProviders final : public ApplicationCatalogListing,
                            public AudioProcessCatalogListing,
                            public InputDeviceCatalogListing,
                            public TapCapabilityProbing,
                            public ProcessAncestryResolving {
public:
    explicit FakeProviders(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) { }

    Awaitable<std::vector<CatalogVisibleApplication>> visibleApplications() override
    {
        auto system = system_;
        if (!system->listingDelays.empty()) {
            auto delay = system->listingDelays.front();
            system->listingDelays.pop_front();
            auto sleeping = system->clock->sleepFor(delay);
            co_await std::move(sleeping);
        }
        if (system->applicationsFail)
            throw std::runtime_error("listing failed");
        co_return system->applications;
    }
    Awaitable<std::optional<std::vector<AudioProcessDescriptor>>> audioProcesses() override
    {
        ++system_->processListings;
        co_return system_->processes;
    }
    Awaitable<std::optional<std::vector<InputDeviceDescriptor>>> inputDevices() override
    {
        auto system = system_;
        co_await answerAfter(system);
        co_return system->devices;
    }
    Awaitable<std::optional<std::string>> defaultInputDeviceUID() override
    {
        auto system = system_;
        co_await answerAfter(system);
        co_return system->defaultUID;
    }
    Awaitable<std::optional<SourceAvailability>> captureAvailability(std::set<std::string> bundles,
                                                                     std::vector<std::uint32_t>) override
    {
        co_await answerAfter(system_);
        auto found = system_->probeAnswers.find(*bundles.begin());
        if (found != system_->probeAnswers.end())
            co_return found->second;
        co_return SourceAvailability::available();
    }
    std::vector<std::int32_t> ancestorProcessIDs(std::int32_t processID) const override
    {
        auto found = system_->ancestors.find(processID);
        return found == system_->ancestors.end() ? std::vector<std::int32_t>{} : found->second;
    }

private:
    std::shared_ptr<FakeSystem> system_;
};

class RecordingSink final : public core::SourceDiagnosticSink {
public:
    void recordSourceDiagnostic(const core::SerializedSourceDiagnostic& diagnostic) override
    {
        records.push_back(diagnostic);
    }
    std::vector<core::SerializedSourceDiagnostic> records;
};

class CatalogTest : public ::testing::Test {
protected:
    CatalogTest()
    {
        std::lock_guard guard(gate_->lock());
        gate_->recordLaunchAwake();
    }

    // A sleep and the wake after it, as the application state records them.
    void sleepAndWake()
    {
        std::lock_guard guard(gate_->lock());
        gate_->acceptSleepEvent(++powerEvent_, {SleepCaptureScope::Idle{}});
        gate_->observeWake(++powerEvent_);
        gate_->markIntentCleanupTerminal();
        gate_->retireSleepIntentIfAwake();
    }

    struct Pending {
        bool done = false;
        std::optional<SourceCatalogSnapshot> snapshot;
    };

    std::shared_ptr<AudioSourceCatalog> catalog()
    {
        if (!catalog_) {
            auto providers = std::make_shared<FakeProviders>(system_);
            auto system = system_;
            AudioSourceCatalog::Configuration configuration{
                .generationGate = gate_,
                .applicationLister = providers,
                .audioProcessLister = providers,
                .inputDeviceLister = providers,
                .capabilityProbe = providers,
                .processAncestry = providers,
                .systemAudioAuthorization = [system]() -> Awaitable<SourceAvailability> {
                    co_await answerAfter(system);
                    co_return system->systemAudioPermission;
                },
                .microphoneAuthorization = [system] { return system->microphonePermission; },
                .diagnosticsPort = core::AudioSourceCatalogPort{sink_, nullptr},
            };
            catalog_ = AudioSourceCatalog::make(main_.executor(), clock_, std::move(configuration));
        }
        return catalog_;
    }

    CatalogPowerObservationLease lease()
    {
        std::lock_guard guard(gate_->lock());
        return gate_->issueCatalogPowerObservationLease().value();
    }

    std::shared_ptr<Pending> startRefresh(CatalogPowerObservationLease lease,
                                          std::optional<core::CatalogKindGroup> kind = std::nullopt)
    {
        auto pending = std::make_shared<Pending>();
        auto body = [catalog = catalog(), pending, lease, kind]() -> Awaitable<void> {
            auto refreshing = catalog->requestRefresh(kind, lease);
            pending->snapshot = co_await std::move(refreshing);
            pending->done = true;
        };
        boost::asio::co_spawn(main_.context(), std::move(body), boost::asio::detached);
        return pending;
    }

    std::optional<SourceCatalogSnapshot> refresh(CatalogPowerObservationLease lease)
    {
        auto pending = startRefresh(lease);
        EXPECT_TRUE(main_.runUntil([&] { return pending->done; }));
        return pending->snapshot;
    }
    std::optional<SourceCatalogSnapshot> refresh() { return refresh(lease()); }

    // Lets the clock move once `sleepers` waits are parked on it.
    void advance(std::chrono::milliseconds by, std::size_t sleepers)
    {
        ASSERT_TRUE(main_.runUntil([&] { return clock_->sleeperCount() >= sleepers; }));
        clock_->advance(by);
    }

    runtime::TestMainThread main_;
    std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<SourceControlGate> gate_ = std::make_shared<SourceControlGate>();
    std::int64_t powerEvent_ = 1;
    std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>(FakeSystem{.clock = clock_});
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<AudioSourceCatalog> catalog_;
};

TEST_F(CatalogTest, AnInvalidLeaseRefreshesNothingAndCountsNoGeneration)
{
    auto stale = lease();
    sleepAndWake();
    EXPECT_EQ(refresh(stale), std::nullopt);
    EXPECT_TRUE(sink_->records.empty()) << "a refused request reports nothing";
    EXPECT_EQ(main_.run(catalog()->installObservation(stale)), 0) << "a fresh catalog keeps epoch 0";

    auto published = refresh();
    ASSERT_TRUE(published);
    EXPECT_EQ(published->generation, 1);
    EXPECT_EQ(published->observationEpoch, 0);
    EXPECT_EQ(published->freshness, CatalogFreshness::fresh);
    EXPECT_EQ(main_.run(catalog()->snapshot()), published);
}

TEST_F(CatalogTest, OnlyTheNewestRefreshOfTheCurrentEpochPublishes)
{
    system_->applications = {{"org.example.Player", "Player", 100}};
    // The first refresh's work ends first, yet a newer request was accepted meanwhile.
    system_->listingDelays = {500ms, 1000ms};
    auto first = startRefresh(lease());
    auto second = startRefresh(lease());
    advance(500ms, 4);
    ASSERT_TRUE(main_.runUntil([&] { return first->done; }));
    EXPECT_EQ(first->snapshot, std::nullopt);
    advance(500ms, 2);
    ASSERT_TRUE(main_.runUntil([&] { return second->done; }));
    ASSERT_TRUE(second->snapshot);
    EXPECT_EQ(second->snapshot->generation, 2);

    // A new observation epoch ends what was accepted before it.
    system_->listingDelays = {1000ms};
    auto before = startRefresh(lease());
    ASSERT_TRUE(main_.runUntil([&] { return clock_->sleeperCount() >= 2; }));
    EXPECT_EQ(main_.run(catalog()->installObservation(lease())), 1);
    advance(1000ms, 2);
    ASSERT_TRUE(main_.runUntil([&] { return before->done; }));
    EXPECT_EQ(before->snapshot, std::nullopt);
    auto after = refresh();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->observationEpoch, 1);
    EXPECT_EQ(after->generation, 4);
}

TEST_F(CatalogTest, NothingIsPublishedAcrossASleepOrPastTheDeadline)
{
    system_->applications = {{"org.example.Player", "Player", 100}};
    system_->listingDelays = {1000ms};
    auto acrossSleep = startRefresh(lease());
    ASSERT_TRUE(main_.runUntil([&] { return clock_->sleeperCount() >= 2; }));
    sleepAndWake();
    advance(1000ms, 2);
    ASSERT_TRUE(main_.runUntil([&] { return acrossSleep->done; }));
    EXPECT_EQ(acrossSleep->snapshot, std::nullopt) << "the work completed, but its lease lapsed";

    system_->listingDelays = {2500ms};
    auto late = startRefresh(lease());
    advance(2000ms, 2);
    ASSERT_TRUE(main_.runUntil([&] { return late->done; }));
    EXPECT_EQ(late->snapshot, std::nullopt);
    clock_->advance(500ms);  // the work ends now; its result changes nothing
    ASSERT_TRUE(main_.runUntil([&] { return system_->processListings == 2; }));
    EXPECT_EQ(main_.run(catalog()->snapshot()), std::nullopt);

    auto outcomes = [&] {
        std::vector<std::pair<std::string, std::optional<core::SafeDiagnosticOutcome>>> seen;
        for (const auto& record : sink_->records)
            seen.emplace_back(record.event, record.outcome);
        return seen;
    }();
    using O = core::SafeDiagnosticOutcome;
    EXPECT_EQ(outcomes,
              (decltype(outcomes){{"catalogRefreshStarted", std::nullopt},
                                  {"catalogRefreshFinished", O::failed},
                                  {"catalogRefreshStarted", std::nullopt},
                                  {"catalogRefreshFinished", O::timedOut}}));
    EXPECT_EQ(sink_->records.back().safeFailure, SafeSourceFailureCategory::catalogRefreshFailed);
}

TEST_F(CatalogTest, ProvidersThatNeedNoOtherAnswerAreAskedTogether)
{
    // On a loaded machine every answer of the sound server takes a while: asked one after another,
    // these would take 3.5 s, past the 2 s deadline.
    system_->applications = {{"org.example.Player", "Player", 100}, {"org.example.Editor", "Editor", 200}};
    system_->devices =
        std::vector<InputDeviceDescriptor>{{.deviceUID = "mic", .displayName = "Mic", .inputChannelCount = 1}};
    system_->defaultUID = "mic";
    system_->answerDelay = 700ms;
    auto pending = startRefresh(lease());
    advance(700ms, 4);  // the deadline, the permission, the input devices and the default input
    advance(700ms, 3);  // the deadline and both probes
    ASSERT_TRUE(main_.runUntil([&] { return pending->done; }));
    ASSERT_TRUE(pending->snapshot);
    EXPECT_EQ(pending->snapshot->applications.size(), 2u);
    EXPECT_EQ(pending->snapshot->microphones.size(), 1u);
    EXPECT_TRUE(pending->snapshot->systemDefaultMicrophone.resolvedDeviceReference);
}

TEST_F(CatalogTest, GroupsEachApplicationWithTheProcessesBelowIt)
{
    system_->applications = {
        {"org.example.Player", "Player (old)", 100},
        {"org.example.Player", "Player", 101},  // a second instance names the group
        {"org.example.Editor", "Editor", 200},
        {"org.example.Quiet", "Quiet", 300},
    };
    system_->processes =
        std::vector<AudioProcessDescriptor>{{150, 150}, {101, 101}, {250, 250}, {260, 260}, {999, 999}};
    system_->ancestors = {{150, {101, 1000}}, {250, {200}}, {260, {250, 200}}, {999, {1000}}};
    system_->probeAnswers = {{"org.example.Editor", std::nullopt}};
    auto snapshot = refresh();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->applications.size(), 3u);
    const auto& editor = snapshot->applications[0];
    const auto& player = snapshot->applications[1];
    const auto& quiet = snapshot->applications[2];

    EXPECT_EQ(player,
              (LogicalApplicationCandidate{{"org.example.Player", "Player"},
                                           "Player",
                                           {100, 101},
                                           {"org.example.Player"},
                                           {101, 150},
                                           SourceAvailability::available(),
                                           std::nullopt}));
    EXPECT_EQ(editor.captureProcessObjectIDs, (std::vector<std::uint32_t>{250, 260}));
    EXPECT_EQ(editor.availability, SourceAvailability::refreshFailed(SafeSourceFailureCategory::catalogRefreshFailed))
        << "a probe that did not answer";
    EXPECT_TRUE(quiet.captureProcessObjectIDs.empty()) << "listed although nothing of it plays";
    EXPECT_EQ(quiet.availability, SourceAvailability::available());
}

TEST_F(CatalogTest, SortsNamesAsPeopleDoAndBreaksTiesByIdentifier)
{
    system_->applications = {{"c.beta", "beta", 1},
                             {"b.app10", "app 10", 2},
                             {"a.app9", "App 9", 3},
                             {"z.same", "Same", 4},
                             {"y.same", "same", 5}};
    auto snapshot = refresh();
    ASSERT_TRUE(snapshot);
    std::vector<std::string> order;
    for (const auto& application : snapshot->applications)
        order.push_back(application.reference.bundleIdentifier);
    EXPECT_EQ(order, (std::vector<std::string>{"a.app9", "b.app10", "c.beta", "y.same", "z.same"}));
}

TEST_F(CatalogTest, AFailedApplicationListingFailsOnlyWhatThePermissionAllowed)
{
    struct Case {
        SourceAvailability permission;
        SourceAvailability expected;
    };
    const std::vector<Case> cases = {
        {SourceAvailability::available(),
         SourceAvailability::refreshFailed(SafeSourceFailureCategory::catalogRefreshFailed)},
        {SourceAvailability::permissionRequired(), SourceAvailability::permissionRequired()},
    };
    system_->applicationsFail = true;
    system_->devices =
        std::vector<InputDeviceDescriptor>{{.deviceUID = "mic", .displayName = "Mic", .inputChannelCount = 1}};
    for (const auto& c : cases) {
        system_->systemAudioPermission = c.permission;
        auto snapshot = refresh();
        ASSERT_TRUE(snapshot);
        EXPECT_TRUE(snapshot->applications.empty());
        EXPECT_EQ(snapshot->applicationPermission, c.expected);
        EXPECT_EQ(snapshot->microphones.size(), 1u) << "the microphones are resolved all the same";
    }
    EXPECT_EQ(system_->processListings, 0);
}

TEST_F(CatalogTest, KeepsUsableInputDevicesAndResolvesTheDefaultAmongThem)
{
    using D = InputDeviceDescriptor;
    system_->devices = std::vector<D>{
        {.deviceUID = "aggregate", .displayName = "Aggregate", .inputChannelCount = 2, .isPrivateAggregate = true},
        {.deviceUID = "speaker", .displayName = "Speaker", .inputChannelCount = 0},
        {.deviceUID = "usb-2", .displayName = "USB Mic", .transportKind = TransportKind::usb, .inputChannelCount = 1},
        {.deviceUID = "gone", .displayName = "Headset", .isAlive = false, .inputChannelCount = 1},
        {.deviceUID = "usb-1", .displayName = "USB Mic", .transportKind = TransportKind::usb, .inputChannelCount = 2},
    };
    system_->microphonePermission = SourceAvailability::permissionRequired();
    struct Case {
        std::optional<std::string> defaultUID;
        SystemDefaultMicrophoneCandidate expected;
    };
    const auto unresolved = SystemDefaultMicrophoneCandidate{
        std::nullopt, std::nullopt, SourceAvailability::unavailable(SafeSourceFailureCategory::sourceUnavailable)};
    const std::vector<Case> cases = {
        {"gone", {MicrophoneSourceReference::device("gone", "Headset"), "Headset", SourceAvailability::available()}},
        {"aggregate", unresolved},
        {"speaker", unresolved},
        {std::nullopt, unresolved},
    };
    for (const auto& c : cases) {
        system_->defaultUID = c.defaultUID;
        auto snapshot = refresh();
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->systemDefaultMicrophone, c.expected) << c.defaultUID.value_or("none");
        std::vector<std::string> order;
        for (const auto& microphone : snapshot->microphones)
            order.push_back(std::get<MicrophoneSourceReference::Device>(microphone.reference.value).deviceUID);
        EXPECT_EQ(order, (std::vector<std::string>{"gone", "usb-2", "usb-1"})) << "same names keep the lister's order";
        EXPECT_EQ(snapshot->microphones[0].availability,
                  SourceAvailability::unavailable(SafeSourceFailureCategory::sourceUnavailable));
        EXPECT_EQ(snapshot->microphones[1].availability, SourceAvailability::available());
        EXPECT_EQ(snapshot->microphonePermission, SourceAvailability::permissionRequired());
    }
}

}  // namespace
}  // namespace velmora::capture
