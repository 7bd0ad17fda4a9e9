#include "providers/ollama/ollama_factory.hpp"

#include "consent/lan/lan_http_consent.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::ollama {

namespace {

constexpr double requestTimeout = 30;
constexpr double resourceTimeout = 60;

}  // namespace

OllamaTransportConfiguration ollamaTransportConfiguration()
{
    return {requestTimeout, resourceTimeout, 262144, 1048576, 1048576};
}

runtime::Awaitable<std::shared_ptr<OllamaTranslationEngine>>
makeOllamaTranslationEngine(ResolvedProviderContext context, ProviderEnvironment environment,
                            std::shared_ptr<OllamaHTTPTransporting> httpTransport)
{
    const ProviderID providerID{std::string(providerIDs::ollamaNative)};
    auto route = requireRuntimeRoute(context, providerID, models::ModelStage::translation);
    (void)requireAuthorization(context, CredentialRequirement::forbidden);

    if (!httpTransport) {
        httpTransport = std::make_shared<BoundedOllamaHTTPTransport>(std::make_shared<ProviderBoundedHTTPTransport>(
            environment.executor, ProviderBoundedHTTPTransportConfiguration{requestTimeout, resourceTimeout},
            environment.trust));
    }
    OllamaTransportSettings settings;
    settings.httpTransport = std::move(httpTransport);
    settings.configuration = ollamaTransportConfiguration();
    settings.hostLookup = environment.hostLookup;
    settings.lanHTTPConsentStore = environment.lanHTTPConsentStore;
    settings.lanHTTPPolicyVersion = std::string(consent::currentLANHTTPPolicyVersion);
    settings.wallClock = environment.wallClock;

    const auto& assignment = context.assignment();
    OllamaTranslationEngine::Fields fields;
    fields.transport = std::make_shared<const OllamaTransport>(std::move(settings));
    fields.route = std::move(route);
    fields.modelID = assignment.modelID;
    fields.batchDeadline = 30;
    fields.profileID = assignment.profileID;
    fields.profileRevision = std::max<std::int64_t>(assignment.profileRevision, 0);
    fields.providerID = providerID;
    fields.operationExecutor =
        std::make_shared<ProviderOperationExecutor>(environment.executor, environment.clock, environment.wallClock);
    fields.usageSink = forwardUsageRecord(context.usageSink);
    fields.direction = context.direction;
    fields.clock = environment.clock;
    fields.wallClock = environment.wallClock;
    co_return std::make_shared<OllamaTranslationEngine>(std::move(fields));
}

TranslationEngineFactories ollamaTranslationFactories(ProviderEnvironment environment)
{
    TranslationEngineFactories factories;
    factories.emplace(
        ProviderID{std::string(providerIDs::ollamaNative)},
        [environment](ResolvedProviderContext context) -> runtime::Awaitable<std::shared_ptr<core::TranslationEngine>> {
            auto making = makeOllamaTranslationEngine(std::move(context), environment);
            co_return co_await std::move(making);
        });
    return factories;
}

}  // namespace velmora::providers::ollama
