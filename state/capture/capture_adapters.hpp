// The capture controller's neighbours as the application wires them: the real source control
// chain, the stage selections of the profile store and the provider registry's descriptors; and
// the caption pipeline and store as source control drives them.
#pragma once

#include "capture/source_chain/source_control_chain.hpp"
#include "capture/source_chain/source_control_seams.hpp"
#include "pipeline/caption/caption_pipeline.hpp"
#include "models/store/model_profile_store.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"
#include "state/capture/capture_seams.hpp"
#include "state/records/usage_identity.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::state {

class SourceControlChainAdapter final : public CaptureSourceChain {
public:
    explicit SourceControlChainAdapter(std::shared_ptr<capture::SourceControlChain> chain);

    runtime::Task<void> requestInitialStart(capture::AudioSourceSelection selection) override;
    runtime::Task<void> requestStop() override;
    std::optional<capture::AudioSourceSelection> activeSelection() const override;
    capture::SourceSwitchState switchState() const override;

    const std::shared_ptr<capture::SourceControlChain>& chain() const { return chain_; }

private:
    std::shared_ptr<capture::SourceControlChain> chain_;
};

// What the ready document selects for a stage, named as a session start would name it: nothing
// without a ready document, or when the selected profile or its configuration of the stage is
// missing (the built-in profiles included, as the store's lookup includes them).
class ProfileStoreStageSelection final : public StageSelectionLookup {
public:
    // The store must outlive this.
    explicit ProfileStoreStageSelection(const models::ModelProfileStore& store);
    std::optional<models::SessionStartStageIdentity> selectedIdentity(models::ModelStage stage) const override;

private:
    const models::ModelProfileStore& store_;
};

// The registry's descriptors and display names; the catalog is kept alive by the functions.
ProviderDescriptorLookup providerDescriptorLookup(std::shared_ptr<const providers::ProviderDescriptorCatalog> catalog);
std::function<std::optional<std::string>(const providers::ProviderID&)>
providerDisplayNames(std::shared_ptr<const providers::ProviderDescriptorCatalog> catalog);

// The caption pipeline as the source capture coordinator drives it.
class PipelineSourceControl final : public capture::SourceControlPipeline {
public:
    explicit PipelineSourceControl(pipeline::CaptionPipeline& pipeline) : pipeline_(pipeline) { }
    runtime::Awaitable<void> startSession(core::AudioSource source, capture::SourceActivation activation) override;
    runtime::Awaitable<void> switchSource(capture::SourceActivation activation) override;

private:
    pipeline::CaptionPipeline& pipeline_;
};

// The caption store's source intervals, on `main`.
class CaptionStoreIntervals final : public capture::SourceIntervalStore {
public:
    explicit CaptionStoreIntervals(pipeline::CaptionStore& store) : store_(store) { }
    std::optional<capture::Uuid> activeSessionID() const override;
    void beginSourceInterval(capture::Uuid sessionID, capture::Uuid assignmentID, core::SafeSourceKind sourceKind,
                             std::int64_t sourceEpoch, Date at) override;
    void closeSourceInterval(capture::Uuid sessionID, Date at) override;

private:
    pipeline::CaptionStore& store_;
};

}  // namespace velmora::state
