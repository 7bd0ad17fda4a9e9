#include "screen/coordinator/screen_translation_coordinator.hpp"
#include "screen/coordinator/coordinator_texts.hpp"

#include "core/wait/bounded_wait.hpp"
#include "models/session/session_engine_resolver_error.hpp"
#include "platform/defaults/defaults_entry.hpp"
#include "platform/log/log.hpp"
#include "platform/uuid/uuid_text.hpp"
#include "runtime/main_thread.hpp"
#include "screen/stats/round_timing.hpp"
#include "state/records/failure_texts.hpp"

#include <algorithm>
#include <utility>

namespace velmora::screen {

using diagnostics::SafeDiagnosticEventCode;
using diagnostics::SafeDiagnosticSeverity;
using state::ScreenBlockReason;
using state::ScreenPauseReason;
using state::ScreenTranslationState;
using Kind = state::ScreenTranslationState::Kind;
using detail::boundedStopSeconds;
using detail::displayGoneText;
using detail::isPausedOrActive;
using detail::usageLimitText;

namespace {

const std::string& startFailedText()
{
    static const std::string text = "畫面翻譯啟動失敗，請重試。";
    return text;
}

const std::string& regionUnusableText()
{
    static const std::string text = "上次記住的畫面區域已不在目前可見範圍內，請重新框選。";
    return text;
}

}  // namespace

const std::string& ScreenTranslationCoordinator::permissionText()
{
    return core::screenRecordingPermissionRequiredMessage();
}

// ---- Construction ----

ScreenTranslationCoordinator::ScreenTranslationCoordinator(Environment environment, defaults::UserDefaults& defaults,
                                                           Surfaces surfaces, ScreenLatencyStatsExporter* statsExporter)
    : consent_(defaults), cloudConsent_(defaults),
      regionStore_(defaults,
                   [displays = surfaces.displays](std::uint32_t displayID) -> std::optional<std::string> {
                       return displays ? displays->uuidForDisplay(displayID) : std::nullopt;
                   }),
      environment_(std::move(environment)), surfaces_(std::move(surfaces)), statsExporter_(statsExporter),
      // Read once from the settings in memory; nothing in the application writes the switch.
      roundTimingLog_(defaults::readEntry<bool>(defaults, ScreenRoundTiming::defaultsKey).valueOr(false)),
      chain_(runtime::MainThread::executor(), [](std::exception_ptr) {
          log::error(log::Category::screen, "screen translation operation failed code=exception");
      })
{
}

ScreenTranslationCoordinator::~ScreenTranslationCoordinator() = default;

std::shared_ptr<ScreenTranslationCoordinator>
ScreenTranslationCoordinator::make(Environment environment, defaults::UserDefaults& defaults, Surfaces surfaces,
                                   ScreenLatencyStatsExporter* statsExporter)
{
    runtime::MainThread::assertCurrent();
    std::shared_ptr<ScreenTranslationCoordinator> coordinator(
        new ScreenTranslationCoordinator(std::move(environment), defaults, std::move(surfaces), statsExporter));
    coordinator->construct();
    return coordinator;
}

void ScreenTranslationCoordinator::construct()
{
    const Weak weak = weak_from_this();
    auto sources = surfaces_.systemSources
        ? surfaces_.systemSources
        : ScreenSystemStateObserver::SourceStarter([](auto) -> std::shared_ptr<void> { return nullptr; });
    systemState_ = std::make_unique<ScreenSystemStateObserver>(std::move(sources));
    systemState_->onSuspend = [weak](ScreenSystemSuspensionCause) {
        if (auto self = weak.lock())
            self->suspendForSystem();
    };
    systemState_->onResume = [weak](ScreenSystemSuspensionCause) {
        if (auto self = weak.lock(); self && self->systemState_->activeCauses().empty())
            self->resumeAfterSystemSuspension();
    };
    systemState_->onDisplayConfigurationChange = [weak] {
        if (auto self = weak.lock())
            self->handleDisplayConfigurationChange();
    };
    if (surfaces_.systemSources)
        systemState_->start();
    cloudConsent_.setOnRevoke([weak] {
        if (auto self = weak.lock())
            self->handleCloudConsentRevoked();
    });
    if (surfaces_.ownWindows) {
        windowVisibilityWatch_ = surfaces_.ownWindows->watchVisibility([weak] {
            if (auto self = weak.lock())
                self->scheduleCaptureExclusionRefresh();
        });
    }

    // The panel hears the store's and the consents' properties it shows.
    using SP = ScreenStoreProperty;
    using PP = state::ScreenPanelProperty;
    storeSubscriptions_.push_back(store_.observation().observe(
        {SP::state, SP::usage, SP::region, SP::hasPresentedOwnSurfaces}, [weak](SP property) {
            auto self = weak.lock();
            if (!self)
                return;
            switch (property) {
            case SP::state: self->panelObservation_.didChange(PP::state); break;
            case SP::usage: self->panelObservation_.didChange(PP::usage); break;
            case SP::region: self->panelObservation_.didChange(PP::region); break;
            default: self->panelObservation_.didChange(PP::hasPresentedOwnSurfaces); break;
            }
        }));
    consentSubscriptions_.push_back(
        consent_.observation().observe({ScreenConsentProperty::isPresentingConsent}, [weak](ScreenConsentProperty) {
            if (auto self = weak.lock())
                self->panelObservation_.didChange(PP::screenConsentPresenting);
        }));
    consentSubscriptions_.push_back(cloudConsent_.observation().observe(
        {ScreenConsentProperty::isPresentingConsent}, [weak](ScreenConsentProperty) {
            if (auto self = weak.lock())
                self->panelObservation_.didChange(PP::cloudConsentPresenting);
        }));
}

void ScreenTranslationCoordinator::setEnvironment(Environment environment)
{
    environment_ = std::move(environment);
    observation_.didChange(ScreenCoordinatorProperty::environment);
}

state::ScreenCloudUsageCounts ScreenTranslationCoordinator::usage() const
{
    const auto& usage = store_.usage();
    return {usage.requestsThisSession, usage.sessionLimit, usage.requestsThisMinute, usage.minuteLimit};
}

std::optional<std::uint32_t> ScreenTranslationCoordinator::regionDisplayID() const
{
    if (!store_.region())
        return std::nullopt;
    return store_.region()->displayID;
}

// ---- Observable writes ----

void ScreenTranslationCoordinator::setStatusMessage(std::optional<std::string> message)
{
    if (statusMessage_ == message)
        return;
    statusMessage_ = std::move(message);
    observation_.didChange(ScreenCoordinatorProperty::statusMessage);
    panelObservation_.didChange(state::ScreenPanelProperty::statusMessage);
}

void ScreenTranslationCoordinator::setUserWants(bool wants)
{
    if (userWantsScreenTranslation_ == wants)
        return;
    userWantsScreenTranslation_ = wants;
    observation_.didChange(ScreenCoordinatorProperty::userWantsScreenTranslation);
}

void ScreenTranslationCoordinator::setSelectionIntent(bool active)
{
    if (selectionIntentIsActive_ == active)
        return;
    selectionIntentIsActive_ = active;
    observation_.didChange(ScreenCoordinatorProperty::selectionIntentIsActive);
}

void ScreenTranslationCoordinator::setSystemPauseRequested(bool requested)
{
    if (systemPauseRequested_ == requested)
        return;
    systemPauseRequested_ = requested;
    observation_.didChange(ScreenCoordinatorProperty::systemPauseRequested);
}

void ScreenTranslationCoordinator::setCaptureTerminatedBySystem(bool terminated)
{
    if (captureTerminatedBySystem_ == terminated)
        return;
    captureTerminatedBySystem_ = terminated;
    observation_.didChange(ScreenCoordinatorProperty::captureTerminatedBySystem);
}

void ScreenTranslationCoordinator::setCurrentSession(std::optional<ScreenTranslationSession> session)
{
    if (currentSession_ == session)
        return;
    currentSession_ = std::move(session);
    observation_.didChange(ScreenCoordinatorProperty::currentSession);
}

void ScreenTranslationCoordinator::setPipeline(std::shared_ptr<ScreenPipelineControl> pipeline)
{
    pipeline_ = std::move(pipeline);
    observation_.didChange(ScreenCoordinatorProperty::pipeline);
}

void ScreenTranslationCoordinator::setPending(std::optional<PendingEngineReplacementIntent> intent)
{
    pendingEngineReplacement_ = std::move(intent);
    observation_.didChange(ScreenCoordinatorProperty::pendingEngineReplacement);
}

void ScreenTranslationCoordinator::setCurrentRunID(std::optional<boost::uuids::uuid> runID)
{
    if (currentRunID_ == runID)
        return;
    currentRunID_ = runID;
    observation_.didChange(ScreenCoordinatorProperty::currentRunID);
}

void ScreenTranslationCoordinator::bumpGenerations() { observation_.didChange(ScreenCoordinatorProperty::generations); }

diagnostics::SafeDiagnosticEvent ScreenTranslationCoordinator::makeEvent(SafeDiagnosticEventCode code,
                                                                         SafeDiagnosticSeverity severity) const
{
    return diagnostics::SafeDiagnosticEvent::make(code, severity, Date::fromSystemTime(environment_.wallNow()));
}

void ScreenTranslationCoordinator::recordBlocked()
{
    if (environment_.recordDiagnostic)
        environment_.recordDiagnostic(
            makeEvent(SafeDiagnosticEventCode::screenTranslationBlocked, SafeDiagnosticSeverity::error));
}

void ScreenTranslationCoordinator::clearPresentation(ScreenTranslationState state)
{
    store_.setState(std::move(state));
    store_.setOverlays({});
    store_.clearAppearanceMemory();
}

void ScreenTranslationCoordinator::applyPausing(ScreenPauseReason reason)
{
    const auto next = store_.state().pausing(reason);
    if (isPausedOrActive(next))
        store_.setState(next);
    else
        clearPresentation(next);
}

void ScreenTranslationCoordinator::applyResuming(ScreenPauseReason reason)
{
    const auto next = store_.state().resuming(reason);
    if (isPausedOrActive(next))
        store_.setState(next);
    else
        clearPresentation(next);
}

// ---- Chain and counters ----

runtime::Task<void> ScreenTranslationCoordinator::enqueue(
    std::function<runtime::Awaitable<void>(std::shared_ptr<ScreenTranslationCoordinator>)> op)
{
    const Weak weak = weak_from_this();
    return chain_.enqueue([weak, op = std::move(op)]() -> runtime::Awaitable<void> {
        auto self = weak.lock();
        if (!self)
            co_return;
        auto running = op(self);
        co_await std::move(running);
    });
}

void ScreenTranslationCoordinator::invalidateActivation()
{
    ++activationGeneration_;
    ++engineReplacementGeneration_;
    setPending(std::nullopt);
    bumpGenerations();
}

void ScreenTranslationCoordinator::advanceActivationGeneration()
{
    ++activationGeneration_;
    bumpGenerations();
}

void ScreenTranslationCoordinator::cancelStallRecovery(bool resetAttempts)
{
    ++stallRecoveryGeneration_;
    stallRecoveryTask_.cancelAndClear();
    if (resetAttempts)
        stallRecoveryAttempts_.clear();
    bumpGenerations();
}

void ScreenTranslationCoordinator::closeCurrentRun()
{
    if (currentRunGate_)
        currentRunGate_->close();
    currentRunGate_.reset();
    setCurrentRunID(std::nullopt);
}

std::pair<boost::uuids::uuid, std::shared_ptr<providers::ScreenRunAdmissionGate>>
ScreenTranslationCoordinator::openRun()
{
    closeCurrentRun();
    usageProjectionRevision_.reset();
    const auto runID = platform::randomUuid();
    currentRunGate_ = providers::ScreenRunAdmissionGate::make(runID);
    setCurrentRunID(runID);
    return {runID, currentRunGate_};
}

bool ScreenTranslationCoordinator::isRunStale(const boost::uuids::uuid& runID) const
{
    return currentRunID_ != runID || isSystemPaused();
}

bool ScreenTranslationCoordinator::isSystemPaused() const
{
    return systemPauseRequested_ || !systemState_->activeCauses().empty() ||
        store_.state().isPausedFor(ScreenPauseReason::system);
}

// ---- Entry points ----

void ScreenTranslationCoordinator::start()
{
    if (userWantsScreenTranslation_ && (pipeline_ || selectionIntentIsActive_))
        return;
    invalidateActivation();
    const auto generation = activationGeneration_;
    cancelStallRecovery(true);
    if (systemState_->activeCauses().empty())
        setSystemPauseRequested(false);
    setUserWants(true);
    enqueue([generation](auto self) { return self->runActivation(generation); });
}

void ScreenTranslationCoordinator::stop()
{
    setUserWants(false);
    auto detached = tearDownSession();
    store_.reset();
    setStatusMessage(std::nullopt);
    queueBoundedStop(std::move(detached));
}

void ScreenTranslationCoordinator::resolveScreenConsent(bool accepted)
{
    const auto saved = consent_.recordDecision(accepted);
    // A grant that was not saved is not in force: the screen is not read.
    if (!accepted || !saved) {
        invalidateActivation();
        cancelStallRecovery(true);
        setUserWants(false);
        dismissSurfaces();
        store_.reset();
        setStatusMessage(saved ? std::nullopt : std::optional<std::string>(consentNotSavedMessage(consent_, accepted)));
        return;
    }
    if (!userWantsScreenTranslation_)
        return;
    advanceActivationGeneration();
    const auto generation = activationGeneration_;
    enqueue([generation](auto self) { return self->runActivation(generation); });
}

void ScreenTranslationCoordinator::resolveCloudConsent(bool allowed)
{
    // Recording the decision lowers the prompt and stores or removes the key; removing it here is
    // not a withdrawal, so nothing is told.
    const auto saved = cloudConsent_.recordDecision(allowed);
    if (!allowed || !saved) {
        invalidateActivation();
        cancelStallRecovery(true);
        setUserWants(false);
        dismissSurfaces();
        store_.reset();
        setStatusMessage(saved ? std::nullopt
                               : std::optional<std::string>(consentNotSavedMessage(cloudConsent_, allowed)));
        return;
    }
    if (!userWantsScreenTranslation_)
        return;
    advanceActivationGeneration();
    const auto generation = activationGeneration_;
    enqueue([generation](auto self) { return self->runActivation(generation); });
}

void ScreenTranslationCoordinator::continueAfterUsageLimit()
{
    const auto boundary = controlBoundaryGeneration_;
    const auto generation = activationGeneration_;
    const auto session = currentSession_;
    enqueue([boundary, generation, session](auto self) {
        return self->resumeAfterUsageLimit(boundary, generation, session);
    });
}

// ---- Activation ----

std::optional<ScreenTranslationCoordinator::LanguageBlock>
ScreenTranslationCoordinator::languageBlock(const core::LanguageDirection& direction) const
{
    const auto snapshot =
        environment_.languageSnapshot ? environment_.languageSnapshot() : core::LanguageCatalogSnapshot::empty();
    const bool frameworkAssets =
        environment_.translationUsesFrameworkAssets ? environment_.translationUsesFrameworkAssets() : true;
    switch (snapshot.screenTranslationSupport(direction.source, direction.target, frameworkAssets)) {
    case core::ScreenLanguageSupport::supported: return std::nullopt;
    case core::ScreenLanguageSupport::sourceNotRecognizable:
        return LanguageBlock{ScreenBlockReason::sourceLanguageUnsupported,
                             "目前的來源語言無法由畫面辨識處理，請改選其他來源語言。"};
    case core::ScreenLanguageSupport::pairUnavailable:
        return LanguageBlock{ScreenBlockReason::translationAssetsNotReady,
                             "目前的語言方向沒有可用的翻譯配對，畫面翻譯已暫停。"};
    case core::ScreenLanguageSupport::pairAssetsNotReady:
        return LanguageBlock{ScreenBlockReason::translationAssetsNotReady,
                             std::string("所選語言方向的翻譯語言包尚未就緒，畫面翻譯已暫停；請先於「") + "設定" +
                                 "」下載。"};
    }
    return std::nullopt;
}

runtime::Awaitable<void> ScreenTranslationCoordinator::runActivation(std::uint64_t generation)
{
    if (generation != activationGeneration_ || !userWantsScreenTranslation_ || selectionIntentIsActive_)
        co_return;
    if (!consent_.isGranted()) {
        clearPresentation(ScreenTranslationState::of(Kind::awaitingConsent));
        consent_.ensureGranted();
        co_return;
    }
    clearPresentation(ScreenTranslationState::of(Kind::awaitingPermission));
    if (!environment_.screenPermission || !core::ensureScreenRecordingAccess(*environment_.screenPermission)) {
        clearPresentation(ScreenTranslationState::of(Kind::permissionBlocked));
        setStatusMessage(permissionText());
        co_return;
    }
    const auto direction = environment_.currentDirection();
    if (auto block = languageBlock(direction)) {
        clearPresentation(ScreenTranslationState::blocked(block->reason));
        setStatusMessage(block->text);
        recordBlocked();
        co_return;
    }
    if (environment_.sendsContentOffDevice() && !cloudConsent_.isGranted()) {
        clearPresentation(ScreenTranslationState::blocked(ScreenBlockReason::screenCloudConsentMissing));
        cloudConsent_.ensureGranted();
        co_return;
    }
    ++regionEpoch_;
    observation_.didChange(ScreenCoordinatorProperty::regionEpoch);

    const auto remembered = regionStore_.load();
    std::optional<ScreenRegion> usable;
    if (remembered && surfaces_.displays) {
        if (const auto displayID = surfaces_.displays->displayForUUID(remembered->displayUUID)) {
            Rect bounds;
            try {
                bounds = environment_.displayGeometry(*displayID).localBounds;
            } catch (...) {
                // The displays could not be read just now: a failed start, not an unusable region.
                presentCaptureStartFailure(std::current_exception(), ScreenTranslationState::of(Kind::idle),
                                           startFailedText());
                recordBlocked();
                co_return;
            }
            const Rect displayRect{0, 0, bounds.width, bounds.height};
            const auto rect = remembered->rect.standardized();
            const bool intersects = rect.minX() < displayRect.maxX() && rect.maxX() > displayRect.minX() &&
                rect.minY() < displayRect.maxY() && rect.maxY() > displayRect.minY();
            if (bounds.width > 0 && bounds.height > 0 && rect.width > 0 && rect.height > 0 && intersects)
                usable = ScreenRegion{*displayID, ScreenRegion::clampedRect(rect, displayRect), regionEpoch_};
        }
    }
    if (usable) {
        setStatusMessage(std::nullopt);
        auto starting = startSession(*usable, direction, platform::randomUuid(), std::nullopt, std::nullopt, generation,
                                     std::nullopt);
        co_await std::move(starting);
        co_return;
    }
    clearPresentation(ScreenTranslationState::of(Kind::selecting));
    setStatusMessage(remembered ? std::optional(regionUnusableText()) : std::nullopt);
    presentInitialSelection();
}

void ScreenTranslationCoordinator::presentInitialSelection()
{
    setSelectionIntent(true);
    if (initialSelectionController_)
        initialSelectionController_->dismiss();
    if (!environment_.makeInitialSelectionController) {
        initialSelectionController_.reset();
        return;
    }
    auto picker = environment_.makeInitialSelectionController();
    if (!picker) {
        initialSelectionController_.reset();
        return;
    }
    const Weak weak = weak_from_this();
    picker->onCommit = [weak](const Rect& rect, std::uint32_t displayID) {
        if (auto self = weak.lock())
            self->handleInitialSelectionCommit(rect, displayID);
    };
    picker->onCancel = [weak] {
        if (auto self = weak.lock())
            self->cancelInitialSelection();
    };
    initialSelectionController_ = picker;
    picker->present();
}

void ScreenTranslationCoordinator::handleInitialSelectionCommit(const Rect& rect, std::uint32_t displayID)
{
    if (!rect.isFinite()) {
        // Refused: the picker stays up for another try.
        log::error(log::Category::screen, "region commit refused code=nonFinite");
        return;
    }
    if (auto picker = std::exchange(initialSelectionController_, nullptr))
        picker->dismiss();
    commitInitialSelection(rect, displayID);
}

void ScreenTranslationCoordinator::cancelInitialSelection()
{
    stop();
    if (auto picker = std::exchange(initialSelectionController_, nullptr))
        picker->dismiss();
    store_.reset();
    setStatusMessage(std::nullopt);
}

// ---- Sessions ----

runtime::Awaitable<void> ScreenTranslationCoordinator::startSession(
    ScreenRegion region, core::LanguageDirection direction, boost::uuids::uuid sessionID,
    std::optional<CloudUsageLimiter> carriedLimiter, std::optional<std::int64_t> targetEpoch,
    std::uint64_t activationGeneration, std::optional<std::uint64_t> engineReplacementGeneration)
{
    auto self = shared_from_this();
    // 1. The engine.
    std::shared_ptr<core::TranslationEngine> engine;
    std::function<runtime::Awaitable<void>()> retire = []() -> runtime::Awaitable<void> { co_return; };
    ScreenTranslationSession session;
    session.sessionID = sessionID;
    session.direction = direction;
    if (environment_.resolveTranslationEngine) {
        std::exception_ptr failure;
        std::optional<models::PreparedTranslationEngine> prepared;
        try {
            auto resolving = environment_.resolveTranslationEngine(sessionID, direction, cloudConsent_.isGranted());
            prepared = co_await std::move(resolving);
        } catch (...) {
            failure = std::current_exception();
            if (runtime::isCancellation(failure))
                throw;
        }
        if (failure) {
            if (activationGeneration != activationGeneration_ ||
                (engineReplacementGeneration && *engineReplacementGeneration != engineReplacementGeneration_) ||
                !userWantsScreenTranslation_ || isSystemPaused())
                co_return;
            try {
                std::rethrow_exception(failure);
            } catch (const models::SessionEngineResolverError& error) {
                using Case = models::SessionEngineResolverError::Case;
                if (error.errorCase() == Case::screenContentConsentRequired) {
                    clearPresentation(ScreenTranslationState::blocked(ScreenBlockReason::screenCloudConsentMissing));
                    cloudConsent_.ensureGranted();
                    setStatusMessage("使用雲端畫面翻譯前，需要同意傳送畫面文字。");
                    co_return;
                }
                clearPresentation(ScreenTranslationState::blocked(ScreenBlockReason::translationModelUnavailable));
                const auto keyText = error.errorCase() == Case::credentialUnavailable
                    ? state::keyUnreadableText(error.credentialCause(), "再開始畫面翻譯")
                    : std::nullopt;
                if (error.errorCase() == Case::consentRequired)
                    setStatusMessage("所選雲端模型的處理同意已失效，請前往模型設定重新確認。");
                else if (keyText)
                    setStatusMessage(*keyText);
                else
                    setStatusMessage(error.userMessage().empty()
                                         ? std::string("所選翻譯模型目前無法啟動，請檢查模型設定。")
                                         : error.userMessage());
                recordBlocked();
                co_return;
            } catch (...) {
                clearPresentation(ScreenTranslationState::blocked(ScreenBlockReason::translationModelUnavailable));
                setStatusMessage("所選翻譯模型目前無法啟動，請檢查模型設定。");
                log::error(log::Category::screen, "translation engine resolution failed code=unexpected");
                recordBlocked();
                co_return;
            }
        }
        engine = prepared->engine;
        if (prepared->retireImplementation)
            retire = prepared->retireImplementation;
        const auto& assignment = prepared->snapshot.assignment;
        session.translationProfileID = assignment.profileID;
        session.translationAssignmentID = assignment.assignmentID;
        session.sendsContentOffDevice = assignment.executionLocation == models::ExecutionLocation::cloudService;
    } else {
        engine = environment_.makeTranslationEngine ? environment_.makeTranslationEngine(direction) : nullptr;
        session.translationProfileID = environment_.translationProfileID();
        session.translationAssignmentID = sessionID;
        session.sendsContentOffDevice = environment_.sendsContentOffDevice();
    }
    // Retirement runs once, however many paths reach it.
    auto retired = std::make_shared<bool>(false);
    auto retireOnce = [retire, retired]() -> runtime::Awaitable<void> {
        if (*retired)
            co_return;
        *retired = true;
        auto retiring = retire();
        co_await std::move(retiring);
    };

    // 2-4. Fences.
    if (activationGeneration != activationGeneration_ || !userWantsScreenTranslation_ ||
        (engineReplacementGeneration && *engineReplacementGeneration != engineReplacementGeneration_)) {
        auto retiring = retireOnce();
        co_await std::move(retiring);
        co_return;
    }
    if (isSystemPaused()) {
        auto retiring = retireOnce();
        co_await std::move(retiring);
        setCaptureTerminatedBySystem(true);
        setSystemPauseRequested(true);
        co_return;
    }
    if (session.sendsContentOffDevice && !cloudConsent_.isGranted()) {
        auto retiring = retireOnce();
        co_await std::move(retiring);
        clearPresentation(ScreenTranslationState::blocked(ScreenBlockReason::screenCloudConsentMissing));
        cloudConsent_.ensureGranted();
        co_return;
    }
    // 5-10.
    sessionEpoch_ = targetEpoch ? std::max(sessionEpoch_, *targetEpoch) : sessionEpoch_ + 1;
    observation_.didChange(ScreenCoordinatorProperty::sessionEpoch);
    session.sessionEpoch = sessionEpoch_;
    if (!engineReplacementGeneration)
        store_.setAdjustingRegion(false);
    setCurrentSession(session);
    store_.beginSession(sessionEpoch_);
    store_.setRegion(region);
    presentSurfaces(region);
    // 11-14.
    auto [runID, gate] = openRun();
    setCaptureTerminatedBySystem(false);
    const Weak weak = weak_from_this();
    ScreenPipelineParts parts;
    parts.capture = environment_.makeCapture ? environment_.makeCapture() : nullptr;
    parts.recognizer = environment_.makeRecognizer ? environment_.makeRecognizer() : nullptr;
    parts.translationEngine = engine;
    parts.retireTranslationEngine = retireOnce;
    parts.project = [weak](const ScreenOverlayUpdate& update) {
        auto coordinator = weak.lock();
        if (!coordinator || !coordinator->applyOverlayUpdate(update))
            return false;
        coordinator->refreshOverlayRoot();
        return true;
    };
    parts.projectUsage = [weak](const ScreenUsageProjection& projection) {
        if (auto coordinator = weak.lock())
            coordinator->applyUsageProjection(projection);
    };
    parts.recordStat = [weak](const ScreenLatencyStatsEvent& event) {
        boost::asio::post(runtime::MainThread::executor(), [weak, event] {
            if (auto coordinator = weak.lock())
                coordinator->recordLatencyEvent(event);
        });
    };
    parts.stallConfig = environment_.stallConfig;
    parts.roundTimingLog = roundTimingLog_;
    auto pipeline = environment_.makePipeline(std::move(parts));
    setPipeline(pipeline);
    {
        auto setting = pipeline->setOnStreamEnded(
            [weak](boost::uuids::uuid ended, std::int64_t sessionEpoch, std::int64_t regionEpoch) {
                boost::asio::post(runtime::MainThread::executor(), [weak, ended, sessionEpoch, regionEpoch] {
                    if (auto coordinator = weak.lock())
                        coordinator->handleCaptureStreamEnded(ended, sessionEpoch, regionEpoch);
                });
            });
        co_await std::move(setting);
    }
    {
        auto setting = pipeline->setOnStall([weak](const ScreenStallReport& report) {
            boost::asio::post(runtime::MainThread::executor(), [weak, report] {
                if (auto coordinator = weak.lock())
                    coordinator->handleStallReport(report);
            });
        });
        co_await std::move(setting);
    }
    // 15.
    if (isRunStale(runID)) {
        auto stopping = pipeline->stop({.resetSession = false, .bumpGeneration = true});
        co_await std::move(stopping);
        co_return;
    }
    // 16-19.
    const auto limiter = carriedLimiter ? *carriedLimiter : environment_.usageLimiter();
    std::function<runtime::Awaitable<void>(ScreenDisplayGeometry)> start = [this, pipeline, session, region, limiter,
                                                                            runID,
                                                                            gate](ScreenDisplayGeometry geometry) {
        return pipeline->start(session, region, captureExclusionWindowIDs(), geometry.pixelScale, limiter, runID, gate);
    };
    auto starting = startRun(pipeline, runID, region.displayID, std::nullopt, std::move(start), {});
    const auto run = co_await std::move(starting);
    if (run.outcome == RunStart::Outcome::stale)
        co_return;
    if (run.outcome == RunStart::Outcome::failed) {
        {
            auto stopping = pipeline->stop({.resetSession = true, .bumpGeneration = true});
            co_await std::move(stopping);
        }
        {
            auto retiring = pipeline->requestEngineRetirement();
            co_await std::move(retiring);
        }
        setPipeline(nullptr);
        setCurrentSession(std::nullopt);
        closeCurrentRun();
        presentCaptureStartFailure(run.failure, ScreenTranslationState::of(Kind::idle), startFailedText());
        recordBlocked();
        dismissSurfaces();
        co_return;
    }
    activeDisplayGeometry_ = run.geometry;
    observation_.didChange(ScreenCoordinatorProperty::activeDisplayGeometry);
    captureRestartAttempts_.clear();
    if (store_.state().isPausedFor(ScreenPauseReason::usage) && session.sendsContentOffDevice) {
        const auto now = environment_.wallNow();
        store_.updateUsage(
            {limiter.sessionCount, limiter.perSessionLimit, limiter.requestsInWindow(now), limiter.perMinuteLimit});
        setStatusMessage(usageLimitText());
    } else if (session.sendsContentOffDevice) {
        store_.setState(ScreenTranslationState::of(Kind::active));
    } else {
        const auto resumed = store_.state().resuming(ScreenPauseReason::usage);
        store_.setState(resumed);
        if (!isPausedOrActive(resumed))
            clearPresentation(resumed);
        setStatusMessage(std::nullopt);
        store_.setState(ScreenTranslationState::of(Kind::active));
    }
}

runtime::Awaitable<ScreenTranslationCoordinator::RunStart>
ScreenTranslationCoordinator::startRun(std::shared_ptr<ScreenPipelineControl> pipeline, boost::uuids::uuid runID,
                                       std::uint32_t displayID, std::optional<ScreenDisplayGeometry> geometry,
                                       std::function<runtime::Awaitable<void>(ScreenDisplayGeometry)> start,
                                       std::function<bool()> stillValid)
{
    auto self = shared_from_this();
    RunStart run;
    std::exception_ptr failure;
    try {
        // Inside: a display that cannot be read fails the start like the capture would.
        run.geometry = geometry ? *geometry : environment_.displayGeometry(displayID);
        auto starting = start(run.geometry);
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
        if (runtime::isCancellation(failure))
            throw;
    }
    if ((stillValid && !stillValid()) || isRunStale(runID)) {
        auto stopping = pipeline->stop({.resetSession = false, .bumpGeneration = true});
        co_await std::move(stopping);
        run.outcome = RunStart::Outcome::stale;
        co_return run;
    }
    if (failure) {
        run.outcome = RunStart::Outcome::failed;
        run.failure = failure;
        co_return run;
    }
    run.outcome = RunStart::Outcome::started;
    captureEstablishedAt_ = environment_.now();
    co_return run;
}

runtime::Awaitable<void>
ScreenTranslationCoordinator::resumePendingEngineReplacement(PendingEngineReplacementIntent intent)
{
    if (!pendingEngineReplacement_ || pendingEngineReplacement_->id != intent.id ||
        activationGeneration_ != intent.activationGeneration || engineReplacementGeneration_ != intent.generation ||
        sessionEpoch_ != intent.targetEpoch || !userWantsScreenTranslation_ || isSystemPaused())
        co_return;
    auto self = shared_from_this();
    auto starting = startSession(intent.region, environment_.currentDirection(), intent.sessionID, intent.usageLimiter,
                                 intent.targetEpoch, intent.activationGeneration, intent.generation);
    co_await std::move(starting);
    if (pendingEngineReplacement_ && pendingEngineReplacement_->id == intent.id) {
        const bool runs = pipeline_ && currentSession_ && currentSession_->sessionEpoch == intent.targetEpoch;
        if (runs || !isSystemPaused()) {
            store_.setAdjustingRegion(false);
            setPending(std::nullopt);
        }
    }
}

void ScreenTranslationCoordinator::translationConfigurationDidChange()
{
    if (!userWantsScreenTranslation_)
        return;
    cancelStallRecovery(true);
    closeCurrentRun();
    if (auto block = languageBlock(environment_.currentDirection())) {
        auto detached = tearDownSession();
        clearPresentation(ScreenTranslationState::blocked(block->reason));
        setStatusMessage(block->text);
        recordBlocked();
        queueBoundedStop(std::move(detached));
        return;
    }
    if (selectionIntentIsActive_) {
        invalidateActivation();
        return;
    }
    if (pendingEngineReplacement_) {
        ++activationGeneration_;
        ++engineReplacementGeneration_;
        ++sessionEpoch_;
        bumpGenerations();
        observation_.didChange(ScreenCoordinatorProperty::sessionEpoch);
        store_.advanceSessionEpoch(sessionEpoch_);
        auto intent = *pendingEngineReplacement_;
        intent.id = platform::randomUuid();
        intent.generation = engineReplacementGeneration_;
        intent.activationGeneration = activationGeneration_;
        intent.targetEpoch = sessionEpoch_;
        intent.sendsContentOffDevice = intent.sendsContentOffDevice || environment_.sendsContentOffDevice();
        setPending(intent);
        enqueue([intent](auto self) { return self->resumePendingEngineReplacement(intent); });
        return;
    }
    invalidateActivation();
    const auto activation = activationGeneration_;
    const auto replacement = engineReplacementGeneration_;
    if (!pipeline_ || !currentSession_ || !store_.region()) {
        enqueue([activation](auto self) { return self->runActivation(activation); });
        return;
    }
    ++sessionEpoch_;
    observation_.didChange(ScreenCoordinatorProperty::sessionEpoch);
    store_.advanceSessionEpoch(sessionEpoch_);
    const auto target = sessionEpoch_;
    enqueue([activation, replacement, target](auto self) {
        return self->replaceTranslationEngineInPlace(activation, replacement, target);
    });
}

runtime::Awaitable<void> ScreenTranslationCoordinator::replaceTranslationEngineInPlace(std::uint64_t activation,
                                                                                       std::uint64_t replacement,
                                                                                       std::int64_t targetEpoch)
{
    const auto fencesHold = [&] {
        return activation == activationGeneration_ && replacement == engineReplacementGeneration_ &&
            sessionEpoch_ == targetEpoch && userWantsScreenTranslation_;
    };
    if (!fencesHold() || !pipeline_ || !currentSession_ || !store_.region())
        co_return;
    auto pipeline = pipeline_;
    const auto session = *currentSession_;
    const auto region = *store_.region();
    closeCurrentRun();
    auto stopping = pipeline->shutdown();
    const auto limiter = co_await std::move(stopping);
    if (!fencesHold())
        co_return;
    PendingEngineReplacementIntent intent{
        platform::randomUuid(),        replacement, activation, targetEpoch, session.sessionID, region,
        session.sendsContentOffDevice, limiter};
    setPending(intent);
    setPipeline(nullptr);
    setCurrentSession(std::nullopt);
    closeCurrentRun();
    if (isSystemPaused())
        co_return;
    auto resuming = resumePendingEngineReplacement(intent);
    co_await std::move(resuming);
}

ScreenOverlayRoot ScreenTranslationCoordinator::overlayRoot() const
{
    return {store_.overlays(), store_.activity(), store_.isTemporarilyViewingSource()};
}

void ScreenTranslationCoordinator::refreshOverlayRoot()
{
    if (overlayController_)
        overlayController_->update(overlayRoot());
}

void ScreenTranslationCoordinator::presentSurfaces(const ScreenRegion& region)
{
    store_.setHasPresentedOwnSurfaces(true);
    const auto screenFrame =
        surfaces_.displays ? surfaces_.displays->screenFrame(region.displayID).value_or(Rect{}) : Rect{};
    const auto frame = globalFrame(region.rect, region.displayID);
    if (overlayController_)
        overlayController_->update(overlayRoot());
    else if (surfaces_.makeOverlay)
        overlayController_ = surfaces_.makeOverlay(frame, overlayRoot());
    if (overlayController_)
        overlayController_->show(frame);
    if (!selectionController_ && surfaces_.makeSelectionFrame) {
        selectionController_ = surfaces_.makeSelectionFrame(frame, screenFrame);
        if (selectionController_) {
            const Weak weak = weak_from_this();
            selectionController_->onSelectionAdjusting = [weak](const Rect&) {
                if (auto self = weak.lock())
                    self->handleSelectionAdjusting();
            };
            selectionController_->onSelectionCommitted = [weak](const Rect& rect) {
                if (auto self = weak.lock())
                    self->handleSelectionCommitted(rect);
            };
            selectionController_->onStop = [weak] {
                if (auto self = weak.lock())
                    self->stop();
            };
            selectionController_->onReselect = [weak] {
                if (auto self = weak.lock())
                    self->reselectRegion();
            };
            selectionController_->onSourcePreviewChange = [weak](bool viewing) {
                if (auto self = weak.lock())
                    self->handleSourcePreviewChange(viewing);
            };
        }
    }
    if (selectionController_) {
        selectionController_->update(frame, screenFrame);
        selectionController_->show();
    }
}

void ScreenTranslationCoordinator::dismissSurfaces()
{
    store_.setTemporarilyViewingSource(false);
    store_.setHasPresentedOwnSurfaces(false);
    if (initialSelectionController_)
        initialSelectionController_->dismiss();
    if (overlayController_)
        overlayController_->hide();
    if (selectionController_)
        selectionController_->hide();
    initialSelectionController_.reset();
    overlayController_.reset();
    selectionController_.reset();
}

std::shared_ptr<ScreenPipelineControl> ScreenTranslationCoordinator::tearDownSession()
{
    ++controlBoundaryGeneration_;
    invalidateActivation();
    cancelStallRecovery(true);
    closeCurrentRun();
    captureRestartTask_.cancelAndClear();
    captureRestartAttempts_.clear();
    captureEstablishedAt_.reset();
    reportedActivityCodes_.clear();
    if (activeDisplayGeometry_) {
        activeDisplayGeometry_.reset();
        observation_.didChange(ScreenCoordinatorProperty::activeDisplayGeometry);
    }
    setSelectionIntent(false);
    if (auto picker = std::exchange(initialSelectionController_, nullptr))
        picker->dismiss();
    auto detached = pipeline_;
    if (detached)
        setPipeline(nullptr);
    setCurrentSession(std::nullopt);
    setCaptureTerminatedBySystem(false);
    if (systemState_->activeCauses().empty())
        setSystemPauseRequested(false);
    dismissSurfaces();
    store_.setAdjustingRegion(false);
    return detached;
}

runtime::Awaitable<void> detail::boundedPipelineStop(std::shared_ptr<runtime::Clock> clock,
                                                     std::shared_ptr<ScreenPipelineControl> pipeline,
                                                     ScreenPipelineControl::StopOptions options, bool retire)
{
    auto work = [](std::shared_ptr<ScreenPipelineControl> pipeline, ScreenPipelineControl::StopOptions options,
                   bool retire) -> runtime::Awaitable<void> {
        auto stopping = pipeline->stop(options);
        co_await std::move(stopping);
        if (retire) {
            auto retiring = pipeline->requestEngineRetirement();
            co_await std::move(retiring);
        }
    };
    // A stop that outlives the bound (a capture stuck in the X server) runs on alone.
    std::function<void()> onTimeout = [] {};
    auto waiting =
        core::BoundedWait::value<void>(*clock, boundedStopSeconds, onTimeout, work(pipeline, options, retire));
    co_await std::move(waiting);
}

runtime::Awaitable<void> ScreenTranslationCoordinator::boundedStop(std::shared_ptr<ScreenPipelineControl> pipeline,
                                                                   bool retire)
{
    auto stopping = detail::boundedPipelineStop(environment_.clock, std::move(pipeline),
                                                {.resetSession = true, .bumpGeneration = true}, retire);
    co_await std::move(stopping);
}

runtime::Task<void> ScreenTranslationCoordinator::queueBoundedStop(std::shared_ptr<ScreenPipelineControl> pipeline)
{
    auto clock = environment_.clock;
    const Weak weak = weak_from_this();
    auto task = runtime::Task<void>::spawn(runtime::MainThread::executor(),
                                           [pipeline, clock, weak]() -> runtime::Awaitable<void> {
                                               if (!pipeline)
                                                   co_return;
                                               auto self = weak.lock();
                                               if (!self)
                                                   co_return;
                                               auto stopping = self->boundedStop(pipeline, true);
                                               self.reset();
                                               co_await std::move(stopping);
                                           });
    chain_.breakWith(task);
    return task;
}

bool ScreenTranslationCoordinator::applyOverlayUpdate(const ScreenOverlayUpdate& update)
{
    if (currentRunID_ != update.runID || !currentSession_ || currentSession_->sessionEpoch != update.sessionEpoch ||
        !store_.region() || store_.region()->epoch != update.regionEpoch)
        return false;
    reportActivityDiagnostic(update.activity);
    return store_.apply(update);
}

void ScreenTranslationCoordinator::recordLatencyEvent(const ScreenLatencyStatsEvent& event)
{
    if (statsExporter_)
        statsExporter_->record(event);
}

void ScreenTranslationCoordinator::reportActivityDiagnostic(const ScreenTranslationActivity& activity)
{
    SafeDiagnosticEventCode code;
    using AK = ScreenTranslationActivity::Kind;
    if (activity.kind() == AK::presenting && activity.failedBlocks() > 0)
        code = SafeDiagnosticEventCode::screenTranslationPartiallyFailed;
    else if (activity.kind() == AK::recognitionFailed)
        code = SafeDiagnosticEventCode::screenRecognitionFailed;
    else
        return;
    const auto now = environment_.now();
    if (const auto found = reportedActivityCodes_.find(code); found != reportedActivityCodes_.end()) {
        const auto elapsed = now - found->second;
        if (elapsed >= std::chrono::nanoseconds::zero() && elapsed < std::chrono::seconds(300))
            return;
    }
    reportedActivityCodes_[code] = now;
    if (environment_.recordDiagnostic)
        environment_.recordDiagnostic(makeEvent(code, SafeDiagnosticSeverity::warning));
}

// ---- Region commits ----

bool ScreenTranslationCoordinator::sessionIsLive() const
{
    return pipeline_ || currentSession_ || pendingEngineReplacement_;
}

void ScreenTranslationCoordinator::endRegionAdjustment(bool isAdjustment, std::uint64_t boundary)
{
    if (isAdjustment && boundary == controlBoundaryGeneration_ && !isSystemPaused())
        store_.setAdjustingRegion(false);
}

void ScreenTranslationCoordinator::commitInitialSelection(const Rect& rect, std::uint32_t displayID)
{
    if (!rect.isFinite()) {
        log::error(log::Category::screen, "region commit refused code=nonFinite");
        return;
    }
    const auto committedAt = environment_.wallNow();
    setSelectionIntent(false);
    bool isAdjustment = false;
    if (store_.region() && sessionIsLive()) {
        isAdjustment = true;
        store_.setAdjustingRegion(true);
        refreshOverlayRoot();
    }
    if (!sessionIsLive())
        advanceActivationGeneration();
    const auto generation = activationGeneration_;
    cancelStallRecovery(true);
    closeCurrentRun();
    const auto boundary = controlBoundaryGeneration_;
    enqueue([boundary, isAdjustment, displayID, rect, committedAt, generation](auto self) {
        return self->commitRegion(boundary, isAdjustment, displayID, rect, committedAt, generation);
    });
}

runtime::Awaitable<void> ScreenTranslationCoordinator::commitRegion(std::uint64_t boundary, bool isAdjustment,
                                                                    std::uint32_t displayID, Rect rect,
                                                                    std::chrono::system_clock::time_point committedAt,
                                                                    std::uint64_t activationGeneration)
{
    if (boundary != controlBoundaryGeneration_)
        co_return;
    // A display query that fails, or a display without bounds, fails the commit: the remembered
    // region is never replaced by a rectangle fitted into nothing.
    Rect bounds;
    std::exception_ptr unfit;
    try {
        bounds = environment_.displayGeometry(displayID).localBounds;
        if (!(bounds.width > 0 && bounds.height > 0))
            throw ScreenCaptureError(ScreenCaptureErrorCode::displayUnavailable);
    } catch (...) {
        unfit = std::current_exception();
    }
    if (unfit) {
        log::error(log::Category::screen, "region commit failed code=displayQuery");
        if (pipeline_ || pendingEngineReplacement_) {
            closeCurrentRun();
            presentCaptureStartFailure(unfit, ScreenTranslationState::blocked(ScreenBlockReason::captureUnavailable),
                                       "無法套用新的選取範圍，請重新框選。");
        } else {
            presentCaptureStartFailure(unfit, ScreenTranslationState::of(Kind::idle), startFailedText());
            dismissSurfaces();
        }
        recordBlocked();
        endRegionAdjustment(isAdjustment, boundary);
        co_return;
    }
    ++regionEpoch_;
    observation_.didChange(ScreenCoordinatorProperty::regionEpoch);
    const ScreenRegion region{displayID, ScreenRegion::clampedRect(rect, bounds), regionEpoch_};
    // The region stays in force for this run; the settings' saver writes it.
    if (const auto saved = regionStore_.save(region); !saved)
        log::warning(log::Category::screen, "screen region not saved error={}", saved.error().value());
    if (statsExporter_) {
        ScreenLatencyStatsEvent event;
        event.phase = ScreenLatencyStatsEvent::Phase::regionCommitted;
        event.regionEpoch = region.epoch;
        event.eventAt = committedAt;
        statsExporter_->record(event);
    }
    if (pendingEngineReplacement_) {
        auto intent = *pendingEngineReplacement_;
        intent.id = platform::randomUuid();
        intent.region = region;
        setPending(intent);
        store_.setRegion(region);
        presentSurfaces(region);
        if (!isSystemPaused()) {
            auto resuming = resumePendingEngineReplacement(intent);
            co_await std::move(resuming);
        }
        endRegionAdjustment(isAdjustment, boundary);
        co_return;
    }
    if (!pipeline_ || !currentSession_) {
        auto starting = startSession(region, environment_.currentDirection(), platform::randomUuid(), std::nullopt,
                                     std::nullopt, activationGeneration, std::nullopt);
        co_await std::move(starting);
        endRegionAdjustment(isAdjustment, boundary);
        co_return;
    }
    store_.setRegion(region);
    presentSurfaces(region);
    if (isSystemPaused()) {
        endRegionAdjustment(isAdjustment, boundary);
        co_return;
    }
    auto [runID, gate] = openRun();
    auto pipeline = pipeline_;
    // A pipeline that no longer holds a session starts nothing and continues as after a start.
    std::function<runtime::Awaitable<void>(ScreenDisplayGeometry)> start =
        [this, pipeline, region, runID, gate](ScreenDisplayGeometry geometry) -> runtime::Awaitable<void> {
        auto reading = pipeline->reading();
        const auto held = co_await std::move(reading);
        if (held.hasSession) {
            auto starting = pipeline->start(*currentSession_, region, held.exclusions, geometry.pixelScale, held.usage,
                                            runID, gate);
            co_await std::move(starting);
        }
    };
    auto starting = startRun(pipeline, runID, displayID, std::nullopt, std::move(start), {});
    const auto run = co_await std::move(starting);
    if (run.outcome == RunStart::Outcome::stale) {
        endRegionAdjustment(isAdjustment, boundary);
        co_return;
    }
    if (run.outcome == RunStart::Outcome::failed) {
        closeCurrentRun();
        presentCaptureStartFailure(run.failure, ScreenTranslationState::blocked(ScreenBlockReason::captureUnavailable),
                                   "無法套用新的選取範圍，請重新框選。");
        recordBlocked();
        endRegionAdjustment(isAdjustment, boundary);
        co_return;
    }
    setCaptureTerminatedBySystem(false);
    activeDisplayGeometry_ = run.geometry;
    observation_.didChange(ScreenCoordinatorProperty::activeDisplayGeometry);
    captureRestartAttempts_.clear();
    if (store_.state().isPausedFor(ScreenPauseReason::usage) && currentSession_ &&
        currentSession_->sendsContentOffDevice)
        setStatusMessage(usageLimitText());
    else
        store_.setState(ScreenTranslationState::of(Kind::active));
    endRegionAdjustment(isAdjustment, boundary);
}

void ScreenTranslationCoordinator::presentCaptureStartFailure(std::exception_ptr failure,
                                                              ScreenTranslationState fallback,
                                                              const std::string& fallbackText)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ScreenCaptureError& error) {
        if (error.code() == ScreenCaptureErrorCode::displayUnavailable) {
            clearPresentation(ScreenTranslationState::blocked(ScreenBlockReason::displayUnavailable));
            setStatusMessage(displayGoneText());
            return;
        }
        if (error.code() == ScreenCaptureErrorCode::permissionDenied) {
            clearPresentation(ScreenTranslationState::blocked(ScreenBlockReason::screenRecordingPermissionRevoked));
            setStatusMessage(permissionText());
            return;
        }
    } catch (...) {
    }
    clearPresentation(std::move(fallback));
    setStatusMessage(fallbackText);
}

void ScreenTranslationCoordinator::reselectRegion()
{
    setSelectionIntent(true);
    invalidateActivation();
    cancelStallRecovery(true);
    closeCurrentRun();
    setCurrentSession(std::nullopt);
    store_.setAdjustingRegion(false);
    const auto boundary = controlBoundaryGeneration_;
    enqueue([boundary](auto self) { return self->completeReselection(boundary); });
}

runtime::Awaitable<void> ScreenTranslationCoordinator::completeReselection(std::uint64_t boundary)
{
    if (boundary != controlBoundaryGeneration_)
        co_return;
    auto detached = pipeline_;
    if (detached)
        setPipeline(nullptr);
    setCurrentSession(std::nullopt);
    closeCurrentRun();
    setCaptureTerminatedBySystem(false);
    if (detached) {
        auto stopping = boundedStop(detached, true);
        co_await std::move(stopping);
    }
    if (boundary == controlBoundaryGeneration_ && selectionIntentIsActive_ && userWantsScreenTranslation_) {
        dismissSurfaces();
        clearPresentation(ScreenTranslationState::of(Kind::selecting));
        presentInitialSelection();
    }
}

// ---- Usage ----

bool ScreenTranslationCoordinator::applyUsageProjection(const ScreenUsageProjection& projection)
{
    if (currentRunID_ != projection.runID || !currentSession_ || currentSession_->sessionID != projection.sessionID ||
        currentSession_->sessionEpoch != projection.sessionEpoch || !store_.region() ||
        store_.region()->epoch != projection.regionEpoch)
        return false;
    if (usageProjectionRevision_) {
        const auto stored = *usageProjectionRevision_;
        if (projection.projectionRevision != stored) {
            if (projection.projectionRevision < stored)
                return false;
        } else {
            const auto& current = store_.usage();
            const auto& offered = projection.summary;
            const bool accept = offered.requestsThisSession > current.requestsThisSession ||
                (offered.requestsThisSession == current.requestsThisSession &&
                 offered.requestsThisMinute <= current.requestsThisMinute);
            if (!accept)
                return false;
        }
    }
    usageProjectionRevision_ = projection.projectionRevision;
    store_.updateUsage(projection.summary);
    if (projection.limitReached) {
        applyPausing(ScreenPauseReason::usage);
        setStatusMessage(usageLimitText());
    }
    return true;
}

runtime::Awaitable<void>
ScreenTranslationCoordinator::resumeAfterUsageLimit(std::uint64_t boundary, std::uint64_t activation,
                                                    std::optional<ScreenTranslationSession> session)
{
    if (controlBoundaryGeneration_ != boundary || activationGeneration_ != activation || !userWantsScreenTranslation_ ||
        currentSession_ != session || !currentSession_ || !pipeline_)
        co_return;
    auto pipeline = pipeline_;
    auto resuming = pipeline->resumeAfterUsageLimit();
    const bool mayContinue = co_await std::move(resuming);
    if (controlBoundaryGeneration_ != boundary || activationGeneration_ != activation || !userWantsScreenTranslation_ ||
        pipeline_ != pipeline || currentSession_ != session)
        co_return;
    if (mayContinue) {
        applyResuming(ScreenPauseReason::usage);
        setStatusMessage(std::nullopt);
    } else {
        applyPausing(ScreenPauseReason::usage);
        setStatusMessage("雲端畫面翻譯已達工作階段用量上限，請改用地端模型或停止後重新開始。");
    }
}

void ScreenTranslationCoordinator::revokeCloudConsent()
{
    // The withdrawal holds for this process either way; the person learns when it was not saved.
    if (!cloudConsent_.revoke())
        setStatusMessage(std::string(consentNotSavedMessage(cloudConsent_, false)));
}

std::string_view ScreenTranslationCoordinator::consentNotSavedMessage(const ScreenConsent& consent, bool granted)
{
    log::error(log::Category::screen, "screen consent not saved key={} granted={}", consent.key(), granted);
    const bool cloud = consent.key() == ScreenCloudConsent::defaultsKey.name;
    if (granted)
        return cloud ? "無法保存畫面文字的雲端傳送同意，本次不會傳送畫面文字。請確認設定檔可以寫入後再試。"
                     : "無法保存畫面擷取同意，本次不會讀取畫面。請確認設定檔可以寫入後再試。";
    return cloud ? "無法保存畫面文字雲端傳送同意的撤回。本次執行期間已停止傳送，下次啟動時可能仍視為同意；"
                   "請確認設定檔可以寫入後再撤回一次。"
                 : "無法保存畫面擷取的拒絕。本次執行期間不會讀取畫面，下次啟動時可能仍視為同意；"
                   "請確認設定檔可以寫入後再拒絕一次。";
}

void ScreenTranslationCoordinator::handleCloudConsentRevoked()
{
    const bool sessionSends = currentSession_ && currentSession_->sendsContentOffDevice;
    const bool pendingSends = pendingEngineReplacement_ && pendingEngineReplacement_->sendsContentOffDevice;
    if (!sessionSends && !pendingSends)
        return;
    setUserWants(false);
    auto detached = tearDownSession();
    clearPresentation(ScreenTranslationState::blocked(ScreenBlockReason::screenCloudConsentMissing));
    setStatusMessage("畫面文字的雲端傳送同意已撤回。若要繼續，請改用地端模型。");
    queueBoundedStop(std::move(detached));
}

// ---- Coordinates ----

Rect ScreenTranslationCoordinator::globalFrame(const Rect& rect, std::uint32_t displayID) const
{
    const auto frame = surfaces_.displays ? surfaces_.displays->screenFrame(displayID).value_or(Rect{}) : Rect{};
    return {rect.x + frame.x, rect.y + frame.y, rect.width, rect.height};
}

Rect ScreenTranslationCoordinator::displayLocalRect(const Rect& global, std::uint32_t displayID) const
{
    const auto frame = surfaces_.displays ? surfaces_.displays->screenFrame(displayID).value_or(Rect{}) : Rect{};
    return {global.x - frame.x, global.y - frame.y, global.width, global.height};
}

}  // namespace velmora::screen
