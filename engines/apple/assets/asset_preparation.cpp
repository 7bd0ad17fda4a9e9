#include "engines/apple/assets/asset_preparation.hpp"

#include "platform/log/log.hpp"
#include "runtime/main_thread.hpp"

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace velmora::engines::apple {

namespace {

// Progress clamped to 0..1; a value that is not a number counts as no progress.
double clampedProgress(double progress)
{
    if (std::isnan(progress) || progress <= 0.0)
        return 0.0;
    return progress > 1.0 ? 1.0 : progress;
}

std::string_view stageName(bool transcription) { return transcription ? "transcription" : "translation"; }

}  // namespace

std::shared_ptr<AssetPreparation>
AssetPreparation::make(core::LanguageDirection direction, EngineMaker makeEngines,
                       std::shared_ptr<consent::OrphanCredentialCleaning> credentialStore,
                       consent::ReferencedCredentialsReader referencedCredentialIDs)
{
    return std::shared_ptr<AssetPreparation>(new AssetPreparation(
        std::move(direction), std::move(makeEngines), std::move(credentialStore), std::move(referencedCredentialIDs)));
}

AssetPreparation::AssetPreparation(core::LanguageDirection direction, EngineMaker makeEngines,
                                   std::shared_ptr<consent::OrphanCredentialCleaning> credentialStore,
                                   consent::ReferencedCredentialsReader referencedCredentialIDs)
    : makeEngines_(std::move(makeEngines)), preparedDirection_(std::move(direction)),
      credentialStore_(std::move(credentialStore)), referencedCredentialIDs_(std::move(referencedCredentialIDs))
{
}

void AssetPreparation::prepare(const core::LanguageDirection& direction)
{
    runtime::MainThread::assertCurrent();
    if (prepareTask_)
        prepareTask_->cancel();
    assign(round_, round_ + 1, Property::round);
    const auto round = round_;
    assign(preparedDirection_, direction, Property::preparedDirection);
    setState(ModelAssetState::notReady(0.0));
    setStageStates(AppleAssetStates{});
    auto engines = makeEngines_(direction);
    prepareTask_ = runtime::Task<void>::spawn(
        runtime::MainThread::executor(),
        [weak = weak_from_this(), engines = std::move(engines), round] { return runRound(weak, engines, round); });
    observation_.didChange(Property::prepareTask);
    startCredentialCleanupIfNeeded();
}

runtime::Awaitable<void> AssetPreparation::runRound(std::weak_ptr<AssetPreparation> weak, AppleAssetEngines engines,
                                                    std::int64_t round)
{
    if (weak.expired())
        co_return;
    const auto main = runtime::MainThread::executor();
    auto transcription = runtime::Task<void>::spawn(main, [weak, engine = engines.transcription, round] {
        return runStage(weak, Stage::transcription, engine, round);
    });
    auto translation = runtime::Task<void>::spawn(main, [weak, engine = engines.translation, round] {
        return runStage(weak, Stage::translation, engine, round);
    });
    try {
        co_await transcription.value();
        co_await translation.value();
    } catch (...) {
        // This round was cancelled by a newer one: its stages stop reading, which ends their
        // streams and so the engines' own work.
        transcription.cancel();
        translation.cancel();
        throw;
    }
    if (auto self = weak.lock())
        self->refreshOverallState(round);
}

template <class Engine>
runtime::Awaitable<void> AssetPreparation::runStage(std::weak_ptr<AssetPreparation> weak, Stage stage,
                                                    std::shared_ptr<Engine> engine, std::int64_t round)
{
    auto progress = engine->prepareAssets();
    std::exception_ptr failure;
    try {
        while (auto value = co_await progress.next()) {
            auto self = weak.lock();
            if (!self)
                co_return;
            self->applyProgress(stage, *value, round);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    auto self = weak.lock();
    if (!self)
        co_return;
    if (!failure) {
        self->applyProgress(stage, 1.0, round);
        self->markReady(stage, round);
        co_return;
    }
    if (runtime::isCancellation(failure))
        co_return;
    self->markFailed(stage, assetFailureReason(failure), assetFailureLogCode(failure), round);
}

ModelAssetState& AssetPreparation::stageState(Stage stage)
{
    return stage == Stage::transcription ? stageStates_.transcription : stageStates_.translation;
}

void AssetPreparation::applyProgress(Stage stage, double progress, std::int64_t round)
{
    if (round_ != round || !stageState(stage).isNotReady())
        return;
    stageState(stage) = ModelAssetState::notReady(clampedProgress(progress));
    observation_.didChange(Property::stageStates);
    refreshOverallState(round);
}

void AssetPreparation::markReady(Stage stage, std::int64_t round)
{
    if (round_ != round)
        return;
    stageState(stage) = ModelAssetState::ready();
    observation_.didChange(Property::stageStates);
    refreshOverallState(round);
}

void AssetPreparation::markFailed(Stage stage, AssetFailureReason reason, const std::string& errorCode,
                                  std::int64_t round)
{
    if (round_ != round)
        return;
    log::warning(log::Category::assets, "asset preparation failed; stage={} reason={} error={}",
                 stageName(stage == Stage::transcription), static_cast<int>(reason.kind), errorCode);
    stageState(stage) = ModelAssetState::failed(std::move(reason));
    observation_.didChange(Property::stageStates);
    refreshOverallState(round);
}

void AssetPreparation::refreshOverallState(std::int64_t round)
{
    if (round_ != round)
        return;
    const auto& transcription = stageStates_.transcription;
    const auto& translation = stageStates_.translation;
    if (transcription.isFailed()) {
        setState(ModelAssetState::failed(transcription.reason));
    } else if (translation.isFailed()) {
        setState(ModelAssetState::failed(translation.reason));
    } else if (transcription.isReady() && translation.isReady()) {
        setState(ModelAssetState::ready());
    } else {
        const ModelAssetState both[] = {transcription, translation};
        setState(ModelAssetState::notReady(averageProgress(both)));
    }
}

void AssetPreparation::startCredentialCleanupIfNeeded()
{
    if (didStartCredentialCleanup_)
        return;
    assign(didStartCredentialCleanup_, true, Property::didStartCredentialCleanup);
    if (!credentialStore_) {
        assign(credentialCleanupDidComplete_, true, Property::credentialCleanupDidComplete);
        return;
    }
    // An untrusted document deletes nothing. What to keep is read again by the store itself at
    // the moment it deletes, so a profile saved while the clean-up waits keeps its credential.
    if (!referencedCredentialIDs_ || !referencedCredentialIDs_()) {
        assign(credentialCleanupDidComplete_, true, Property::credentialCleanupDidComplete);
        return;
    }
    cleanupTask_ =
        runtime::Task<void>::spawn(runtime::MainThread::executor(),
                                   [weak = weak_from_this(), store = credentialStore_,
                                    keeping = referencedCredentialIDs_] { return runCleanup(weak, store, keeping); });
    observation_.didChange(Property::cleanupTask);
}

runtime::Awaitable<void> AssetPreparation::runCleanup(std::weak_ptr<AssetPreparation> weak,
                                                      std::shared_ptr<consent::OrphanCredentialCleaning> store,
                                                      consent::ReferencedCredentialsReader referenced)
{
    // Should the document stop being trusted before the store deletes, the reader refuses and the
    // store deletes nothing: that ends the clean-up like an untrusted document at its start.
    auto untrusted = std::make_shared<std::atomic<bool>>(false);
    consent::CredentialKeepSetReader keeping = [referenced = std::move(referenced),
                                                untrusted]() -> consent::CredentialIDSet {
        auto identifiers = referenced();
        if (!identifiers) {
            untrusted->store(true);
            throw std::runtime_error("the saved profile document is not trusted");
        }
        return std::move(*identifiers);
    };
    std::optional<consent::CredentialStoreError> failure;
    try {
        auto deleting = store->deleteOrphanedCredentials(std::move(keeping));
        co_await std::move(deleting);
    } catch (const consent::CredentialStoreError& error) {
        failure = error;
    } catch (...) {
        failure = consent::CredentialStoreError(consent::CredentialStoreErrorCode::deletionFailed);
    }
    if (untrusted->load())
        failure.reset();
    if (auto self = weak.lock())
        self->setCleanupFinished(failure);
}

void AssetPreparation::setCleanupFinished(std::optional<consent::CredentialStoreError> failure)
{
    if (failure) {
        log::warning(log::Category::assets, "credential cleanup failed; code={}", consent::toString(failure->code()));
        assign(credentialCleanupFailure_, std::move(failure), Property::credentialCleanupFailure);
    }
    assign(credentialCleanupDidComplete_, true, Property::credentialCleanupDidComplete);
}

void AssetPreparation::setState(ModelAssetState state) { assign(state_, std::move(state), Property::state); }

void AssetPreparation::setStageStates(AppleAssetStates states)
{
    assign(stageStates_, std::move(states), Property::stageStates);
}

template <class T>
void AssetPreparation::assign(T& field, T value, Property property)
{
    if (field == value)
        return;
    field = std::move(value);
    observation_.didChange(property);
}

}  // namespace velmora::engines::apple
