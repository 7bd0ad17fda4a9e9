#include "providers/gemini/gemini_factory.hpp"

#include "providers/descriptors/official_origins.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::gemini {

namespace {

using models::ExecutionLocation;
using models::ModelStage;

constexpr double requestTimeout = 30;
constexpr double resourceTimeout = 60;

}  // namespace

ValidatedProviderOrigin publicGeminiProviderOrigin()
{
    return ValidatedProviderOrigin::fromURL(publicGeminiOrigin).value();
}

GeminiTransportConfiguration geminiTransportConfiguration()
{
    return {requestTimeout, resourceTimeout, 1048576, 1048576};
}

runtime::Awaitable<std::shared_ptr<GeminiTranslationEngine>>
makeGeminiTranslationEngine(ResolvedProviderContext context, ProviderEnvironment environment,
                            ValidatedProviderOrigin officialOrigin)
{
    const ProviderID providerID{std::string(providerIDs::geminiOfficial)};
    auto route = requireRuntimeRoute(context, providerID, ModelStage::translation);
    auto viewed = requireAuthorization(context, CredentialRequirement::required);
    // The store's own lease type, opened once; another implementation of the view is not a
    // credential this build can read.
    auto lease = std::dynamic_pointer_cast<const consent::ModelCredentialLease>(viewed);
    if (!lease)
        throw providerFailure(ModelProviderFailureCategory::credentialMissing, ModelStage::translation, context);

    GeminiTransportSettings settings;
    settings.origin = std::move(officialOrigin);
    settings.configuration = geminiTransportConfiguration();
    settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
        environment.executor, ProviderBoundedHTTPTransportConfiguration{requestTimeout, resourceTimeout},
        environment.trust);
    settings.resolver = environment.cloudResolver;

    const auto& assignment = context.assignment();
    GeminiTranslationEngine::Fields fields;
    fields.transport = std::make_shared<const GeminiTransport>(std::move(settings));
    fields.route = std::move(route);
    fields.modelID = assignment.modelID;
    fields.authorization = std::move(lease);
    fields.batchDeadline = 30;
    fields.profileID = assignment.profileID;
    fields.profileRevision = std::max<std::int64_t>(assignment.profileRevision, 0);
    fields.providerID = providerID;
    fields.operationExecutor =
        std::make_shared<ProviderOperationExecutor>(environment.executor, environment.clock, environment.wallClock);
    fields.consentGate = context.consentGate;
    fields.requiresCloudConsent = assignment.executionLocation == ExecutionLocation::cloudService;
    fields.usageSink = forwardUsageRecord(context.usageSink);
    fields.direction = context.direction;
    fields.clock = environment.clock;
    fields.wallClock = environment.wallClock;
    co_return std::make_shared<GeminiTranslationEngine>(std::move(fields));
}

TranslationEngineFactories geminiTranslationFactories(ProviderEnvironment environment,
                                                      ValidatedProviderOrigin officialOrigin)
{
    TranslationEngineFactories factories;
    factories.emplace(ProviderID{std::string(providerIDs::geminiOfficial)},
                      [environment, officialOrigin](ResolvedProviderContext context)
                          -> runtime::Awaitable<std::shared_ptr<core::TranslationEngine>> {
                          auto making = makeGeminiTranslationEngine(std::move(context), environment, officialOrigin);
                          co_return co_await std::move(making);
                      });
    return factories;
}

}  // namespace velmora::providers::gemini
