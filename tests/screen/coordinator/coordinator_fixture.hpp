// One coordinator over the real store, consents and region store in a temporary defaults file, a
// manual clock, a scriptable pipeline and recording surfaces; the windows' tests reuse it.
#pragma once

#include "platform/defaults/user_defaults.hpp"
#include "platform/files/files.hpp"
#include "runtime/clock.hpp"
#include "screen/coordinator/screen_translation_coordinator.hpp"
#include "test_support/main_thread.hpp"
#include "test_support/temp_dir.hpp"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace velmora::screen::testing {

// What the fake pipelines do; shared by every pipeline the coordinator builds.
struct PipelineScript {
    std::shared_ptr<runtime::ManualClock> clock;
    double startSeconds = 0;  // each start waits this long on the clock
    double stopSeconds = 0;  // each stop waits this long (a hung stop: a large value)
    std::deque<std::exception_ptr> startFailures;  // thrown by the next starts, in order
    bool resumeAllowed = true;
};

class FakePipeline final : public ScreenPipelineControl {
public:
    struct Start {
        ScreenTranslationSession session;
        ScreenRegion region;
        std::vector<std::uint32_t> exclusions;
        double pixelScale = 0;
        CloudUsageLimiter limiter;
        boost::uuids::uuid runID{};
    };

    FakePipeline(std::shared_ptr<PipelineScript> script, ScreenPipelineParts parts)
        : script(std::move(script)), parts(std::move(parts))
    {
    }

    runtime::Awaitable<void> setOnStreamEnded(StreamEndedHandler handler) override;
    runtime::Awaitable<void> setOnStall(StallHandler handler) override;
    runtime::Awaitable<void> start(ScreenTranslationSession session, ScreenRegion region,
                                   std::vector<std::uint32_t> exclusions, double pixelScale, CloudUsageLimiter limiter,
                                   boost::uuids::uuid runID,
                                   std::shared_ptr<providers::ScreenRunAdmissionGate> gate) override;
    runtime::Awaitable<void> stop(StopOptions options) override;
    runtime::Awaitable<CloudUsageLimiter> shutdown() override;
    runtime::Awaitable<void> requestEngineRetirement() override;
    runtime::Awaitable<bool> resumeAfterUsageLimit() override;
    runtime::Awaitable<void> updateCaptureExclusions(std::vector<std::uint32_t> windowIDs,
                                                     boost::uuids::uuid runID) override;
    runtime::Awaitable<void> invalidateContent(ScreenTranslationSession session) override;
    runtime::Awaitable<Reading> reading() override;

    std::shared_ptr<PipelineScript> script;
    ScreenPipelineParts parts;
    StreamEndedHandler onStreamEnded;
    StallHandler onStall;
    std::vector<Start> starts;
    std::vector<StopOptions> stops;  // each recorded when it finishes
    int stopsBegun = 0;
    int shutdowns = 0;
    int retirements = 0;
    int invalidations = 0;
    std::vector<std::vector<std::uint32_t>> exclusionUpdates;
    std::optional<ScreenTranslationSession> session;
    std::vector<std::uint32_t> exclusions;
    CloudUsageLimiter usage;
};

class RecordingOverlay final : public OverlaySurface {
public:
    void update(const ScreenOverlayRoot& root) override { roots.push_back(root); }
    void show(const Rect& frame) override { frames.push_back(frame), visible = true; }
    void hide() override { visible = false; }
    std::optional<std::uint32_t> windowNumber() const override { return 501; }
    std::vector<ScreenOverlayRoot> roots;
    std::vector<Rect> frames;
    bool visible = false;
};

class RecordingSelectionFrame final : public SelectionFrameSurface {
public:
    void update(const Rect& selection, const Rect& bounds) override { updates.push_back({selection, bounds}); }
    void show() override { visible = true; }
    void hide() override { visible = false; }
    std::optional<std::uint32_t> windowNumber() const override { return 502; }
    std::vector<std::pair<Rect, Rect>> updates;
    bool visible = false;
};

class RecordingPicker final : public InitialSelectionPresenting {
public:
    void present() override { ++presented; }
    void dismiss() override { ++dismissed; }
    int presented = 0;
    int dismissed = 0;
};

// Displays by identifier; each has a UUID, a global frame and a pixel scale.
class FakeDisplays final : public DisplayDirectory {
public:
    struct Display {
        std::uint32_t id = 0;
        std::string uuid;
        Rect frame;
        double pixelScale = 1;
    };
    std::optional<Rect> screenFrame(std::uint32_t displayID) const override;
    bool isAvailable(std::uint32_t displayID) const override { return find(displayID) != nullptr; }
    ScreenDisplayGeometry geometry(std::uint32_t displayID) const override;
    std::optional<std::uint32_t> displayForUUID(const std::string& uuid) const override;
    std::optional<std::string> uuidForDisplay(std::uint32_t displayID) const override;
    const Display* find(std::uint32_t displayID) const;
    std::vector<Display> displays;
    // The next geometry queries fail as an X server that cannot be read for a moment.
    mutable int failingGeometryQueries = 0;
};

class FakeOwnWindows final : public OwnWindows {
public:
    std::vector<std::uint32_t> visibleWindowNumbers() const override { return visible; }
    std::shared_ptr<void> watchVisibility(std::function<void()> onChange) override;
    void changed() const
    {
        if (handler)
            handler();
    }
    std::vector<std::uint32_t> visible;
    std::function<void()> handler;
};

class FakePermission final : public core::ScreenRecordingPermissionChecking {
public:
    bool hasScreenRecordingAccess() override { return granted; }
    bool requestScreenRecordingAccess() override
    {
        ++requests;
        return granted;
    }
    bool granted = true;
    int requests = 0;
};

class CoordinatorFixture {
public:
    static constexpr std::uint32_t displayID = 7;
    static constexpr const char* displayUUID = "0F5C2B3A-1111-4222-8333-944455556666";

    CoordinatorFixture();
    ~CoordinatorFixture();

    // Builds the coordinator (call after changing the environment or surfaces below).
    ScreenTranslationCoordinator& make();
    // Runs the main thread until the chain and every task it posted have settled.
    void settle();
    // Moves the manual clock, then settles.
    void advance(double seconds);
    // Consent given, a remembered region, start, settle: an active session.
    void startActive(bool offDevice = false);
    void lock(bool locked);

    FakePipeline& pipeline() { return *pipelines.back(); }
    static core::LanguageCatalogSnapshot catalog();

    runtime::TestMainThread main;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    TempDir folder;
    // Set, every write to the settings fails as on a read-only folder.
    bool settingsUnwritable = false;
    defaults::UserDefaults defaults{
        folder.path() / "defaults.json",
        defaults::UserDefaults::Options{.writer = [this](const std::filesystem::path& path, std::string_view bytes)
                                            -> std::expected<void, std::error_code> {
            if (settingsUnwritable)
                return std::unexpected(std::make_error_code(std::errc::read_only_file_system));
            return files::writeFileAtomically(path, bytes, 0600);
        }}};
    std::shared_ptr<PipelineScript> script;
    std::vector<std::shared_ptr<FakePipeline>> pipelines;
    std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
    std::shared_ptr<FakeOwnWindows> ownWindows = std::make_shared<FakeOwnWindows>();
    std::shared_ptr<FakePermission> permission = std::make_shared<FakePermission>();
    std::vector<std::shared_ptr<RecordingOverlay>> overlays;
    std::vector<std::shared_ptr<RecordingSelectionFrame>> frames;
    std::vector<std::shared_ptr<RecordingPicker>> pickers;
    std::vector<diagnostics::SafeDiagnosticEvent> diagnostics;
    std::vector<std::pair<boost::uuids::uuid, bool>> resolverCalls;
    ScreenSystemStateObserver::EventHandler systemEvents;
    core::LanguageDirection direction{core::LanguageTag("en"), core::LanguageTag("es")};
    bool offDevice = false;
    bool customTranslation = false;  // a model on this machine translates, not the on-device packs
    ScreenTranslationCoordinator::Environment environment;
    ScreenTranslationCoordinator::Surfaces surfaces;
    std::shared_ptr<ScreenTranslationCoordinator> coordinator;
};

}  // namespace velmora::screen::testing
