#include "tools/velmora-dev/saved_settings_resolver.hpp"

#include "app/root/provider_registry_assembly.hpp"
#include "platform/keychain/keychain_backend.hpp"
#include "consent/credentials/keychain_credential_store.hpp"
#include "consent/lan/lan_http_consent_store.hpp"
#include "engines/apple/factories/apple_engine_factories.hpp"
#include "platform/files/files.hpp"
#include "providers/external/transport/default_transport.hpp"
#include "screen/store/screen_consents.hpp"

namespace velmora::dev {

SavedSettingsResolver::SavedSettingsResolver(runtime::Executor executor)
    : defaultsFile_(files::AppFolders::fromEnvironment().defaultsFile())
{
    // A developer command never writes the user's settings.
    defaults_ = std::make_shared<defaults::UserDefaults>(
        defaultsFile_, defaults::UserDefaults::Options{.mode = defaults::UserDefaults::Mode::inMemory});
    const core::Preferences preferences(defaults_);

    // The registry as the application's root builds it: every built-in provider's factories, so
    // that a saved profile of any provider resolves here as it does there.
    lanConsentStore_ = std::make_shared<consent::LANHTTPConsentStore>(*defaults_);
    const auto environment = providers::ProviderEnvironment::live(executor, lanConsentStore_);
    const auto registry =
        app::assembleProviderRegistry(providers::ModelProviderDescriptor::builtIn(),
                                      {environment, engines::apple::AppleEngineEnvironment::live(executor),
                                       providers::external::makeExternalProviderTransport(environment)},
                                      {}, {});
    store_ = std::make_unique<models::ModelProfileStore>(*defaults_, registry,
                                                         [preferences] { return preferences.loadLanguageDirection(); });
    try {
        store_->loadDocument();
    } catch (const models::ModelProfileStoreException&) {
        // Settings that could not be read leave the store not loaded, which resolution refuses.
    }
    authority_ = std::make_shared<models::SessionDirectionAuthority>(preferences);

    auto keychain = platform::keychain::makeSealedKeychain(defaults_, platform::keychain::modelProviderService());
    models::SessionEngineResolver::Configuration configuration;
    configuration.configurationProvider = std::make_shared<models::ModelProfileStoreConfiguration>(*store_);
    configuration.registry = registry;
    configuration.credentialStore = std::make_shared<consent::KeychainCredentialStore>(keychain);
    configuration.cloudHostResolver =
        std::make_shared<providers::CloudHostResolver>(std::make_shared<providers::SystemDNSAddressLookup>());
    configuration.directionProvider = models::sessionDirectionProvider(authority_);
    configuration.startAuthorityProvider = models::startModelAuthorityProvider(authority_);
    configuration.executor = executor;
    configuration.clock = std::make_shared<runtime::SystemClock>();
    resolver_ = std::make_unique<models::SessionEngineResolver>(configuration);
}

SavedSettingsResolver::~SavedSettingsResolver() = default;

bool SavedSettingsResolver::screenCloudConsentGiven() const
{
    // Read as the screen-translation coordinator reads it, from the same key.
    return screen::ScreenCloudConsent(*defaults_).isGranted();
}

core::LanguageDirection SavedSettingsResolver::direction() const { return authority_->sessionDirection(); }

models::ModelProfileLoadStatus SavedSettingsResolver::documentStatus() const { return store_->loadStatus(); }

models::ModelProfileID SavedSettingsResolver::translationProfileID() const
{
    if (const auto* document = store_->document().document())
        return document->stageSelections.translationProfileID;
    return {std::string(models::builtInTranslationSessionID)};
}

}  // namespace velmora::dev
