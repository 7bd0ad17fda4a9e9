#include "screen/coordinator/coordinator_fixture.hpp"

#include "core/language/language_keys.hpp"
#include "platform/uuid/uuid_text.hpp"

namespace velmora::screen::testing {

namespace {

runtime::Awaitable<void> wait(std::shared_ptr<runtime::ManualClock> clock, double seconds)
{
    if (seconds > 0) {
        auto sleeping = clock->sleepFor(runtime::durationFromSeconds(seconds));
        co_await std::move(sleeping);
    }
}

}  // namespace

runtime::Awaitable<void> FakePipeline::setOnStreamEnded(StreamEndedHandler handler)
{
    onStreamEnded = std::move(handler);
    co_return;
}

runtime::Awaitable<void> FakePipeline::setOnStall(StallHandler handler)
{
    onStall = std::move(handler);
    co_return;
}

runtime::Awaitable<void> FakePipeline::start(ScreenTranslationSession held, ScreenRegion region,
                                             std::vector<std::uint32_t> windows, double pixelScale,
                                             CloudUsageLimiter limiter, boost::uuids::uuid runID,
                                             std::shared_ptr<providers::ScreenRunAdmissionGate>)
{
    auto script = this->script;
    auto waiting = wait(script->clock, script->startSeconds);
    co_await std::move(waiting);
    starts.push_back({held, region, windows, pixelScale, limiter, runID});
    if (!script->startFailures.empty()) {
        auto failure = script->startFailures.front();
        script->startFailures.pop_front();
        std::rethrow_exception(failure);
    }
    // Like the real pipeline: a start for the session it holds keeps its ledger.
    if (!session || session->sessionID != held.sessionID)
        usage = limiter;
    session = held;
    exclusions = windows;
}

runtime::Awaitable<void> FakePipeline::stop(StopOptions options)
{
    ++stopsBegun;
    auto waiting = wait(script->clock, script->stopSeconds);
    co_await std::move(waiting);
    if (options.resetSession)
        session.reset();
    stops.push_back(options);
}

runtime::Awaitable<CloudUsageLimiter> FakePipeline::shutdown()
{
    ++shutdowns;
    co_return usage;
}

runtime::Awaitable<void> FakePipeline::requestEngineRetirement()
{
    ++retirements;
    co_return;
}

runtime::Awaitable<bool> FakePipeline::resumeAfterUsageLimit() { co_return script->resumeAllowed; }

runtime::Awaitable<void> FakePipeline::updateCaptureExclusions(std::vector<std::uint32_t> windowIDs, boost::uuids::uuid)
{
    exclusionUpdates.push_back(std::move(windowIDs));
    co_return;
}

runtime::Awaitable<void> FakePipeline::invalidateContent(ScreenTranslationSession)
{
    ++invalidations;
    co_return;
}

runtime::Awaitable<ScreenPipelineControl::Reading> FakePipeline::reading()
{
    co_return Reading{session.has_value(), exclusions, usage};
}

const FakeDisplays::Display* FakeDisplays::find(std::uint32_t displayID) const
{
    for (const auto& display : displays)
        if (display.id == displayID)
            return &display;
    return nullptr;
}

std::optional<Rect> FakeDisplays::screenFrame(std::uint32_t displayID) const
{
    if (const auto* display = find(displayID))
        return display->frame;
    return std::nullopt;
}

ScreenDisplayGeometry FakeDisplays::geometry(std::uint32_t displayID) const
{
    if (failingGeometryQueries > 0) {
        --failingGeometryQueries;
        throw std::runtime_error("screen: noDisplay");
    }
    const auto* display = find(displayID);
    if (!display)
        return {};
    return {Rect{0, 0, display->frame.width, display->frame.height}, display->frame, display->pixelScale};
}

std::optional<std::uint32_t> FakeDisplays::displayForUUID(const std::string& uuid) const
{
    for (const auto& display : displays)
        if (display.uuid == uuid)
            return display.id;
    return std::nullopt;
}

std::optional<std::string> FakeDisplays::uuidForDisplay(std::uint32_t displayID) const
{
    if (const auto* display = find(displayID))
        return display->uuid;
    return std::nullopt;
}

std::shared_ptr<void> FakeOwnWindows::watchVisibility(std::function<void()> onChange)
{
    handler = std::move(onChange);
    return std::make_shared<int>(0);
}

core::LanguageCatalogSnapshot CoordinatorFixture::catalog()
{
    using core::LanguageAssetState;
    using core::SupportedLanguageEntry;
    core::LanguageCatalogSnapshot snapshot;
    snapshot.generation = 1;
    SupportedLanguageEntry english{
        core::LanguageTag("en"),         "English", {},
        LanguageAssetState::installed(), false,     {core::LanguageSourceCapability::screenRecognition}};
    SupportedLanguageEntry german{
        core::LanguageTag("de"),         "Deutsch", {},
        LanguageAssetState::installed(), false,     {core::LanguageSourceCapability::speechTranscription}};
    snapshot.sourceEntries = {english, german};
    snapshot.targetsBySourceKey[core::languageIdentityKey("en")] = {
        SupportedLanguageEntry{core::LanguageTag("es"), "Español", {}, LanguageAssetState::installed(), false, {}},
        SupportedLanguageEntry{core::LanguageTag("fr"), "Français", {}, LanguageAssetState::downloadable(), false, {}},
        SupportedLanguageEntry{
            core::LanguageTag("zh-Hant"), "繁體中文", {}, LanguageAssetState::unsupported(), false, {}},
    };
    return snapshot;
}

CoordinatorFixture::CoordinatorFixture()
{
    script = std::make_shared<PipelineScript>();
    script->clock = clock;
    displays->displays.push_back({displayID, displayUUID, Rect{0, 0, 1920, 1080}, 2});

    auto clockRef = clock;
    environment.makePipeline = [this](ScreenPipelineParts parts) -> std::shared_ptr<ScreenPipelineControl> {
        auto pipeline = std::make_shared<FakePipeline>(script, std::move(parts));
        pipelines.push_back(pipeline);
        return pipeline;
    };
    environment.makeTranslationEngine = [](const core::LanguageDirection&) { return nullptr; };
    environment.languageSnapshot = [] { return catalog(); };
    environment.currentDirection = [this] { return direction; };
    environment.translationProfileID = [] { return models::ModelProfileID("apple"); };
    environment.sendsContentOffDevice = [this] { return offDevice; };
    environment.translationUsesFrameworkAssets = [this] { return !offDevice && !customTranslation; };
    environment.makeInitialSelectionController = [this] {
        auto picker = std::make_shared<RecordingPicker>();
        pickers.push_back(picker);
        return picker;
    };
    environment.captionOverlayWindowID = [] { return std::optional<std::uint32_t>(); };
    environment.screenPermission = permission;
    environment.displayIsAvailable = [this](std::uint32_t id) { return displays->isAvailable(id); };
    environment.displayGeometry = [this](std::uint32_t id) { return displays->geometry(id); };
    environment.recordDiagnostic = [this](const diagnostics::SafeDiagnosticEvent& event) {
        diagnostics.push_back(event);
    };
    environment.usageLimiter = [] { return CloudUsageLimiter{}; };
    environment.clock = clock;
    environment.now = [clockRef] { return clockRef->now(); };
    environment.wallNow = [clockRef] {
        return std::chrono::system_clock::time_point(std::chrono::hours(500000)) +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(clockRef->now().time_since_epoch());
    };
    environment.sleep = [clockRef](double seconds) -> runtime::Awaitable<void> {
        try {
            auto sleeping = wait(clockRef, seconds);
            co_await std::move(sleeping);
        } catch (...) {
            if (!runtime::isCancellation(std::current_exception()))
                throw;
        }
    };

    surfaces.displays = displays;
    surfaces.ownWindows = ownWindows;
    surfaces.makeOverlay = [this](const Rect&, const ScreenOverlayRoot& root) {
        auto overlay = std::make_shared<RecordingOverlay>();
        overlay->roots.push_back(root);
        overlays.push_back(overlay);
        return overlay;
    };
    surfaces.makeSelectionFrame = [this](const Rect& selection, const Rect& bounds) {
        auto frame = std::make_shared<RecordingSelectionFrame>();
        frame->updates.push_back({selection, bounds});
        frames.push_back(frame);
        return frame;
    };
    surfaces.systemSources = [this](ScreenSystemStateObserver::EventHandler handler) -> std::shared_ptr<void> {
        systemEvents = std::move(handler);
        return std::make_shared<int>(0);
    };
}

CoordinatorFixture::~CoordinatorFixture()
{
    if (coordinator) {
        // Let hung waits end before the clock goes.
        clock->advance(std::chrono::hours(1));
        main.runUntil([] { return false; }, std::chrono::milliseconds(20));
    }
}

ScreenTranslationCoordinator& CoordinatorFixture::make()
{
    coordinator = ScreenTranslationCoordinator::make(environment, defaults, surfaces);
    return *coordinator;
}

void CoordinatorFixture::settle()
{
    // A few rounds: a settled chain may post more work (restart tasks, exclusion refreshes).
    for (int round = 0; round < 4; ++round) {
        if (auto tail = coordinator->chain()) {
            const auto task = *tail;
            main.runUntil([&] { return task.isDone(); }, std::chrono::seconds(5));
        }
        main.context().restart();
        main.context().poll();
    }
}

void CoordinatorFixture::advance(double seconds)
{
    clock->advance(runtime::durationFromSeconds(seconds));
    settle();
}

void CoordinatorFixture::startActive(bool cloud)
{
    offDevice = cloud;
    (void)defaults::DefaultsEntry(defaults, ScreenConsentCoordinator::defaultsKey).write(true);
    if (cloud)
        (void)defaults::DefaultsEntry(defaults, ScreenCloudConsent::defaultsKey).write(true);
    if (!coordinator)
        make();
    ASSERT_TRUE(coordinator->regionStore().save({displayID, Rect{100, 100, 400, 200}, 1}));
    coordinator->start();
    settle();
}

void CoordinatorFixture::lock(bool locked)
{
    systemEvents(ScreenSystemSuspensionCause::screenLocked, locked);
    settle();
}

}  // namespace velmora::screen::testing
