#include "state/model_selection/model_selection.hpp"

#include "core/language/language_keys.hpp"
#include "runtime/task.hpp"
#include "state/summaries/model_summaries.hpp"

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

void ModelSelection::selectModelProfile(const ModelProfileID& id, ModelStage stage, SelectionDone done)
{
    const auto finish = [&done](bool selected) {
        if (done)
            done(selected);
    };
    const auto generation = checks().beginAvailabilityStatusOperation();
    const auto intent = makeModelSelectionIntent(id);
    if (!intent) {
        checks().setStatusIfCurrent(generation, notSelectableMessage(stage));
        finish(false);
        return;
    }
    model().setModelSelectionIntent(stage, *intent);
    auto* store = checks().store();
    const bool coordinator = checks().coordinator() != nullptr;
    if (store && coordinator && store->needsDirectionRevalidation(id, stage)) {
        startRevalidateThenSelect(*intent, stage, checks().availabilityWorkRequirements(id, std::set{stage}),
                                  generation, std::move(done));
        return;
    }
    try {
        commitStageSelection(id, stage, true);
        finish(true);
        return;
    } catch (...) {
    }
    const auto profile = store ? store->profile(id) : std::nullopt;
    if (profile && !profile->isBuiltIn && coordinator && store->hasCompletedAvailabilityCheck(id, stage)) {
        startRevalidateThenSelect(*intent, stage, checks().availabilityWorkRequirements(id, std::set{stage}),
                                  generation, std::move(done));
        return;
    }
    checks().setStatusIfCurrent(generation, notSelectableMessage(stage));
    finish(false);
}

void ModelSelection::startRevalidateThenSelect(ModelSelectionIntent intent, ModelStage stage,
                                               std::vector<AvailabilityWorkRequirement> work,
                                               std::uint64_t statusGeneration, SelectionDone done)
{
    std::weak_ptr<ModelSelection> weak = weak_from_this();
    runtime::Task<void>::spawn(
        model().mainExecutor(),
        [weak, intent, stage, work, statusGeneration, done = std::move(done)]() -> runtime::Awaitable<void> {
            const auto finish = [&done](bool selected) {
                if (done)
                    done(selected);
            };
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
            if (!self || !self->isModelSelectionIntentCurrent(intent, stage))
                co_return;
            if (!outcome || outcome->kind != models::LocalAvailabilityCheckOutcome::Case::committed) {
                finish(false);
                co_return;
            }
            try {
                self->commitStageSelection(intent.profileID, stage, false);
                self->checks().setStatusInformationIfCurrent(statusGeneration,
                                                             std::string(selectedAfterRevalidationText));
                finish(true);
            } catch (...) {
                self->checks().setStatusIfCurrent(statusGeneration, notSelectableMessage(stage));
                finish(false);
            }
        });
}

void ModelSelection::checkThenSelect(const ModelProfileID& id, ModelStage stage, SelectionDone done)
{
    auto* store = checks().store();
    const auto* document = store ? store->document().document() : nullptr;
    if (!document || store->isSelectable(id, stage, *document)) {
        selectModelProfile(id, stage, std::move(done));
        return;
    }
    const auto plan = checks().makeAvailabilityCheckRequest(id, stage);
    const auto intent = plan ? makeModelSelectionIntent(id) : std::nullopt;
    if (!plan || !intent) {
        selectModelProfile(id, stage, std::move(done));
        return;
    }
    model().setModelSelectionIntent(stage, *intent);
    std::weak_ptr<ModelSelection> weak = weak_from_this();
    const auto checksPointer = dependencies_.checks;
    runtime::Task<void>::spawn(
        model().mainExecutor(),
        [weak, checksPointer, plan = *plan, intent = *intent, stage,
         done = std::move(done)]() -> runtime::Awaitable<void> {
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
                !sameDirectionTags(self->model().languageDirection(), intent.direction) || !document)
                co_return;
            const auto finish = [&done](bool selected) {
                if (done)
                    done(selected);
            };
            if (!store->isSelectable(intent.profileID, stage, *document)) {
                finish(false);
                co_return;
            }
            try {
                self->commitStageSelection(intent.profileID, stage, false);
                self->checks().setStatusInformationIfCurrent(plan.statusGeneration,
                                                             std::string(selectedAfterRevalidationText));
                finish(true);
            } catch (...) {
                self->checks().setStatusIfCurrent(plan.statusGeneration, notSelectableMessage(stage));
                finish(false);
            }
        });
}

namespace {

bool servesDirection(const core::LanguageDirection& candidate, const core::LanguageDirection& direction,
                     ModelStage stage)
{
    return core::languageIdentityKey(candidate.source.rawValue) ==
        core::languageIdentityKey(direction.source.rawValue) &&
        (stage == ModelStage::transcription ||
         core::languageIdentityKey(candidate.target.rawValue) == core::languageIdentityKey(direction.target.rawValue));
}

}  // namespace

std::string selectedForDirectionText(const std::string& name, const core::LanguageDirection& direction,
                                     ModelStage stage)
{
    return "已選用「" + name + "」做為" + directionName(direction) + "的" +
        (stage == ModelStage::transcription ? "語音識別模型" : "翻譯模型");
}

bool ModelSelection::onDeviceServesDirection(ModelStage stage) const
{
    const auto& snapshot = model().languageCatalogSnapshot();
    return snapshot && onDeviceServes(*snapshot, stage, model().languageDirection());
}

bool ModelSelection::profileServesDirection(const models::ModelProfile& profile, ModelStage stage) const
{
    if (profile.isBuiltIn)
        return onDeviceServesDirection(stage);
    const auto& direction = model().languageDirection();
    const auto checked = checks().store()->checkedDirections(profile.id, stage);
    if (std::ranges::any_of(checked, [&](const auto& d) { return servesDirection(d, direction, stage); }))
        return true;
    // A model that passed only elsewhere is not known to serve this direction; one never checked
    // is, unless its service refused it or it declares other languages.
    if (!checked.empty())
        return false;
    const auto* refusal = model().directionRefusal(profile.id, profile.revision, stage);
    if (refusal && models::directionsMatch(refusal->checked, direction))
        return false;
    const auto capability = models::effectiveLanguageCapability(profile, stage);
    return !capability || capability->supports(direction.source, direction.target, stage);
}

bool ModelSelection::selectionServesDirection(ModelStage stage) const
{
    const auto* store = checks().store();
    const auto* document = store ? store->document().document() : nullptr;
    if (!document || !model().languageCatalogSnapshot())
        return true;
    const auto selected = store->profile(document->stageSelections.profileID(stage));
    return !selected || profileServesDirection(*selected, stage);
}

std::vector<ModelProfileID> ModelSelection::profilesServingDirection(ModelStage stage) const
{
    std::vector<ModelProfileID> ranked;
    if (selectionServesDirection(stage))
        return ranked;
    const auto* store = checks().store();
    const auto& selectedID = store->document().document()->stageSelections.profileID(stage);
    const auto& direction = model().languageDirection();
    const auto serves = [&](const core::LanguageDirection& candidate) {
        return servesDirection(candidate, direction, stage);
    };
    // The best evidence first: a check that passed, then the service's own word, then a
    // declaration of the languages, then one of any language; within each a local service before
    // a cloud one. The check decides.
    std::vector<ModelProfileID> tiers[2][4];
    for (const auto& profile : store->allProfiles()) {
        if (profile.isBuiltIn || profile.id == selectedID || profile.stageConfiguration(stage) == nullptr)
            continue;
        const int place = profile.executionLocation == models::ExecutionLocation::cloudService ? 1 : 0;
        const auto* refusal = model().directionRefusal(profile.id, profile.revision, stage);
        const auto capability = models::effectiveLanguageCapability(profile, stage);
        const bool universal =
            capability && std::holds_alternative<models::ModelLanguageCapability::Universal>(capability->value);
        if (std::ranges::any_of(store->checkedDirections(profile.id, stage), serves))
            tiers[place][0].push_back(profile.id);
        else if (refusal && std::ranges::any_of(refusal->offered, serves))
            tiers[place][1].push_back(profile.id);
        else if (capability && !universal && capability->supports(direction.source, direction.target, stage))
            tiers[place][2].push_back(profile.id);
        else if (universal && (!refusal || !models::directionsMatch(refusal->checked, direction)))
            tiers[place][3].push_back(profile.id);
    }
    for (int tier = 0; tier < 4; ++tier)
        for (int place = 0; place < 2; ++place)
            ranked.insert(ranked.end(), tiers[place][tier].begin(), tiers[place][tier].end());
    return ranked;
}

void ModelSelection::adoptProfileForDirection(ModelStage stage)
{
    if (selectionServesDirection(stage))
        return;
    const auto* store = checks().store();
    const auto direction = model().languageDirection();
    auto ranked = profilesServingDirection(stage);
    // The others that passed for this direction are named beside the choice.
    const auto others = [store, stage, direction](const std::vector<ModelProfileID>& ids, std::size_t from) {
        std::string names;
        for (std::size_t i = from; i < ids.size(); ++i) {
            const auto profile = store->profile(ids[i]);
            if (!profile || std::ranges::none_of(store->checkedDirections(ids[i], stage), [&](const auto& d) {
                    return servesDirection(d, direction, stage);
                }))
                continue;
            names += (names.empty() ? "「" : "、「") + profile->displayName + "」";
        }
        return names.empty() ? std::string("。") : "；" + names + "也提供此方向，可在模型設定改選。";
    };
    if (onDeviceServesDirection(stage)) {
        restoreAppleDefault(stage);
        checks().setStatusInformationIfCurrent(checks().beginAvailabilityStatusOperation(),
                                               selectedForDirectionText("本機預設", direction, stage) +
                                                   others(ranked, 0));
        return;
    }
    if (ranked.empty())
        return;
    const auto chosen = ranked.front();
    const auto profile = store->profile(chosen);
    const auto text = selectedForDirectionText(profile ? profile->displayName : chosen.rawValue, direction, stage) +
        others(ranked, 1);
    std::weak_ptr<ModelSelection> weak = weak_from_this();
    checkThenSelect(chosen, stage, [weak, text](bool selected) {
        const auto self = weak.lock();
        if (self && selected)
            self->checks().setStatusInformationIfCurrent(self->checks().beginAvailabilityStatusOperation(), text);
    });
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
