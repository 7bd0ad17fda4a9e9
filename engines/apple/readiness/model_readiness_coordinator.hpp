// Answers whether a caption session may start now with the models selected for it, and if not,
// why: from the profile store's stage selection and the on-device asset states. Re-evaluates by
// itself when the asset states change, re-reads the selection when asked, and publishes every
// change of its state on a stream. Main thread only.
#pragma once

#include "engines/apple/assets/asset_preparation.hpp"
#include "engines/apple/readiness/readiness_rules.hpp"
#include "models/store/model_profile_store.hpp"
#include "runtime/async_stream.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmora::engines::apple {

// How the application state holds the coordinator.
class ModelReadinessCoordinating {
public:
    virtual ~ModelReadinessCoordinating() = default;
    virtual const ModelReadinessState& state() const = 0;
    // Every change of state(), in order, for its one consumer. Handed out once.
    virtual runtime::AsyncStream<ModelReadinessState> takeEvents() = 0;
    virtual void reevaluate() = 0;
    virtual void retryAssetPreparationIfNeeded() = 0;
};

class ModelReadinessCoordinator final : public ModelReadinessCoordinating,
                                        public std::enable_shared_from_this<ModelReadinessCoordinator> {
public:
    // The selection for the next session; nothing once the profile store is gone.
    using SelectionProvider = std::function<OptionalSelection()>;

    // Evaluates nothing until the first reevaluate().
    static std::shared_ptr<ModelReadinessCoordinator> make(std::shared_ptr<AssetPreparation> assetPreparation,
                                                           SelectionProvider selectionProvider);
    // Finishes the event stream.
    ~ModelReadinessCoordinator() override;

    const ModelReadinessState& state() const override { return state_; }
    runtime::AsyncStream<ModelReadinessState> takeEvents() override;

    // Reads the selection anew and publishes the state it gives with the current asset states;
    // later asset changes re-evaluate against this same selection until the next call.
    void reevaluate() override;
    // Starts a new preparation round for the prepared direction when an on-device asset failure
    // that a retry may mend blocks the start, and re-evaluates; otherwise does nothing.
    void retryAssetPreparationIfNeeded() override;

    const OptionalSelection& currentSelection() const { return currentSelection_; }
    std::int64_t generation() const { return generation_; }

    // The selection the store describes: its load status, and the stage identities while its
    // document is ready.
    static ModelReadinessSelectionState selectionState(const models::ModelProfileStore& store);

private:
    ModelReadinessCoordinator(std::shared_ptr<AssetPreparation> assetPreparation, SelectionProvider selectionProvider);

    void trackAssetChanges(std::int64_t generation, OptionalSelection selection);
    void publish(ModelReadinessState state, std::int64_t generation);

    ModelReadinessState state_ = ModelReadinessState::preparing(0.0);
    runtime::AsyncStream<ModelReadinessState>::Continuation eventsContinuation_;
    std::optional<runtime::AsyncStream<ModelReadinessState>> events_;
    const std::shared_ptr<AssetPreparation> assetPreparation_;
    const SelectionProvider selectionProvider_;
    std::int64_t generation_ = 0;
    OptionalSelection currentSelection_;
    std::optional<runtime::ObservationRegistrar<AssetPreparation::Property>::Token> tracking_;
};

}  // namespace velmora::engines::apple
