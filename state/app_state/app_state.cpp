#include "state/app_state/app_state.hpp"

#include "platform/log/log.hpp"
#include "runtime/main_thread.hpp"
#include "state/summaries/summary_refresh.hpp"
#include "state/source_picker/capture_picker_adapter.hpp"

namespace velmora::state {

struct ForwardingSourceSummaries final : SourcePickerSummaries {
    std::weak_ptr<SourceController> target;
    std::optional<ActiveSourceSummary> activeSourceSummary() const override
    {
        auto sources = target.lock();
        return sources ? sources->activeSourceSummary() : std::nullopt;
    }
    std::optional<capture::AudioSourceSelection> restoredSourceSelection() const override
    {
        auto sources = target.lock();
        return sources ? sources->restoredSourceSelection() : std::nullopt;
    }
};

struct ForwardingDirectionRevalidation final : DirectionRevalidation {
    std::weak_ptr<AppState> target;
    void directionDidChange() override
    {
        if (auto state = target.lock())
            state->directionDidChange();
    }
    void startSweep() override
    {
        if (auto state = target.lock())
            state->startSweep();
    }
};

std::shared_ptr<AppState> AppState::make(Services services)
{
    runtime::MainThread::assertCurrent();
    auto state = std::shared_ptr<AppState>(new AppState(std::move(services)));
    if (state->directionRevalidation_)
        state->directionRevalidation_->target = state;
    state->startLoops();
    if (state->services_.sources)
        state->configureSourceControl(state->services_.sources->gate);
    if (state->language_)
        state->language_->observeAssetStageStates();
    return state;
}

AppState::AppState(Services services) : services_(std::move(services))
{
    model_ = AppStateModel::make(services_.model);
    model_->setModelProfileLoadStatus(services_.initialLoadStatus);
    auto stallResetTarget = std::make_shared<std::weak_ptr<CaptureController>>();
    auto capture = services_.capture;
    capture.model = model_;
    capture.record = services_.record;
    if (services_.language) {
        auto language = *services_.language;
        language.model = model_;
        language.readiness = services_.readiness;
        language.screenTranslation = services_.capture.screenTranslation;
        if (!language.revalidation) {
            directionRevalidation_ = std::make_shared<ForwardingDirectionRevalidation>();
            language.revalidation = directionRevalidation_;
        }
        // The capture controller is made next; the reset reaches it once it exists.
        language.resetStallRecovery = [controller = stallResetTarget] {
            if (auto capture = controller->lock())
                capture->resetStallRecovery(false);
        };
        language_ = LanguageController::make(std::move(language));
        capture.gate = language_;
    }
    if (services_.sources && services_.sources->picker && !capture.sourcePicker) {
        sourceSummaries_ = std::make_shared<ForwardingSourceSummaries>();
        capture.sourcePicker = std::make_shared<CapturePickerAdapter>(services_.sources->picker, sourceSummaries_);
    }
    capture_ = CaptureController::make(std::move(capture));
    *stallResetTarget = capture_;
    availabilityChecks_ =
        AvailabilityChecks::make({model_, services_.profileStore, services_.commitCoordinator,
                                  services_.consentCoordinator, services_.readiness, services_.modelAvailabilityRetry});
    modelSelection_ = ModelSelection::make({availabilityChecks_, [controller = std::weak_ptr(capture_)] {
                                                if (auto capture = controller.lock())
                                                    capture->resetStallRecovery(false);
                                            }});
    profileBridges_ =
        ProfileBridges::make({availabilityChecks_, modelSelection_, capture_, services_.lanConsentStore,
                              [cleanup = cloudStartupCleanupTask_] { return *cleanup; }, services_.capture.now});
    if (services_.readiness)
        model_->setReadinessState(services_.readiness->state());
    providerDescriptors_ = services_.providerDescriptors
        ? services_.providerDescriptors
        : std::make_shared<const providers::ProviderDescriptorCatalog>(providers::ProviderDescriptorCatalog::builtIn());
    summaries_ = std::make_unique<DisplaySummaries>(*model_, services_.profileStore, *providerDescriptors_);
}

void AppState::chooseSourceLanguage(const core::LanguageTag& source)
{
    if (language_)
        language_->setSourceLanguage(source);
    adoptProfilesForDirection();
}

void AppState::chooseTargetLanguage(const core::LanguageTag& target)
{
    if (language_)
        language_->setTargetLanguage(target);
    adoptProfilesForDirection();
}

void AppState::adoptProfilesForDirection()
{
    if (!language_)
        return;
    for (const auto stage : models::allModelStages)
        modelSelection_->adoptProfileForDirection(stage);
}

void AppState::useDirectionForModel(const core::LanguageDirection& direction, const models::ModelProfileID& id,
                                    const std::vector<models::ModelStage>& stages)
{
    if (!language_)
        return;
    const auto previous = model_->languageDirection();
    language_->setLanguageDirection(direction.source, direction.target);
    if (!sameDirectionTags(model_->languageDirection(), direction))
        return;
    // The checks run in the new direction; the first that fails puts the old one back.
    const bool changed = !sameDirectionTags(previous, direction);
    std::weak_ptr<AppState> weak = weak_from_this();
    const auto restored = std::make_shared<bool>(false);
    for (const auto stage : stages)
        modelSelection_->checkThenSelect(
            id, stage, [weak, id, stage, previous, direction, changed, restored](bool selected) {
                const auto self = weak.lock();
                if (self && selected) {
                    const auto* store = self->services_.profileStore;
                    const auto profile = store ? store->profile(id) : std::nullopt;
                    auto& checks = *self->availabilityChecks_;
                    checks.setStatusInformationIfCurrent(
                        checks.beginAvailabilityStatusOperation(),
                        selectedForDirectionText(profile ? profile->displayName : id.rawValue, direction, stage) +
                            "。");
                    return;
                }
                if (!self || !changed || *restored)
                    return;
                *restored = true;
                self->restoreDirectionAfterFailure(previous, direction);
            });
}

void AppState::restoreDirectionAfterFailure(const core::LanguageDirection& previous,
                                            const core::LanguageDirection& tried)
{
    if (!language_ || !sameDirectionTags(model_->languageDirection(), tried))
        return;
    const auto told = model_->statusMessage();
    const bool information = model_->statusMessageIsInformation();
    language_->setLanguageDirection(previous.source, previous.target);
    const auto generation = availabilityChecks_->beginAvailabilityStatusOperation();
    if (told && !information)
        availabilityChecks_->setStatusIfCurrent(generation, "未改用" + directionName(tried) + "：" + *told);
}

void AppState::directionDidChange() { availabilityChecks_->directionDidChange(); }

void AppState::startSweep() { availabilityChecks_->revalidateSelectedProfilesForDirection(); }

void AppState::configureSourceControl(std::shared_ptr<capture::SourceControlGate> gate)
{
    runtime::MainThread::assertCurrent();
    if (sources_ || !services_.sources)
        return;
    auto dependencies = *services_.sources;
    dependencies.gate = std::move(gate);
    dependencies.model = model_;
    dependencies.capture = capture_;
    dependencies.record = services_.record;
    sources_ = SourceController::make(std::move(dependencies));
    if (sourceSummaries_)
        sourceSummaries_->target = sources_;
    sources_->wire();
}

AppState::~AppState()
{
    for (auto& loop : loops_)
        loop.cancel();
    if (*cloudStartupCleanupTask_)
        (*cloudStartupCleanupTask_)->cancel();
}

template <class T, class Handle>
runtime::Task<void> AppState::startLoop(EventSource<T> source, Handle handle)
{
    std::weak_ptr<AppState> weak = weak_from_this();
    return runtime::Task<void>::spawn(model_->mainExecutor(), [weak, source, handle]() -> runtime::Awaitable<void> {
        for (;;) {
            auto next = source();
            auto element = co_await std::move(next);
            if (!element)
                co_return;
            auto self = weak.lock();
            if (!self)
                co_return;
            handle(*self, *element);
        }
    });
}

void AppState::startLoops()
{
    if (services_.profileChanges)
        loops_.push_back(
            startLoop(services_.profileChanges, [](AppState& self, const models::ModelProfileDocumentState& state) {
                self.handleModelProfileDocumentState(state);
            }));
    if (services_.deviceEvents)
        loops_.push_back(
            startLoop(services_.deviceEvents, [](AppState& self, const capture::CaptureDeviceEvent& event) {
                self.handleCaptureDeviceEvent(event);
            }));
    if (services_.pipelineEvents)
        loops_.push_back(
            startLoop(services_.pipelineEvents, [](AppState& self, const pipeline::PipelineRuntimeEvent& event) {
                self.capture().handlePipelineRuntimeEvent(event);
            }));
    if (services_.readinessEvents)
        loops_.push_back(
            startLoop(services_.readinessEvents,
                      [](AppState& self, const engines::apple::ModelReadinessState&) { self.handleReadinessEvent(); }));
    if (services_.readiness) {
        services_.readiness->reevaluate();
        model_->setReadinessState(services_.readiness->state());
    }

    // The consent coordinator's cleanup counts only when profile commits go through the same one.
    const auto& coordinator = services_.consentCoordinator;
    model_->setCloudRequestAuthorityReady(coordinator && services_.commitUsesSameConsentCoordinator &&
                                          coordinator->startupCleanupCompleted());
    runCloudStartupCleanup();
}

void AppState::runCloudStartupCleanup()
{
    auto coordinator = services_.consentCoordinator;
    const bool same = services_.commitUsesSameConsentCoordinator;
    const auto& running = *cloudStartupCleanupTask_;
    if (!coordinator || coordinator->startupCleanupCompleted() || (running && !running->isDone()))
        return;
    std::weak_ptr<AppState> weak = weak_from_this();
    *cloudStartupCleanupTask_ =
        runtime::Task<void>::spawn(model_->mainExecutor(), [weak, coordinator, same]() -> runtime::Awaitable<void> {
            auto cleaning = coordinator->performStartupCleanup();
            co_await std::move(cleaning);
            if (auto self = weak.lock()) {
                self->model().setCloudCleanupKeyringProblem(
                    keyringProblem(coordinator->startupCleanupKeychainFailure()));
                self->model().setCloudRequestAuthorityReady(same && coordinator->startupCleanupCompleted());
            }
        });
}

runtime::Awaitable<void> AppState::refreshPricing(bool /*userRequested*/)
{
    if (!services_.pricingRefreshCoordinator)
        co_return;
    auto refreshing = state::refreshPricing(model_, PricingRefreshSource::of(services_.pricingRefreshCoordinator),
                                            services_.capture.now());
    co_await std::move(refreshing);
}

runtime::Awaitable<void> AppState::refreshSessionUsageSummaries()
{
    if (!services_.capture.pipeline)
        co_return;
    auto refreshing = state::refreshSessionUsageSummaries(
        model_, [pipeline = services_.capture.pipeline] { return pipeline->usageSummaries(); });
    co_await std::move(refreshing);
}

bool AppState::loopsRunning() const
{
    for (const auto& loop : loops_)
        if (!loop.isDone())
            return true;
    return false;
}

void AppState::handleModelProfileDocumentState(const models::ModelProfileDocumentState& state)
{
    using S = models::ModelProfileDocumentState;
    using L = models::ModelProfileLoadStatus;
    L status = L::notLoaded;
    if (std::holds_alternative<S::Ready>(state.value))
        status = L::valid;
    else if (std::holds_alternative<S::UnsupportedNewer>(state.value))
        status = L::unsupportedNewer;
    else if (std::holds_alternative<S::Corrupt>(state.value))
        status = L::corrupt;
    model_->setModelProfileLoadStatus(status);
    model_->incrementModelSelectionRevision();
    if (services_.readiness) {
        services_.readiness->reevaluate();
        model_->setReadinessState(services_.readiness->state());
    }
    if (const auto& screen = services_.capture.screenTranslation)
        screen->translationConfigurationDidChange();
    // The launch's cleanup cannot finish without a readable document (what saved profiles name is
    // unknown): once there is one (恢復本機預設 wrote it), it runs again, so that cloud models can be
    // saved in this run.
    if (status == L::valid)
        runCloudStartupCleanup();
}

void AppState::handleCaptureDeviceEvent(const capture::CaptureDeviceEvent& event)
{
    // A producer's word that comes after its capture ended (the server let go of its stream late,
    // and the App then quit) interrupts nothing the person runs: the picker tells that the App is
    // gone, and nothing is a fault to report.
    if (event.kind != capture::CaptureDeviceEvent::Kind::recovered && !model_->isCapturing() &&
        !model_->userWantsCapture()) {
        log::info(log::Category::capture, "device event after the capture ended ignored");
        return;
    }
    if (event.kind == capture::CaptureDeviceEvent::Kind::recovered)
        capture_->handleDeviceRecovered(event.text);
    else
        capture_->handleCaptureInterrupted(event.text);
}

void AppState::handleReadinessEvent()
{
    if (services_.readiness)
        model_->setReadinessState(services_.readiness->state());
    if (services_.assetPreparationFailed && services_.assetPreparationFailed() && services_.record)
        services_.record(diagnostics::SafeDiagnosticEvent::make(
            diagnostics::SafeDiagnosticEventCode::assetPreparationFailed, diagnostics::SafeDiagnosticSeverity::error,
            services_.capture.now()));
}

}  // namespace velmora::state
