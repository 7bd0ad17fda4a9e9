// The editor's services over the application state.

#include "state/app_state/app_state.hpp"
#include "state/presentation/profile_editor/profile_editor_model.hpp"
#include "state/presentation/profile_editor/profile_editor_texts.hpp"
#include "state/summaries/model_summaries.hpp"

namespace velmora::state::editor {

using models::ModelStage;

ProfileEditorServices makeProfileEditorServices(const std::shared_ptr<AppState>& appState)
{
    // The tasks of a closed sheet still finish their closing steps: they keep the state alive.
    const std::shared_ptr<AppState> app = appState;
    ProfileEditorServices s;
    s.main = app->model().mainExecutor();
    s.editorProviderDescriptors = [app] { return app->summaries().userProviderDescriptors(); };
    s.providerDescriptor = [app](const providers::ProviderID& id) { return app->summaries().providerDescriptor(id); };
    s.stageSupportMessage = [app](const providers::ProviderID& id, ModelStage stage) {
        return app->summaries().providerStageSupportMessage(id, stage);
    };
    s.validationCatalog = [app]() -> const providers::ProviderDescriptorCatalog& {
        if (const auto* store = app->profileStore())
            return store->descriptors();
        static const auto builtIn = providers::ProviderDescriptorCatalog::builtIn();
        return builtIn;
    };
    s.isCapturing = [app] { return app->model().isCapturing(); };
    s.cloudRequestAuthorityReady = [app] { return app->model().cloudRequestAuthorityReady(); };
    s.keyDoesNotOpen = [app](const platform::Uuid& key) { return app->model().unopenableKeys().contains(key); };
    s.cloudCleanupKeyringProblem = [app] { return app->model().cloudCleanupKeyringProblem(); };
    s.hasCommitCoordinator = [app] { return app->commitCoordinator() != nullptr; };
    s.cloudProcessingDisclosure = [app](const models::ProfileDraft& draft,
                                        ModelStage stage) -> std::optional<models::CloudProcessingDisclosure> {
        const auto& coordinator = app->commitCoordinator();
        if (!coordinator)
            return std::nullopt;
        return coordinator->cloudProcessingDisclosure(draft, stage);
    };
    s.cloudConsentSummaries = [app](const models::ProfileDraft& draft, ModelStage stage) {
        return app->summaries().cloudConsentSummaries(draft, stage);
    };
    s.hasActiveCloudConsent = [app](const models::ModelProfileID& id, ModelStage stage) {
        return app->profileBridges().hasActiveCloudConsent(id, stage);
    };
    s.runningSessionUsesCloudStage = [app](const models::ModelProfileID& id, ModelStage stage) {
        return app->profileBridges().isActiveCloudStage(id, stage);
    };
    s.beginCloudConsentRevocation = [app](const models::ModelProfileID& id, ModelStage stage) {
        app->profileBridges().prepareCloudConsentRevocation(id, stage);
    };
    s.revokeCloudConsent = [app](models::ModelProfileID id, ModelStage stage) -> runtime::Awaitable<void> {
        co_await app->profileBridges().revokeCloudConsent(std::move(id), stage);
    };
    s.endConsentRevocation = [app](const models::ModelProfileID& id, ModelStage stage) {
        if (const auto& coordinator = app->consentCoordinator())
            coordinator->endConsentRevocation(id, stage);
    };
    s.hasActiveLANConsent = [app](const providers::ValidatedProviderOrigin& origin, Date at) {
        const auto& store = app->lanConsentStore();
        return store && store->hasActiveConsent(origin, lanPolicyVersion, at);
    };
    s.recordLANHTTPConsent = [app](const providers::ValidatedProviderOrigin& origin) {
        app->profileBridges().recordLANHTTPConsent(origin, std::string(lanPolicyVersion));
    };
    s.commitProfileDraft = [app](const models::ProfileDraft& draft) {
        return app->profileBridges().commitProfileDraft(draft);
    };
    s.beginCloudValidationIntent = [app](const models::ModelProfileID& id, const std::set<ModelStage>& stages) {
        return app->profileBridges().beginCloudValidationIntent(id, stages);
    };
    s.commitCloudProfile = [app](models::ProfileDraft draft, models::CloudStageCommitRequests requests,
                                 platform::Uuid intentID) {
        return app->profileBridges().commitCloudProfile(std::move(draft), std::move(requests), intentID);
    };
    s.completeCloudValidationIntent = [app](const platform::Uuid& intentID) {
        app->profileBridges().abandonCloudValidation(intentID);
    };
    s.releaseCloudValidationConsents = [app](const platform::Uuid& intentID) {
        app->profileBridges().releaseCloudValidationConsents(intentID);
    };
    s.recheckLocalProfile = [app](models::ModelProfileID id, std::optional<std::int64_t> expectedRevision) {
        return app->availabilityChecks().checkLocalProfile(std::move(id), expectedRevision, 0, true);
    };
    s.draftPricingSummary = [app](const models::ProfileDraft& draft, ModelStage stage) {
        return app->summaries().pricingDisplaySummary(draft, stage);
    };
    s.refreshPricing = [app] { return app->refreshPricing(false); };
    s.languageDirection = [app] { return app->model().languageDirection(); };
    s.useLanguageDirection = [app](const core::LanguageDirection& direction) {
        if (const auto& language = app->language())
            language->setLanguageDirection(direction.source, direction.target);
    };
    s.adoptProfilesForDirection = [app] { app->adoptProfilesForDirection(); };
    s.directionCanCaption = [app](const core::LanguageDirection& direction, ModelStage stage) {
        return state::directionCanCaption(app->model(), app->profileStore(), direction, {stage});
    };
    s.selectModelProfile = [app](const models::ModelProfileID& id, ModelStage stage) {
        app->modelSelection().selectModelProfile(id, stage);
    };
    return s;
}

}  // namespace velmora::state::editor
