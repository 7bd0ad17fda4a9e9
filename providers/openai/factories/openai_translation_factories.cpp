#include "providers/openai/factories/openai_translation_factories.hpp"

#include "providers/descriptors/official_origins.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::openai {

namespace {

using models::ExecutionLocation;
using models::ModelStage;

constexpr double requestTimeout = 30;
constexpr double resourceTimeout = 60;

// The store's own lease type, as the transports open it; another implementation of the view is
// not a credential this build can read.
AuthorizationLease storeLease(const std::shared_ptr<const ModelCredentialLease>& lease,
                              const ResolvedProviderContext& context)
{
    if (!lease)
        return nullptr;
    auto opened = std::dynamic_pointer_cast<const consent::ModelCredentialLease>(lease);
    if (!opened)
        throw providerFailure(ModelProviderFailureCategory::credentialMissing, ModelStage::translation, context);
    return opened;
}

std::shared_ptr<ProviderBoundedHTTPTransport> boundedTransport(const ProviderEnvironment& environment)
{
    return std::make_shared<ProviderBoundedHTTPTransport>(
        environment.executor, ProviderBoundedHTTPTransportConfiguration{requestTimeout, resourceTimeout},
        environment.trust);
}

template <class Engine>
typename Engine::Fields engineFields(const ResolvedProviderContext& context, const ProviderEnvironment& environment,
                                     ValidatedProviderRoute route, AuthorizationLease authorization)
{
    const auto& assignment = context.assignment();
    typename Engine::Fields fields;
    fields.route = std::move(route);
    fields.modelID = assignment.modelID;
    fields.authorization = std::move(authorization);
    fields.batchDeadline = 30;
    fields.profileID = assignment.profileID;
    fields.profileRevision = std::max<std::int64_t>(assignment.profileRevision, 0);
    fields.providerID = assignment.providerID;
    fields.operationExecutor =
        std::make_shared<ProviderOperationExecutor>(environment.executor, environment.clock, environment.wallClock);
    fields.consentGate = context.consentGate;
    fields.requiresCloudConsent = assignment.executionLocation == ExecutionLocation::cloudService;
    fields.usageSink = forwardUsageRecord(context.usageSink);
    fields.direction = context.direction;
    fields.clock = environment.clock;
    fields.wallClock = environment.wallClock;
    return fields;
}

}  // namespace

ValidatedProviderOrigin publicOpenAIProviderOrigin()
{
    return ValidatedProviderOrigin::fromURL(publicOpenAIOrigin).value();
}

OpenAITransportConfiguration officialTransportConfiguration()
{
    return {requestTimeout, resourceTimeout, 1048576, 1048576, 65536, 128};
}

OpenAITransportConfiguration compatibleTransportConfiguration()
{
    return {requestTimeout, resourceTimeout, 1048576, 1048576, 65536, 256};
}

OpenAITransportSettings officialTransportSettings(const ProviderEnvironment& environment,
                                                  ValidatedProviderOrigin officialOrigin,
                                                  std::shared_ptr<ProviderBoundedHTTPTransport> http)
{
    OpenAITransportSettings settings;
    settings.executor = environment.executor;
    settings.origin = std::move(officialOrigin);
    settings.configuration = officialTransportConfiguration();
    settings.trust = environment.trust;
    settings.httpTransport = std::move(http);
    settings.resolver = environment.cloudResolver;
    settings.wallClock = environment.wallClock;
    return settings;
}

OpenAITransportSettings compatibleTransportSettings(const ProviderEnvironment& environment,
                                                    const ValidatedProviderRoute& route,
                                                    std::shared_ptr<ProviderBoundedHTTPTransport> http)
{
    OpenAITransportSettings settings;
    settings.executor = environment.executor;
    settings.origin = route.origin;
    settings.configuration = compatibleTransportConfiguration();
    settings.trust = environment.trust;
    settings.httpTransport = std::move(http);
    settings.hostLookup = environment.hostLookup;
    settings.expectedSecurityClass = route.securityClass;
    settings.lanHTTPConsentStore = environment.lanHTTPConsentStore;
    settings.lanHTTPPolicyVersion = std::string(consent::currentLANHTTPPolicyVersion);
    settings.wallClock = environment.wallClock;
    return settings;
}

runtime::Awaitable<std::shared_ptr<OpenAITranslationEngine>>
makeOpenAITranslationEngine(ResolvedProviderContext context, ProviderEnvironment environment,
                            ValidatedProviderOrigin officialOrigin)
{
    const ProviderID providerID{std::string(providerIDs::openAIOfficial)};
    auto route = requireRuntimeRoute(context, providerID, ModelStage::translation);
    auto lease = storeLease(requireAuthorization(context, CredentialRequirement::required), context);

    auto settings = officialTransportSettings(environment, std::move(officialOrigin), boundedTransport(environment));

    auto fields = engineFields<OpenAITranslationEngine>(context, environment, std::move(route), std::move(lease));
    fields.transport = std::make_shared<const OpenAITransport>(std::move(settings));
    co_return std::make_shared<OpenAITranslationEngine>(std::move(fields));
}

runtime::Awaitable<std::shared_ptr<OpenAICompatibleTranslationEngine>>
makeOpenAICompatibleTranslationEngine(ResolvedProviderContext context, ProviderEnvironment environment)
{
    const ProviderID providerID{std::string(providerIDs::openAICompatible)};
    auto route = requireRuntimeRoute(context, providerID, ModelStage::translation);
    auto lease = storeLease(requireAuthorization(context, CredentialRequirement::optional), context);

    auto settings = compatibleTransportSettings(environment, route, boundedTransport(environment));

    auto fields =
        engineFields<OpenAICompatibleTranslationEngine>(context, environment, std::move(route), std::move(lease));
    fields.transport = std::make_shared<const OpenAICompatibleTransport>(std::move(settings));
    co_return std::make_shared<OpenAICompatibleTranslationEngine>(std::move(fields));
}

TranslationEngineFactories openAITranslationFactories(ProviderEnvironment environment,
                                                      ValidatedProviderOrigin officialOrigin)
{
    TranslationEngineFactories factories;
    factories.emplace(ProviderID{std::string(providerIDs::openAIOfficial)},
                      [environment, officialOrigin](ResolvedProviderContext context)
                          -> runtime::Awaitable<std::shared_ptr<core::TranslationEngine>> {
                          auto making = makeOpenAITranslationEngine(std::move(context), environment, officialOrigin);
                          co_return co_await std::move(making);
                      });
    factories.emplace(
        ProviderID{std::string(providerIDs::openAICompatible)},
        [environment](ResolvedProviderContext context) -> runtime::Awaitable<std::shared_ptr<core::TranslationEngine>> {
            auto making = makeOpenAICompatibleTranslationEngine(std::move(context), environment);
            co_return co_await std::move(making);
        });
    return factories;
}

}  // namespace velmora::providers::openai
