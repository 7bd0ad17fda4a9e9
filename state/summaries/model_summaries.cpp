#include "state/summaries/model_summaries.hpp"

#include "runtime/main_thread.hpp"
#include "core/language/language_keys.hpp"
#include "state/records/availability_records.hpp"
#include "state/records/failure_texts.hpp"
#include "state/records/usage_identity.hpp"

#include <algorithm>
#include <ranges>
#include <span>

namespace velmora::state {

using models::AvailabilityStatus;
using models::ExecutionLocation;
using models::ModelStage;
using providers::ProcessingBoundary;

namespace {

std::string_view availabilityStatusWord(const models::AvailabilityRecord* record)
{
    if (record == nullptr)
        return "尚未檢查";
    switch (record->status) {
    case AvailabilityStatus::available: return "可用";
    case AvailabilityStatus::unavailable: return "不可用";
    case AvailabilityStatus::timedOut: return "檢查逾時";
    case AvailabilityStatus::stale: return "需重新檢查";
    case AvailabilityStatus::unchecked:
    case AvailabilityStatus::checking: break;
    }
    return "尚未檢查";
}

}  // namespace

std::vector<core::LanguageDirection> directionsCheckedElsewhere(const models::ModelProfileStore& store,
                                                                const models::ModelProfile& profile, ModelStage stage,
                                                                const core::LanguageDirection& current, Date now)
{
    if (profile.isBuiltIn)
        return {};
    auto directions = store.checkedDirections(profile.id, stage);
    if (std::ranges::any_of(directions, [&](const auto& d) { return models::directionsMatch(d, current); }))
        return {};
    if (profile.executionLocation == ExecutionLocation::cloudService) {
        const auto credential = profile.credentialReferences.find(stage);
        if (credential == profile.credentialReferences.end() || !credential->second.hasCredential ||
            !store.hasValidCloudConsent(profile.id, stage, now))
            return {};
    }
    return directions;
}

std::string checkedElsewhereText(const std::vector<core::LanguageDirection>& directions)
{
    if (directions.empty())
        return {};
    std::string text = "已通過" + directionName(directions.front());
    if (directions.size() > 1)
        text += "等 " + std::to_string(directions.size()) + " 個方向";
    return text + "的檢查";
}

namespace {

// A selection row's boundary text when no checked route decides it.
std::string_view undeterminedSelectionBoundary(ExecutionLocation location)
{
    switch (location) {
    case ExecutionLocation::appleOnDevice: return "本機裝置內";
    case ExecutionLocation::localService: return "啟動前確認（同一裝置或區域網路）";
    case ExecutionLocation::cloudService: return "公開雲端（啟動前重新確認）";
    }
    return "公開雲端（啟動前重新確認）";
}

std::string languageSummary(ModelStage stage, const core::LanguageTag& source, const core::LanguageTag* target)
{
    if (stage == ModelStage::transcription)
        return source.rawValue;
    return source.rawValue + " → " + (target ? target->rawValue : std::string());
}

// A stage that takes whatever direction the session runs (the built-in engines, a model that
// accepts any language) is shown with the current direction, as its model line is; one that lists
// its languages with those it was configured for.
std::string languageSummary(const models::ModelProfile& profile, const models::StageConfiguration& configuration,
                            const core::LanguageDirection& direction)
{
    const auto stage = configuration.stage;
    if (stageLanguages(profile, stage) != StageLanguages::listed)
        return directionLanguages(stage, direction, " → ");
    return languageSummary(stage, configuration.sourceLanguage,
                           configuration.targetLanguage ? &*configuration.targetLanguage : nullptr);
}

}  // namespace

std::string ModelSelectionSummary::id() const
{
    return std::string(models::toString(stage)) + "-" + profileID.rawValue;
}

std::string ModelSelectionSummary::accessibilityText() const
{
    const std::string_view parts[] = {displayName,     providerDisplayName, modelID,         models::stageWord(stage),
                                      locationSummary, boundarySummary,     languageSummary, statusSummary};
    std::string text(parts[0]);
    for (const auto part : std::span(parts).subspan(1)) {
        // A built-in is named after its engine: the name once.
        if (part.data() == providerDisplayName.data() && !displayName.empty() && providerDisplayName == displayName)
            continue;
        text += " — ";
        text += part;
    }
    return text;
}

bool isBuiltInOnDeviceProvider(const providers::ProviderID& providerID)
{
    return providerID.rawValue == "apple.speech-analyzer.v1" || providerID.rawValue == "apple.translation-session.v1";
}

StageLanguages stageLanguages(const models::ModelProfile& profile, ModelStage stage)
{
    if (profile.isBuiltInOnDevice())
        return StageLanguages::builtIn;
    const auto capability = models::effectiveLanguageCapability(profile, stage);
    if (capability && std::holds_alternative<models::ModelLanguageCapability::Universal>(capability->value))
        return StageLanguages::anyLanguage;
    return StageLanguages::listed;
}

std::string directionLanguages(ModelStage stage, const core::LanguageDirection& direction, std::string_view arrow)
{
    if (stage == ModelStage::transcription)
        return direction.source.rawValue;
    return direction.source.rawValue + std::string(arrow) + direction.target.rawValue;
}

std::string builtInModelText(ModelStage stage, const core::LanguageDirection& direction)
{
    if (stage == ModelStage::transcription)
        return "PocketSphinx " + direction.source.rawValue + " 模型";
    return "Apertium " + direction.source.rawValue + "→" + direction.target.rawValue + " 語言配對";
}

bool onDeviceServes(const core::LanguageCatalogSnapshot& catalog, ModelStage stage,
                    const core::LanguageDirection& direction)
{
    const auto sourceKey = core::languageIdentityKey(direction.source.rawValue);
    const auto targetKey = core::languageIdentityKey(direction.target.rawValue);
    const auto listed = [](const std::vector<core::SupportedLanguageEntry>& entries, const std::string& key) {
        return std::ranges::any_of(entries, [&](const core::SupportedLanguageEntry& entry) {
            return !entry.viaCustomModelOnly && entry.assetState &&
                entry.assetState->kind != core::LanguageAssetState::Kind::unsupported &&
                core::languageIdentityKey(entry.tag.rawValue) == key;
        });
    };
    if (stage == ModelStage::transcription)
        return listed(catalog.sourceEntries, sourceKey);
    const auto targets = catalog.targetsBySourceKey.find(sourceKey);
    return targets != catalog.targetsBySourceKey.end() && listed(targets->second, targetKey);
}

bool stageCanServe(const AppStateModel& model, const models::ModelProfileStore* store, ModelStage stage,
                   const core::LanguageDirection& direction)
{
    const auto& catalog = model.languageCatalogSnapshot();
    if (!catalog || onDeviceServes(*catalog, stage, direction))
        return true;
    const auto* document = store ? store->document().document() : nullptr;
    if (!document)
        return false;
    const auto sourceKey = core::languageIdentityKey(direction.source.rawValue);
    const auto targetKey = core::languageIdentityKey(direction.target.rawValue);
    const auto serves = [&](const core::LanguageDirection& candidate) {
        return core::languageIdentityKey(candidate.source.rawValue) == sourceKey &&
            (stage == ModelStage::transcription || core::languageIdentityKey(candidate.target.rawValue) == targetKey);
    };
    for (const auto& profile : document->profiles) {
        if (profile.isBuiltIn || profile.stageConfiguration(stage) == nullptr)
            continue;
        if (std::ranges::any_of(store->checkedDirections(profile.id, stage), serves))
            return true;
        const auto* refusal = model.directionRefusal(profile.id, profile.revision, stage);
        if (refusal) {
            if (std::ranges::any_of(refusal->offered, serves))
                return true;
            // The service said what it serves; its declaration no longer counts.
            continue;
        }
        const auto capability = models::effectiveLanguageCapability(profile, stage);
        if (capability && capability->supports(direction.source, direction.target, stage))
            return true;
    }
    return false;
}

bool directionCanCaption(const AppStateModel& model, const models::ModelProfileStore* store,
                         const core::LanguageDirection& direction, const std::vector<ModelStage>& servedBy)
{
    return std::ranges::all_of(models::allModelStages, [&](ModelStage stage) {
        return std::ranges::find(servedBy, stage) != servedBy.end() || stageCanServe(model, store, stage, direction);
    });
}

std::string builtInModelText(ModelStage stage, const core::LanguageDirection& direction,
                             const std::optional<core::LanguageCatalogSnapshot>& catalog)
{
    if (!catalog || onDeviceServes(*catalog, stage, direction))
        return builtInModelText(stage, direction);
    if (stage == ModelStage::transcription)
        return "沒有" + core::languageDisplayName(direction.source.rawValue) + "的語音模型";
    return "沒有" + directionName(direction) + "的語言配對";
}

std::string CloudConsentDisplaySummary::dataClassSummary() const { return cloudDataClassSummaryText(dataClasses); }

std::string_view locationSummary(ExecutionLocation location)
{
    switch (location) {
    case ExecutionLocation::appleOnDevice: return "本機內建（本機處理）";
    case ExecutionLocation::localService: return "地端服務";
    case ExecutionLocation::cloudService: return "雲端服務";
    }
    return "雲端服務";
}

std::string_view dataClassWord(consent::CloudDataClass dataClass)
{
    switch (dataClass) {
    case consent::CloudDataClass::audio: return "音訊";
    case consent::CloudDataClass::partialTranscript: return "暫時逐字稿";
    case consent::CloudDataClass::finalTranscript: return "已定稿文字";
    }
    return {};
}

std::string cloudDataClassSummaryText(const std::set<consent::CloudDataClass>& dataClasses)
{
    // Raw-value order, not the order the cases are declared in.
    std::vector<consent::CloudDataClass> sorted(dataClasses.begin(), dataClasses.end());
    std::ranges::stable_sort(sorted, {}, [](consent::CloudDataClass c) { return json::enumToString(c); });
    std::string text;
    for (const auto dataClass : sorted) {
        if (!text.empty())
            text += "、";
        text += dataClassWord(dataClass);
    }
    return text;
}

bool profileMatchesStartIdentity(const models::ModelProfile* profile, ModelStage stage,
                                 const models::SessionStartStageIdentity& identity)
{
    if (profile == nullptr)
        return false;
    const auto* configuration = profile->stageConfiguration(stage);
    if (configuration == nullptr)
        return false;
    return profile->id == identity.profileID && profile->revision == identity.profileRevision &&
        profile->providerID == identity.providerID && profile->executionLocation == identity.executionLocation &&
        configuration->modelID == identity.modelID &&
        configuration->capabilityFingerprint == identity.capabilityFingerprint;
}

// ---- Reads ----

const std::vector<AppStateProperty>& DisplaySummaries::modelSelectionReads()
{
    static const std::vector reads{AppStateProperty::modelSelectionRevision, AppStateProperty::languageDirection,
                                   AppStateProperty::unopenableKeys};
    return reads;
}

const std::vector<AppStateProperty>& DisplaySummaries::activeStageReads()
{
    static const std::vector reads{AppStateProperty::isCapturing, AppStateProperty::activeModelSnapshot};
    return reads;
}

const std::vector<AppStateProperty>& DisplaySummaries::selectionDiffersReads()
{
    static const std::vector reads{AppStateProperty::modelSelectionRevision, AppStateProperty::isCapturing,
                                   AppStateProperty::activeModelSnapshot};
    return reads;
}

const std::vector<AppStateProperty>& DisplaySummaries::consentReads()
{
    static const std::vector reads{AppStateProperty::modelSelectionRevision};
    return reads;
}

const std::vector<AppStateProperty>& DisplaySummaries::pricingReads()
{
    static const std::vector reads{AppStateProperty::pricingSnapshot, AppStateProperty::pricingIsRefreshing};
    return reads;
}

// ---- Builders ----

DisplaySummaries::DisplaySummaries(const AppStateModel& model, const models::ModelProfileStore* store,
                                   const providers::ProviderDescriptorCatalog& descriptors)
    : model_(model), store_(store), descriptors_(descriptors)
{
}

const models::ModelProfileDocument* DisplaySummaries::readyDocument() const
{
    return store_ != nullptr ? store_->document().document() : nullptr;
}

std::string DisplaySummaries::providerDisplayName(const providers::ProviderID& providerID) const
{
    const auto* descriptor = descriptors_.descriptor(providerID);
    return descriptor != nullptr ? descriptor->displayName : providerID.rawValue;
}

ModelSelectionSummary DisplaySummaries::makeSelectionSummary(const models::ModelProfile& profile,
                                                             const models::StageConfiguration& configuration) const
{
    const auto stage = configuration.stage;
    const auto* document = readyDocument();
    ModelSelectionSummary summary;
    summary.stage = stage;
    summary.profileID = profile.id;
    summary.displayName = profile.displayName;
    summary.providerID = profile.providerID;
    summary.providerDisplayName = providerDisplayName(profile.providerID);
    summary.modelID = profile.isBuiltInOnDevice()
        ? builtInModelText(stage, model_.languageDirection(), model_.languageCatalogSnapshot())
        : configuration.modelID;
    summary.executionLocation = profile.executionLocation;
    summary.locationSummary = locationSummary(profile.executionLocation);
    summary.languageSummary = languageSummary(profile, configuration, model_.languageDirection());
    summary.isAppleDefault = profile.isBuiltIn;

    // The newest completed check of this revision and stage made for the current direction.
    const models::AvailabilityRecord* record = nullptr;
    if (document != nullptr) {
        const auto& direction = model_.languageDirection();
        for (const auto& candidate : document->availabilityRecords | std::views::reverse)
            if (candidate.matches(profile, stage, direction)) {
                record = &candidate;
                break;
            }
    }

    if (profile.isBuiltIn) {
        summary.processingBoundary = ProcessingBoundary::appleOnDevice;
        summary.boundarySummary = boundarySummary(summary.processingBoundary);
        summary.statusSummary = "本機預設（唯讀）";
    } else {
        // Only a route that names exactly this stage's model tells where its data go.
        const auto* route = record != nullptr && record->validatedRoute ? &*record->validatedRoute : nullptr;
        if (route != nullptr && record->status == AvailabilityStatus::available &&
            route->providerID == profile.providerID && route->stage == stage &&
            route->modelID == configuration.modelID &&
            route->capabilityFingerprint == configuration.capabilityFingerprint) {
            summary.processingBoundary = route->boundary;
            summary.boundarySummary = boundarySummary(route->boundary);
        } else {
            summary.boundarySummary = undeterminedSelectionBoundary(profile.executionLocation);
        }

        for (const auto& issue : descriptors_.validate(profile))
            if (!issue.stage || *issue.stage == stage)
                summary.compatibilityMessages.push_back(issue.message);
        std::ranges::sort(summary.compatibilityMessages);
        const auto [first, last] = std::ranges::unique(summary.compatibilityMessages);
        summary.compatibilityMessages.erase(first, last);

        // A stage checked for another direction only is described for that direction.
        const auto elsewhere = store_ != nullptr
            ? checkedElsewhereText(
                  directionsCheckedElsewhere(*store_, profile, stage, model_.languageDirection(), Date::now()))
            : std::string();
        if (!summary.compatibilityMessages.empty())
            summary.statusSummary = "能力不相容";
        else if (profile.executionLocation == ExecutionLocation::cloudService)
            summary.statusSummary = document != nullptr && store_->isSelectable(profile.id, stage, *document)
                ? "雲端設定已完成（可用）"
                : !elsewhere.empty() ? elsewhere
                                     : "需完成雲端資料同意與憑證設定";
        else if (store_ != nullptr && store_->incompatibilityMessage(profile.id))
            summary.statusSummary = "需修復設定";
        else if (record == nullptr && !elsewhere.empty())
            summary.statusSummary = elsewhere;
        else
            summary.statusSummary = availabilityStatusWord(record);
        // A key that does not open on this login outweighs what the checks once found: the model
        // cannot start until the key is entered again.
        if (const auto cause = model_.keyUnreadableCause(profile))
            summary.statusSummary = std::string(keyUnreadableStatusWord(*cause));
    }

    if (store_ == nullptr)
        summary.isSelectable = profile.isBuiltIn;
    else
        summary.isSelectable = document != nullptr && store_->isSelectable(profile.id, stage, *document);
    summary.needsDirectionRevalidation = store_ != nullptr && store_->needsDirectionRevalidation(profile.id, stage);
    return summary;
}

std::optional<ModelSelectionSummary> DisplaySummaries::modelSelectionSummary(const models::ModelProfile& profile,
                                                                             ModelStage stage) const
{
    runtime::MainThread::assertCurrent();
    const auto* configuration = profile.stageConfiguration(stage);
    if (configuration == nullptr)
        return std::nullopt;
    return makeSelectionSummary(profile, *configuration);
}

std::optional<ModelSelectionSummary> DisplaySummaries::selectedModelSummary(ModelStage stage) const
{
    const auto* document = readyDocument();
    if (document == nullptr)
        return std::nullopt;
    const auto profile = store_->profile(document->stageSelections.profileID(stage));
    if (!profile)
        return std::nullopt;
    return modelSelectionSummary(*profile, stage);
}

std::vector<ModelSelectionSummary> DisplaySummaries::modelSelectionSummaries(ModelStage stage) const
{
    runtime::MainThread::assertCurrent();
    std::vector<ModelSelectionSummary> summaries;
    if (readyDocument() == nullptr)
        return summaries;
    for (const auto& profile : store_->selectableProfiles(stage))
        if (const auto* configuration = profile.stageConfiguration(stage))
            summaries.push_back(makeSelectionSummary(profile, *configuration));
    return summaries;
}

std::optional<ActiveModelStageSummary> DisplaySummaries::activeStageSummary(ModelStage stage) const
{
    if (!model_.isCapturing() || !model_.activeModelSnapshot())
        return std::nullopt;
    const auto& resolved = model_.activeModelSnapshot()->stage(stage);
    const auto& assignment = resolved.assignment;
    const auto* descriptor = descriptors_.descriptor(assignment.providerID);
    std::optional<ProcessingBoundary> boundary;
    if (assignment.validatedRoute)
        boundary = assignment.validatedRoute->boundary;
    else if (assignment.executionLocation == ExecutionLocation::appleOnDevice && descriptor != nullptr &&
             descriptor->boundaryPolicy == providers::ProviderBoundaryPolicy::onDevice)
        boundary = ProcessingBoundary::appleOnDevice;
    return ActiveModelStageSummary{
        stage,
        assignment.profileID,
        assignment.profileRevision,
        resolved.safeDisplayName,
        assignment.providerID,
        descriptor != nullptr ? descriptor->displayName : assignment.providerID.rawValue,
        assignment.executionLocation == ExecutionLocation::appleOnDevice &&
                isBuiltInOnDeviceProvider(assignment.providerID)
            ? builtInModelText(stage, model_.activeModelSnapshot()->direction())
            : assignment.modelID,
        boundary,
        boundarySummary(boundary),
    };
}

std::vector<CloudConsentDisplaySummary> DisplaySummaries::cloudConsentSummaries(const models::ProfileDraft& draft,
                                                                                std::optional<ModelStage> stage) const
{
    runtime::MainThread::assertCurrent();
    std::vector<CloudConsentDisplaySummary> summaries;
    const auto* document = readyDocument();
    if (document == nullptr)
        return summaries;
    const auto profile = models::profileFromDraft(draft, Date::now());

    std::vector<const consent::CloudProcessingConsent*> consents;
    for (const auto& record : document->consentRecords)
        if (record.profileID == profile.id && (!stage || record.stage == *stage))
            consents.push_back(&record);
    std::ranges::stable_sort(consents, [](const auto* a, const auto* b) {
        const auto aStage = models::toString(a->stage);
        const auto bStage = models::toString(b->stage);
        if (aStage != bStage)
            return aStage < bStage;
        if (a->profileRevision != b->profileRevision)
            return a->profileRevision < b->profileRevision;
        return a->consentCommittedAt < b->consentCommittedAt;
    });

    for (const auto* consent : consents) {
        // The route of the first available check of the consented revision and stage that the
        // consent's provider served, with the fingerprint the check recorded.
        const providers::ValidatedProviderRoute* route = nullptr;
        for (const auto& record : document->availabilityRecords)
            if (record.profileID == consent->profileID && record.profileRevision == consent->profileRevision &&
                record.stage == consent->stage && record.status == AvailabilityStatus::available &&
                record.validatedRoute && record.validatedRoute->providerID == consent->providerID &&
                record.capabilityFingerprint == record.validatedRoute->capabilityFingerprint) {
                route = &*record.validatedRoute;
                break;
            }
        CloudConsentDisplaySummary summary;
        summary.consentID = consent->id;
        summary.profileID = consent->profileID;
        summary.profileRevision = consent->profileRevision;
        summary.stage = consent->stage;
        summary.providerID = consent->providerID;
        summary.providerDisplayName = providerDisplayName(consent->providerID);
        if (route != nullptr)
            summary.modelID = route->modelID;
        else if (const auto* configuration = profile.stageConfiguration(consent->stage))
            summary.modelID = configuration->modelID;
        else
            summary.modelID = "未知模型";
        if (route != nullptr)
            summary.processingBoundary = route->boundary;
        summary.boundarySummary = boundarySummary(summary.processingBoundary);
        summary.dataClasses = consent->dataClasses;
        summary.disclosureVersion = consent->disclosureVersion;
        summary.scope = consent->scope;
        summary.decision = consent->decision;
        summary.acceptedAt = consent->acceptedAt;
        summary.committedAt = consent->scope == consent::CloudConsentScope::validationScoped
            ? consent->validationConsentCommittedAt.value_or(consent->consentCommittedAt)
            : consent->consentCommittedAt;
        summaries.push_back(std::move(summary));
    }
    return summaries;
}

bool DisplaySummaries::selectionDiffersFromActiveSession() const
{
    if (!model_.isCapturing() || !model_.activeModelSnapshot())
        return false;
    const auto* document = readyDocument();
    if (document == nullptr)
        return false;
    const auto transcription = store_->profile(document->stageSelections.profileID(ModelStage::transcription));
    const auto translation = store_->profile(document->stageSelections.profileID(ModelStage::translation));
    if (!transcription || !translation)
        return false;
    const auto& snapshot = *model_.activeModelSnapshot();
    const auto differs = [](const models::ModelProfile& profile, const providers::SessionStageAssignment& used) {
        return profile.id != used.profileID || profile.revision != used.profileRevision;
    };
    return differs(*transcription, snapshot.transcription().assignment) ||
        differs(*translation, snapshot.translation().assignment);
}

std::vector<providers::ModelProviderDescriptor> DisplaySummaries::userProviderDescriptors() const
{
    namespace ids = providers::providerIDs;
    std::vector<providers::ModelProviderDescriptor> offered;
    for (const auto id :
         {ids::openAIOfficial, ids::geminiOfficial, ids::ollamaNative, ids::openAICompatible, ids::externalCompatible})
        if (const auto* descriptor = descriptors_.descriptor(providers::ProviderID{std::string(id)}))
            offered.push_back(*descriptor);
    return offered;
}

const providers::ModelProviderDescriptor*
DisplaySummaries::providerDescriptor(const providers::ProviderID& providerID) const
{
    return descriptors_.descriptor(providerID);
}

std::optional<std::string> DisplaySummaries::providerStageSupportMessage(const providers::ProviderID& providerID,
                                                                         ModelStage stage) const
{
    const auto* descriptor = descriptors_.descriptor(providerID);
    if (descriptor == nullptr)
        return "此模型供應者不受目前版本支援。";
    if (descriptor->supportsStage(stage))
        return std::nullopt;
    return descriptor->displayName + " 第一版不支援" + std::string(models::stageWord(stage)) + "。";
}

std::optional<usage::ModelPricingDisplaySummary>
DisplaySummaries::pricingDisplaySummary(const models::ModelProfile& profile, ModelStage stage) const
{
    return usage::pricingDisplaySummary(profile, stage, model_.pricingSnapshot(), model_.pricingIsRefreshing());
}

std::optional<usage::ModelPricingDisplaySummary>
DisplaySummaries::pricingDisplaySummary(const models::ProfileDraft& draft, ModelStage stage) const
{
    return pricingDisplaySummary(models::profileFromDraft(draft, Date::now()), stage);
}

}  // namespace velmora::state
