#include "engines/apple/readiness/model_readiness_coordinator.hpp"

#include "runtime/main_thread.hpp"

#include <boost/asio/post.hpp>

#include <stdexcept>
#include <utility>

namespace velmora::engines::apple {

namespace {

ModelReadinessStageIdentity stageIdentity(const models::ModelProfileStore& store,
                                          const models::ModelProfileDocument& document, models::ModelStage stage)
{
    ModelReadinessStageIdentity identity;
    identity.profileID = document.stageSelections.profileID(stage);
    const auto profile = store.profile(identity.profileID);
    identity.isSelectable = store.isSelectable(identity.profileID, stage, document);
    if (profile) {
        identity.revision = profile->revision;
        identity.executionLocation = profile->executionLocation;
    }
    if (!identity.isSelectable) {
        const bool consented = profile && store.hasValidCloudConsent(identity.profileID, stage, Date::now());
        // Checked in another direction only: the key and consent a cloud stage needs are in order.
        std::vector<core::LanguageDirection> elsewhere;
        if (profile && !profile->isBuiltIn) {
            const auto credential = profile->credentialReferences.find(stage);
            const bool cloud = profile->executionLocation == models::ExecutionLocation::cloudService;
            if (!cloud ||
                (consented && credential != profile->credentialReferences.end() && credential->second.hasCredential))
                elsewhere = store.checkedDirections(identity.profileID, stage);
        }
        identity.blockReason = stageBlockText(stage, profile ? &*profile : nullptr, consented, elsewhere);
    }
    return identity;
}

}  // namespace

std::shared_ptr<ModelReadinessCoordinator>
ModelReadinessCoordinator::make(std::shared_ptr<AssetPreparation> assetPreparation, SelectionProvider selectionProvider)
{
    return std::shared_ptr<ModelReadinessCoordinator>(
        new ModelReadinessCoordinator(std::move(assetPreparation), std::move(selectionProvider)));
}

ModelReadinessCoordinator::ModelReadinessCoordinator(std::shared_ptr<AssetPreparation> assetPreparation,
                                                     SelectionProvider selectionProvider)
    : assetPreparation_(std::move(assetPreparation)), selectionProvider_(std::move(selectionProvider))
{
    auto [stream, continuation] =
        runtime::AsyncStream<ModelReadinessState>::make(runtime::BufferingPolicy::unbounded());
    events_.emplace(std::move(stream));
    eventsContinuation_ = std::move(continuation);
}

ModelReadinessCoordinator::~ModelReadinessCoordinator()
{
    if (tracking_)
        assetPreparation_->observation().cancel(*tracking_);
    eventsContinuation_.finish();
}

runtime::AsyncStream<ModelReadinessState> ModelReadinessCoordinator::takeEvents()
{
    if (!events_)
        throw std::logic_error("ModelReadinessCoordinator: the events have one consumer");
    auto stream = std::move(*events_);
    events_.reset();
    return stream;
}

void ModelReadinessCoordinator::reevaluate()
{
    runtime::MainThread::assertCurrent();
    const auto generation = ++generation_;
    currentSelection_ = selectionProvider_();
    const auto selection = currentSelection_;
    if (generation_ == generation)
        publish(readinessState(selection, assetPreparation_->stageStates()), generation);
    trackAssetChanges(generation, selection);
}

void ModelReadinessCoordinator::trackAssetChanges(std::int64_t generation, OptionalSelection selection)
{
    // A newer evaluation ends the older chain.
    if (tracking_)
        assetPreparation_->observation().cancel(*tracking_);
    tracking_ = assetPreparation_->observation().trackNextChange(
        {AssetPreparation::Property::stageStates}, [weak = weak_from_this(), generation, selection] {
            boost::asio::post(runtime::MainThread::executor(), [weak, generation, selection] {
                auto self = weak.lock();
                if (!self || self->generation_ != generation)
                    return;
                self->tracking_.reset();
                self->publish(readinessState(selection, self->assetPreparation_->stageStates()), generation);
                self->trackAssetChanges(generation, selection);
            });
        });
}

void ModelReadinessCoordinator::publish(ModelReadinessState state, std::int64_t generation)
{
    if (generation_ != generation || state == state_)
        return;
    state_ = std::move(state);
    eventsContinuation_.yield(state_);
}

void ModelReadinessCoordinator::retryAssetPreparationIfNeeded()
{
    runtime::MainThread::assertCurrent();
    if (!hasRetryableAssetFailure(currentSelection_, assetPreparation_->stageStates()))
        return;
    assetPreparation_->prepare(assetPreparation_->preparedDirection());
    reevaluate();
}

ModelReadinessSelectionState ModelReadinessCoordinator::selectionState(const models::ModelProfileStore& store)
{
    ModelReadinessSelectionState selection;
    selection.loadStatus = store.loadStatus();
    if (const auto* document = store.document().document()) {
        selection.transcription = stageIdentity(store, *document, models::ModelStage::transcription);
        selection.translation = stageIdentity(store, *document, models::ModelStage::translation);
    }
    return selection;
}

}  // namespace velmora::engines::apple
