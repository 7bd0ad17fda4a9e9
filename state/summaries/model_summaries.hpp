// What the model list, the profile editor, the control panel and the settings window show about
// models, computed from the application state at the call: one row per profile that can serve a
// stage, the models of the running session, the consents of an edited profile, the providers the
// editor offers, and the reference prices of a cloud stage. Nothing is stored; each builder names
// the observable properties it reads, so a view subscribes to exactly those. Main thread only.
#pragma once

#include "consent/records/cloud_processing_consent.hpp"
#include "models/authority/session_start_authority.hpp"
#include "models/drafts/profile_draft.hpp"
#include "models/store/model_profile_store.hpp"
#include "providers/descriptors/descriptor_catalog.hpp"
#include "state/model/app_state_model.hpp"
#include "usage/pricing/pricing_aliases.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::state {

// One row of a model picker: a profile that can serve a stage of the next session.
struct ModelSelectionSummary {
    models::ModelStage stage = models::ModelStage::transcription;
    models::ModelProfileID profileID;
    std::string displayName;
    providers::ProviderID providerID;
    std::string providerDisplayName;
    std::string modelID;
    models::ExecutionLocation executionLocation = models::ExecutionLocation::appleOnDevice;
    std::optional<providers::ProcessingBoundary> processingBoundary;
    std::string locationSummary;
    std::string boundarySummary;
    std::string languageSummary;
    std::string statusSummary;
    std::vector<std::string> compatibilityMessages;
    bool isAppleDefault = false;
    bool isSelectable = false;
    bool needsDirectionRevalidation = false;

    // The stage's raw value, "-" and the profile identifier: one row per profile and stage.
    std::string id() const;
    // Name, provider, model, stage word, location, boundary, languages and status joined by " — ",
    // none left out even when empty, except a provider name that repeats the profile's name.
    std::string accessibilityText() const;

    friend bool operator==(const ModelSelectionSummary&, const ModelSelectionSummary&) = default;
};

// The model one stage of the running session uses.
struct ActiveModelStageSummary {
    models::ModelStage stage = models::ModelStage::transcription;
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    std::string profileDisplayName;
    providers::ProviderID providerID;
    std::string providerDisplayName;
    std::string modelID;
    std::optional<providers::ProcessingBoundary> processingBoundary;
    std::string boundarySummary;

    std::string id() const { return std::string(models::toString(stage)); }

    friend bool operator==(const ActiveModelStageSummary&, const ActiveModelStageSummary&) = default;
};

// One recorded cloud-processing consent of a profile stage, as the profile editor lists it.
struct CloudConsentDisplaySummary {
    platform::Uuid consentID{};
    models::ModelProfileID profileID;
    std::int64_t profileRevision = 0;
    models::ModelStage stage = models::ModelStage::transcription;
    providers::ProviderID providerID;
    std::string providerDisplayName;
    std::string modelID;
    std::optional<providers::ProcessingBoundary> processingBoundary;
    std::string boundarySummary;
    std::set<consent::CloudDataClass> dataClasses;
    std::string disclosureVersion;
    consent::CloudConsentScope scope = consent::CloudConsentScope::active;
    consent::ConsentDecision decision = consent::ConsentDecision::accepted;
    std::optional<Date> acceptedAt;
    Date committedAt;

    const platform::Uuid& id() const { return consentID; }
    // The data-class words in raw-value order, joined by "、".
    std::string dataClassSummary() const;

    friend bool operator==(const CloudConsentDisplaySummary&, const CloudConsentDisplaySummary&) = default;
};

// The directions a saved stage passed its check in, newest first, when a check for the current
// direction is all it lacks: none of them is current, and a cloud stage has its key and a valid
// consent. Empty for a built-in and for any other stage.
std::vector<core::LanguageDirection> directionsCheckedElsewhere(const models::ModelProfileStore& store,
                                                                const models::ModelProfile& profile,
                                                                models::ModelStage stage,
                                                                const core::LanguageDirection& current, Date now);
// "已通過英文 → 繁體中文的檢查": the newest of them by name, then "等 N 個方向" for more.
std::string checkedElsewhereText(const std::vector<core::LanguageDirection>& directions);

// "本機內建（本機處理）", "地端服務" or "雲端服務".
std::string_view locationSummary(models::ExecutionLocation location);
// What a built-in on-device stage runs here for `direction`: the PocketSphinx model of the source
// language, or the Apertium pair. Shown in place of the built-in's stored model identifier, which
// names the engines the profiles were first written for and stays as it is.
std::string builtInModelText(models::ModelStage stage, const core::LanguageDirection& direction);
// Whether the on-device default serves `direction` for the stage: the catalog lists its language or
// pair for the engine itself, installed or to download.
bool onDeviceServes(const core::LanguageCatalogSnapshot& catalog, models::ModelStage stage,
                    const core::LanguageDirection& direction);
// Whether some engine here can serve `direction` for the stage: the on-device default, or a saved
// model checked for it, whose service said it serves it, or that declares it or any language (and
// was not refused it). True while the catalog is not known.
bool stageCanServe(const AppStateModel& model, const models::ModelProfileStore* store, models::ModelStage stage,
                   const core::LanguageDirection& direction);
// Whether a session in `direction` can caption here: every stage but those in `servedBy` (the
// stages of the model that offers the direction) can be served. An offer names only such a direction.
bool directionCanCaption(const AppStateModel& model, const models::ModelProfileStore* store,
                         const core::LanguageDirection& direction, const std::vector<models::ModelStage>& servedBy);
// As above, where the catalog is known: a direction the engine has nothing for names what it lacks
// ("沒有英文 → 繁體中文的語言配對", "沒有日文的語音模型"), never a model that does not exist.
std::string builtInModelText(models::ModelStage stage, const core::LanguageDirection& direction,
                             const std::optional<core::LanguageCatalogSnapshot>& catalog);
// Where a stage's languages come from. A built-in engine runs whatever direction is current, and so
// does a model declared for any language; any other stage runs the languages it lists.
enum class StageLanguages { builtIn, anyLanguage, listed };
StageLanguages stageLanguages(const models::ModelProfile& profile, models::ModelStage stage);
// The languages `stage` takes of `direction`: the source alone for speech recognition, source and
// target joined by `arrow` for translation.
std::string directionLanguages(models::ModelStage stage, const core::LanguageDirection& direction,
                               std::string_view arrow);
// Whether `providerID` is one of the built-in on-device engines.
bool isBuiltInOnDeviceProvider(const providers::ProviderID& providerID);
// "音訊", "暫時逐字稿" or "已定稿文字".
std::string_view dataClassWord(consent::CloudDataClass dataClass);
// The classes sorted by raw value (audio, finalTranscript, partialTranscript), as words joined by "、".
std::string cloudDataClassSummaryText(const std::set<consent::CloudDataClass>& dataClasses);

// Whether the profile still names what a session start recorded for the stage: identifier,
// revision, provider and location, and the stage's model and capability fingerprint. False for no
// profile or an unconfigured stage.
bool profileMatchesStartIdentity(const models::ModelProfile* profile, models::ModelStage stage,
                                 const models::SessionStartStageIdentity& identity);

class DisplaySummaries {
public:
    // The observable properties each builder reads.
    static const std::vector<AppStateProperty>& modelSelectionReads();  // selected, list, single row
    static const std::vector<AppStateProperty>& activeStageReads();
    static const std::vector<AppStateProperty>& selectionDiffersReads();
    // The consent records change with the document, which raises the selection revision.
    static const std::vector<AppStateProperty>& consentReads();
    static const std::vector<AppStateProperty>& pricingReads();

    // All three must outlive this; without a store the document-based summaries are empty.
    DisplaySummaries(const AppStateModel& model, const models::ModelProfileStore* store,
                     const providers::ProviderDescriptorCatalog& descriptors);

    // The profile the document selects for the stage for the next session; nothing without a
    // ready document or when the profile is gone or does not configure the stage.
    std::optional<ModelSelectionSummary> selectedModelSummary(models::ModelStage stage) const;
    // One row per selectable profile of the stage, in the store's order.
    std::vector<ModelSelectionSummary> modelSelectionSummaries(models::ModelStage stage) const;
    // The row of one profile for the stage; nothing when the profile does not configure it.
    std::optional<ModelSelectionSummary> modelSelectionSummary(const models::ModelProfile& profile,
                                                               models::ModelStage stage) const;
    // The running session's model of the stage; nothing while not capturing.
    std::optional<ActiveModelStageSummary> activeStageSummary(models::ModelStage stage) const;
    // The consents of the edited profile (one stage, or both), by stage, revision and commit time.
    std::vector<CloudConsentDisplaySummary> cloudConsentSummaries(const models::ProfileDraft& draft,
                                                                  std::optional<models::ModelStage> stage) const;
    // A session runs and the next-session selection names another profile or revision.
    bool selectionDiffersFromActiveSession() const;

    // The providers offered for user profiles, in a fixed order; never the built-in ones.
    std::vector<providers::ModelProviderDescriptor> userProviderDescriptors() const;
    const providers::ModelProviderDescriptor* providerDescriptor(const providers::ProviderID& providerID) const;
    // Nothing when the provider supports the stage, else why not.
    std::optional<std::string> providerStageSupportMessage(const providers::ProviderID& providerID,
                                                           models::ModelStage stage) const;

    // The price card of a cloud stage from the current snapshot; nothing for other stages.
    std::optional<usage::ModelPricingDisplaySummary> pricingDisplaySummary(const models::ModelProfile& profile,
                                                                           models::ModelStage stage) const;
    std::optional<usage::ModelPricingDisplaySummary> pricingDisplaySummary(const models::ProfileDraft& draft,
                                                                           models::ModelStage stage) const;

private:
    ModelSelectionSummary makeSelectionSummary(const models::ModelProfile& profile,
                                               const models::StageConfiguration& configuration) const;
    std::string providerDisplayName(const providers::ProviderID& providerID) const;
    const models::ModelProfileDocument* readyDocument() const;

    const AppStateModel& model_;
    const models::ModelProfileStore* store_;
    const providers::ProviderDescriptorCatalog& descriptors_;
};

}  // namespace velmora::state
