#include "state/model_selection/model_selection.hpp"

#include "core/language/language_keys.hpp"
#include "runtime/task.hpp"

#include <algorithm>
#include <set>

namespace velmora::state {

using models::ModelProfileID;
using models::ModelStage;

namespace {

const ModelProfileID& builtInProfileID(ModelStage stage)
{
    static const ModelProfileID speech{std::string(models::builtInSpeechAnalyzerID)};
    static const ModelProfileID translation{std::string(models::builtInTranslationSessionID)};
    return stage == ModelStage::transcription ? speech : translation;
}

}  // namespace

void releaseCredentialsLater(const std::shared_ptr<ProfileCommitCoordinating>& coordinator,
                             const runtime::Executor& main, std::vector<models::CredentialReference> references)
{
    if (references.empty() || !coordinator)
        return;
    runtime::Task<void>::spawn(main, [coordinator, references = std::move(references)]() -> runtime::Awaitable<void> {
        auto releasing = coordinator->releaseCredentials(references);
        co_await std::move(releasing);
    });
}

std::shared_ptr<ModelSelection> ModelSelection::make(Dependencies dependencies)
{
    return std::shared_ptr<ModelSelection>(new ModelSelection(std::move(dependencies)));
}

ModelSelection::ModelSelection(Dependencies dependencies) : dependencies_(std::move(dependencies)) { }

models::ModelProfileStore& ModelSelection::requireStore() const
{
    if (!checks().store())
        throw AppStateModelSelectionException(AppStateModelSelectionError::settingsUnavailable);
    return *checks().store();
}

void ModelSelection::resetStatusLine()
{
    const auto generation = checks().beginAvailabilityStatusOperation();
    checks().setStatusIfCurrent(generation, std::nullopt);
}

std::optional<ModelSelectionIntent> ModelSelection::makeModelSelectionIntent(const ModelProfileID& id)
{
    const auto* store = checks().store();
    if (!store)
        return std::nullopt;
    const auto profile = store->profile(id);
    if (!profile)
        return std::nullopt;
    const auto generation = model().incrementModelSelectionIntentGeneration();
    return ModelSelectionIntent{id, profile->revision, model().languageDirection(), generation};
}

bool ModelSelection::isModelSelectionIntentCurrent(const ModelSelectionIntent& intent, ModelStage stage) const
{
    const auto& intents = model().modelSelectionIntentByStage();
    const auto found = intents.find(stage);
    if (found == intents.end() || !(found->second == intent) ||
        !sameDirectionTags(model().languageDirection(), intent.direction) || !checks().store())
        return false;
    const auto profile = checks().store()->profile(intent.profileID);
    return profile && profile->revision == intent.profileRevision;
}

std::uint64_t ModelSelection::advanceStageSelectionGeneration(ModelStage stage)
{
    const auto generation = model().incrementStageSelectionGeneration();
    model().setStageSelectionGeneration(stage, generation);
    return generation;
}

std::optional<ModelProfileID> ModelSelection::selectionToRetire(ModelStage stage,
                                                                const std::optional<ModelProfileID>& replacement) const
{
    const auto* store = checks().store();
    const auto* document = store ? store->document().document() : nullptr;
    if (!document)
        return std::nullopt;
    const auto& previous = document->stageSelections.profileID(stage);
    if (replacement && *replacement == previous)
        return std::nullopt;
    const auto profile = store->profile(previous);
    if (!profile || profile->isBuiltIn)
        return std::nullopt;
    return previous;
}

void ModelSelection::retireSelection(const ModelProfileID& previous, ModelStage stage)
{
    checks().advanceAvailabilityWorkGeneration(previous, {stage});
    if (const auto& consent = checks().consentCoordinator())
        consent->retireValidations(previous, stage);
}

void ModelSelection::commitStageSelection(const ModelProfileID& id, ModelStage stage, bool clearsStatus)
{
    auto& store = requireStore();
    // The losing profile is noted now and retired only once the store took the new selection: a
    // refused pick changes nothing.
    const auto previous = selectionToRetire(stage, id);
    store.setSelection(id, stage);
    if (previous)
        retireSelection(*previous, stage);
    advanceStageSelectionGeneration(stage);
    model().setModelSelectionIntent(stage, makeModelSelectionIntent(id));
    model().incrementModelSelectionRevision();
    if (clearsStatus)
        resetStatusLine();
    if (dependencies_.resetStallRecovery)
        dependencies_.resetStallRecovery();
}

void ModelSelection::selectModelProfile(const ModelProfileID& id, ModelStage stage)
{
    const auto generation = checks().beginAvailabilityStatusOperation();
    const auto intent = makeModelSelectionIntent(id);
    if (!intent) {
        checks().setStatusIfCurrent(generation, notSelectableMessage(stage));
        return;
    }
    model().setModelSelectionIntent(stage, *intent);
    auto* store = checks().store();
    const bool coordinator = checks().coordinator() != nullptr;
    if (store && coordinator && store->needsDirectionRevalidation(id, stage)) {
        startRevalidateThenSelect(*intent, stage, checks().availabilityWorkRequirements(id, std::set{stage}),
                                  generation);
        return;
    }
    try {
        commitStageSelection(id, stage, true);
        return;
    } catch (...) {
    }
    const auto profile = store ? store->profile(id) : std::nullopt;
    if (profile && !profile->isBuiltIn && coordinator && store->hasCompletedAvailabilityCheck(id, stage)) {
        startRevalidateThenSelect(*intent, stage, checks().availabilityWorkRequirements(id, std::set{stage}),
                                  generation);
        return;
    }
    checks().setStatusIfCurrent(generation, notSelectableMessage(stage));
}

void ModelSelection::startRevalidateThenSelect(ModelSelectionIntent intent, ModelStage stage,
                                               std::vector<AvailabilityWorkRequirement> work,
                                               std::uint64_t statusGeneration)
{
    std::weak_ptr<ModelSelection> weak = weak_from_this();
    runtime::Task<void>::spawn(
        model().mainExecutor(), [weak, intent, stage, work, statusGeneration]() -> runtime::Awaitable<void> {
            auto self = weak.lock();
            if (!self || !self->isModelSelectionIntentCurrent(intent, stage))
                co_return;
            auto& checks = self->checks();
            for (const auto& requirement : work)
                if (self->model().availabilityWorkGeneration(requirement.target) != requirement.generation)
                    co_return;
            const auto profile = checks.store() ? checks.store()->profile(intent.profileID) : std::nullopt;
            if (!profile)
                co_return;
            AvailabilityCheckRequest request{profile->id,
                                             profile->revision,
                                             self->model().languageDirection(),
                                             AvailabilityCheckKind::revalidation(std::set{stage}),
                                             std::nullopt,
                                             work};
            const auto checksPointer = self->dependencies_.checks;
            self.reset();
            auto revalidating =
                checksPointer->revalidateModelAvailability(std::move(request), statusGeneration, std::nullopt);
            const auto outcome = co_await std::move(revalidating);
            self = weak.lock();
            if (!self || !outcome || outcome->kind != models::LocalAvailabilityCheckOutcome::Case::committed ||
                !self->isModelSelectionIntentCurrent(intent, stage))
                co_return;
            try {
                self->commitStageSelection(intent.profileID, stage, false);
                self->checks().setStatusInformationIfCurrent(statusGeneration,
                                                             std::string(selectedAfterRevalidationText));
            } catch (...) {
                self->checks().setStatusIfCurrent(statusGeneration, notSelectableMessage(stage));
            }
        });
}

void ModelSelection::checkThenSelect(const ModelProfileID& id, ModelStage stage)
{
    auto* store = checks().store();
    const auto* document = store ? store->document().document() : nullptr;
    if (!document || store->isSelectable(id, stage, *document)) {
        selectModelProfile(id, stage);
        return;
    }
    const auto plan = checks().makeAvailabilityCheckRequest(id, stage);
    const auto intent = plan ? makeModelSelectionIntent(id) : std::nullopt;
    if (!plan || !intent) {
        selectModelProfile(id, stage);
        return;
    }
    model().setModelSelectionIntent(stage, *intent);
    std::weak_ptr<ModelSelection> weak = weak_from_this();
    const auto checksPointer = dependencies_.checks;
    runtime::Task<void>::spawn(
        model().mainExecutor(),
        [weak, checksPointer, plan = *plan, intent = *intent, stage]() -> runtime::Awaitable<void> {
            auto checking = checksPointer->performAvailabilityRetry(plan);
            co_await std::move(checking);
            const auto self = weak.lock();
            if (!self)
                co_return;
            // A full check that passed stores a new revision: the intent holds by its generation.
            const auto& intents = self->model().modelSelectionIntentByStage();
            const auto found = intents.find(stage);
            auto* store = self->checks().store();
            const auto* document = store ? store->document().document() : nullptr;
            if (found == intents.end() || found->second.generation != intent.generation ||
                !sameDirectionTags(self->model().languageDirection(), intent.direction) || !document ||
                !store->isSelectable(intent.profileID, stage, *document))
                co_return;
            try {
                self->commitStageSelection(intent.profileID, stage, false);
                self->checks().setStatusInformationIfCurrent(plan.statusGeneration,
                                                             std::string(selectedAfterRevalidationText));
            } catch (...) {
                self->checks().setStatusIfCurrent(plan.statusGeneration, notSelectableMessage(stage));
            }
        });
}

std::optional<ModelProfileID> ModelSelection::profileServingDirection(ModelStage stage) const
{
    const auto* store = checks().store();
    const auto* document = store ? store->document().document() : nullptr;
    const auto& snapshot = model().languageCatalogSnapshot();
    const auto selected = document ? store->profile(document->stageSelections.profileID(stage)) : std::nullopt;
    if (!selected || !selected->isBuiltIn || !snapshot)
        return std::nullopt;
    const auto& direction = model().languageDirection();
    const auto sourceKey = core::languageIdentityKey(direction.source.rawValue);
    const auto targetKey = core::languageIdentityKey(direction.target.rawValue);
    const bool transcription = stage == ModelStage::transcription;
    // The on-device default serves what the catalog lists for it, installed or to download.
    const auto onDevice = [&](const std::vector<core::SupportedLanguageEntry>& entries, const std::string& key) {
        return std::ranges::any_of(entries, [&](const core::SupportedLanguageEntry& entry) {
            return !entry.viaCustomModelOnly && entry.assetState &&
                entry.assetState->kind != core::LanguageAssetState::Kind::unsupported &&
                core::languageIdentityKey(entry.tag.rawValue) == key;
        });
    };
    if (transcription) {
        if (onDevice(snapshot->sourceEntries, sourceKey))
            return std::nullopt;
    } else if (const auto targets = snapshot->targetsBySourceKey.find(sourceKey);
               targets != snapshot->targetsBySourceKey.end() && onDevice(targets->second, targetKey)) {
        return std::nullopt;
    }
    const auto serves = [&](const core::LanguageDirection& candidate) {
        return core::languageIdentityKey(candidate.source.rawValue) == sourceKey &&
            (transcription || core::languageIdentityKey(candidate.target.rawValue) == targetKey);
    };
    // The best evidence wins: a check that passed, then the service's own word, then a declaration
    // of the languages, then one of any language; the check decides.
    std::optional<ModelProfileID> learnt;
    std::optional<ModelProfileID> declared;
    std::optional<ModelProfileID> anyLanguage;
    for (const auto& profile : store->allProfiles()) {
        if (profile.isBuiltIn || profile.stageConfiguration(stage) == nullptr)
            continue;
        if (std::ranges::any_of(store->checkedDirections(profile.id, stage), serves))
            return profile.id;
        const auto* refusal = model().directionRefusal(profile.id, profile.revision, stage);
        if (!learnt && refusal && std::ranges::any_of(refusal->offered, serves))
            learnt = profile.id;
        const auto capability = models::effectiveLanguageCapability(profile, stage);
        const bool universal =
            capability && std::holds_alternative<models::ModelLanguageCapability::Universal>(capability->value);
        if (!declared && capability && !universal && capability->supports(direction.source, direction.target, stage))
            declared = profile.id;
        if (!anyLanguage && universal && (!refusal || !models::directionsMatch(refusal->checked, direction)))
            anyLanguage = profile.id;
    }
    if (learnt)
        return learnt;
    return declared ? declared : anyLanguage;
}

void ModelSelection::adoptProfileForDirection(ModelStage stage)
{
    if (const auto id = profileServingDirection(stage))
        checkThenSelect(*id, stage);
}

void ModelSelection::restoreAppleDefault(ModelStage stage)
{
    auto& store = requireStore();
    const auto previous = selectionToRetire(stage, std::nullopt);
    store.setSelection(builtInProfileID(stage), stage);
    if (previous)
        retireSelection(*previous, stage);
    advanceStageSelectionGeneration(stage);
    model().setModelSelectionIntent(stage, std::nullopt);
    resetStatusLine();
    model().incrementModelSelectionRevision();
    if (dependencies_.resetStallRecovery)
        dependencies_.resetStallRecovery();
}

void ModelSelection::resetModelSettings()
{
    auto& store = requireStore();
    std::vector<ModelProfileID> profiles;
    std::vector<models::CredentialReference> references;
    if (const auto* document = store.document().document()) {
        for (const auto& profile : document->profiles) {
            profiles.push_back(profile.id);
            for (const auto& [stage, reference] : profile.credentialReferences)
                references.push_back(reference);
        }
    }
    advanceStageSelectionGeneration(ModelStage::transcription);
    advanceStageSelectionGeneration(ModelStage::translation);
    resetStatusLine();
    if (dependencies_.resetStallRecovery)
        dependencies_.resetStallRecovery();
    if (const auto& consent = checks().consentCoordinator())
        for (const auto& id : profiles)
            for (const auto stage : models::allModelStages)
                consent->retireValidations(id, stage);
    store.resetToDefaultDocument();
    model().setModelProfileLoadStatus(store.loadStatus());
    model().incrementModelSelectionRevision();
    releaseCredentialsLater(checks().coordinator(), model().mainExecutor(), std::move(references));
}

}  // namespace velmora::state
