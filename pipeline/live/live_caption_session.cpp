#include "pipeline/live/live_caption_session.hpp"

#include "platform/keychain/keychain_backend.hpp"
#include "consent/credentials/keychain_credential_store.hpp"
#include "core/preferences/preferences.hpp"
#include "engines/apple/factories/apple_engine_factories.hpp"
#include "models/authority/session_direction_authority.hpp"
#include "models/session/session_engine_resolver.hpp"
#include "pipeline/store/latency_stats_exporter.hpp"

namespace velmora::pipeline {

struct LiveCaptionSession::Parts {
    explicit Parts(Options given)
        : options(std::move(given)), preferences(options.defaults),
          apple(engines::apple::AppleEngineEnvironment::live(options.workers)),
          registry(providers::makeProviderRegistry(providers::ModelProviderDescriptor::builtIn(),
                                                   engines::apple::appleTranscriptionFactories(apple),
                                                   engines::apple::appleTranslationFactories(apple))),
          profiles(*options.defaults, registry, [prefs = preferences] { return prefs.loadLanguageDirection(); }),
          authority(std::make_shared<models::SessionDirectionAuthority>(preferences)),
          direction(authority->sessionDirection()), store(LatencyStatsExporter::makeIfConfigured(*options.defaults))
    {
        try {
            profiles.loadDocument();
        } catch (const models::ModelProfileStoreException&) {
            // Settings that could not be read leave the store not loaded, which readiness and
            // resolution both refuse with their own reasons.
        }
        auto keychain =
            platform::keychain::makeSealedKeychain(options.defaults, platform::keychain::modelProviderService());
        models::SessionEngineResolver::Configuration configuration;
        configuration.configurationProvider = std::make_shared<models::ModelProfileStoreConfiguration>(profiles);
        configuration.registry = registry;
        configuration.credentialStore = std::make_shared<consent::KeychainCredentialStore>(keychain);
        configuration.cloudHostResolver =
            std::make_shared<providers::CloudHostResolver>(std::make_shared<providers::SystemDNSAddressLookup>());
        configuration.directionProvider = models::sessionDirectionProvider(authority);
        configuration.startAuthorityProvider = models::startModelAuthorityProvider(authority);
        configuration.executor = options.workers;
        configuration.clock = options.clock;
        resolver = std::make_shared<models::SessionEngineResolver>(configuration);

        auto workers = options.workers;
        preparation =
            engines::apple::AssetPreparation::make(direction,
                                                   [workers](const core::LanguageDirection& wanted) {
                                                       return engines::apple::makeAppleAssetEngines(wanted, workers);
                                                   },
                                                   nullptr, {});
        readiness = engines::apple::ModelReadinessCoordinator::make(preparation, [this] {
            return engines::apple::OptionalSelection(
                engines::apple::ModelReadinessCoordinator::selectionState(profiles));
        });

        CaptionPipelineServices services;
        services.capture = options.capture;
        std::shared_ptr<models::SessionEngineResolving> sessionResolver =
            options.engineResolver ? options.engineResolver : resolver;
        services.engineResolver = options.wrapResolver ? options.wrapResolver(sessionResolver) : sessionResolver;
        services.permissions = std::make_shared<core::SystemPermissionsCoordinator>(options.microphoneAuthorization);
        // Answered on `main`, from the preparation's stage states.
        services.isAssetsReady = [preparation = preparation](const std::set<models::ModelStage>& stages) {
            const auto& states = preparation->stageStates();
            for (const auto stage : stages) {
                const auto& state =
                    stage == models::ModelStage::transcription ? states.transcription : states.translation;
                if (!state.isReady())
                    return false;
            }
            return true;
        };
        services.clock = options.clock;
        pipeline = CaptionPipeline::make(options.workers, options.main, store, std::move(services));
    }

    Options options;
    core::Preferences preferences;
    engines::apple::AppleEngineEnvironment apple;
    providers::ProviderRegistry registry;
    models::ModelProfileStore profiles;
    std::shared_ptr<models::SessionDirectionAuthority> authority;
    core::LanguageDirection direction;
    std::shared_ptr<models::SessionEngineResolver> resolver;
    std::shared_ptr<engines::apple::AssetPreparation> preparation;
    std::shared_ptr<engines::apple::ModelReadinessCoordinator> readiness;
    CaptionStore store;
    // Let go of before the store: the pipeline's tasks stop reaching for it then.
    std::shared_ptr<CaptionPipeline> pipeline;
};

LiveCaptionSession::LiveCaptionSession(Options options) : parts_(std::make_unique<Parts>(std::move(options))) { }

LiveCaptionSession::~LiveCaptionSession() = default;

runtime::Awaitable<engines::apple::ModelReadinessState> LiveCaptionSession::prepare()
{
    auto& parts = *parts_;
    parts.preparation->prepare(parts.direction);
    if (const auto& task = parts.preparation->prepareTask()) {
        auto preparing = task->value();
        try {
            co_await std::move(preparing);
        } catch (...) {
            // A failed round shows as failed stage states.
        }
    }
    parts.readiness->reevaluate();
    co_return parts.readiness->state();
}

CaptionPipeline& LiveCaptionSession::pipeline() { return *parts_->pipeline; }

CaptionStore& LiveCaptionSession::store() { return parts_->store; }

const core::LanguageDirection& LiveCaptionSession::direction() const { return parts_->direction; }

const std::shared_ptr<models::SessionDirectionAuthority>& LiveCaptionSession::authority() const
{
    return parts_->authority;
}

const std::shared_ptr<engines::apple::ModelReadinessCoordinator>& LiveCaptionSession::readiness() const
{
    return parts_->readiness;
}

const std::shared_ptr<engines::apple::AssetPreparation>& LiveCaptionSession::assetPreparation() const
{
    return parts_->preparation;
}

models::ModelProfileStore& LiveCaptionSession::profiles() { return parts_->profiles; }

const providers::ProviderRegistry& LiveCaptionSession::registry() const { return parts_->registry; }

}  // namespace velmora::pipeline
