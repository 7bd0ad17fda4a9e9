#include "state/capture/capture_adapters.hpp"

namespace velmora::state {

SourceControlChainAdapter::SourceControlChainAdapter(std::shared_ptr<capture::SourceControlChain> chain)
    : chain_(std::move(chain))
{
}

runtime::Task<void> SourceControlChainAdapter::requestInitialStart(capture::AudioSourceSelection selection)
{
    return chain_->requestInitialStart(std::move(selection));
}

runtime::Task<void> SourceControlChainAdapter::requestStop() { return chain_->requestStop(); }

std::optional<capture::AudioSourceSelection> SourceControlChainAdapter::activeSelection() const
{
    if (const auto& active = chain_->activeAssignment())
        return active->selection;
    return std::nullopt;
}

capture::SourceSwitchState SourceControlChainAdapter::switchState() const { return chain_->switchState(); }

ProfileStoreStageSelection::ProfileStoreStageSelection(const models::ModelProfileStore& store) : store_(store) { }

std::optional<models::SessionStartStageIdentity>
ProfileStoreStageSelection::selectedIdentity(models::ModelStage stage) const
{
    const auto* document = store_.document().document();
    if (document == nullptr)
        return std::nullopt;
    const auto profile = store_.profile(document->stageSelections.profileID(stage));
    if (!profile)
        return std::nullopt;
    const auto* configuration = profile->stageConfiguration(stage);
    if (configuration == nullptr)
        return std::nullopt;
    models::SessionStartStageIdentity identity;
    identity.profileID = profile->id;
    identity.profileRevision = profile->revision;
    identity.providerID = profile->providerID;
    identity.modelID = configuration->modelID;
    identity.executionLocation = profile->executionLocation;
    identity.capabilityFingerprint = configuration->capabilityFingerprint;
    return identity;
}

ProviderDescriptorLookup providerDescriptorLookup(std::shared_ptr<const providers::ProviderDescriptorCatalog> catalog)
{
    return [catalog = std::move(catalog)](const providers::ProviderID& id) { return catalog->descriptor(id); };
}

std::function<std::optional<std::string>(const providers::ProviderID&)>
providerDisplayNames(std::shared_ptr<const providers::ProviderDescriptorCatalog> catalog)
{
    return [catalog = std::move(catalog)](const providers::ProviderID& id) -> std::optional<std::string> {
        if (const auto* descriptor = catalog->descriptor(id))
            return descriptor->displayName;
        return std::nullopt;
    };
}

namespace {

pipeline::SourceActivation forPipeline(capture::SourceActivation activation)
{
    return {std::move(activation.recipe), std::move(activation.lease), std::move(activation.commitLogicalAssignment)};
}

}  // namespace

runtime::Awaitable<void> PipelineSourceControl::startSession(core::AudioSource source,
                                                             capture::SourceActivation activation)
{
    auto starting = pipeline_.startSession(source, forPipeline(std::move(activation)));
    co_await std::move(starting);
}

runtime::Awaitable<void> PipelineSourceControl::switchSource(capture::SourceActivation activation)
{
    auto switching = pipeline_.switchSource(forPipeline(std::move(activation)));
    co_await std::move(switching);
}

std::optional<capture::Uuid> CaptionStoreIntervals::activeSessionID() const
{
    if (const auto session = store_.activeSession())
        return session->id;
    return std::nullopt;
}

void CaptionStoreIntervals::beginSourceInterval(capture::Uuid sessionID, capture::Uuid assignmentID,
                                                core::SafeSourceKind sourceKind, std::int64_t sourceEpoch, Date at)
{
    store_.beginSourceInterval(sessionID, assignmentID, sourceKind, sourceEpoch, at);
}

void CaptionStoreIntervals::closeSourceInterval(capture::Uuid sessionID, Date at)
{
    store_.closeSourceInterval(sessionID, at);
}

}  // namespace velmora::state
