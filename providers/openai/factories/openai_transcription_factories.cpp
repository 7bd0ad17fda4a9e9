#include "providers/openai/factories/openai_transcription_factories.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "providers/descriptors/official_origins.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::providers::openai {

namespace {

using models::ExecutionLocation;
using models::ModelStage;

// The store's own lease type, as the transports open it; another implementation of the view is
// not a credential this build can read.
std::shared_ptr<const consent::ModelCredentialLease>
transcriptionStoreLease(const std::shared_ptr<const ModelCredentialLease>& lease,
                        const ResolvedProviderContext& context)
{
    if (!lease)
        return nullptr;
    auto opened = std::dynamic_pointer_cast<const consent::ModelCredentialLease>(lease);
    if (!opened)
        throw providerFailure(ModelProviderFailureCategory::credentialMissing, ModelStage::transcription, context);
    return opened;
}

std::shared_ptr<ProviderBoundedHTTPTransport> transcriptionBoundedTransport(const ProviderEnvironment& environment)
{
    return std::make_shared<ProviderBoundedHTTPTransport>(
        environment.executor, ProviderBoundedHTTPTransportConfiguration{30, 60}, environment.trust);
}

template <class Engine>
typename Engine::Fields transcriptionEngineFields(const ResolvedProviderContext& context,
                                                  const ProviderEnvironment& environment, ValidatedProviderRoute route,
                                                  std::shared_ptr<const consent::ModelCredentialLease> authorization)
{
    const auto& assignment = context.assignment();
    typename Engine::Fields fields;
    fields.route = std::move(route);
    fields.configuration.clientSessionID = platform::randomUuid();
    fields.configuration.sessionEpoch = 0;
    fields.configuration.modelID = assignment.modelID;
    fields.configuration.language = context.direction.source;
    fields.configuration.audio = ExternalASRAudioFormat{16000, 1, "f32le"};
    fields.authorization = std::move(authorization);
    fields.profileID = assignment.profileID;
    fields.profileRevision = assignment.profileRevision;
    fields.assignmentID = assignment.assignmentID;
    fields.consentGate = context.consentGate;
    fields.requiresCloudConsent = assignment.executionLocation == ExecutionLocation::cloudService;
    fields.executor = environment.executor;
    fields.clock = environment.clock;
    fields.wallClock = environment.wallClock;
    return fields;
}

}  // namespace

runtime::Awaitable<std::shared_ptr<OpenAIRealtimeTranscriptionEngine>>
makeOpenAIRealtimeTranscriptionEngine(ResolvedProviderContext context, ProviderEnvironment environment,
                                      ValidatedProviderOrigin officialOrigin)
{
    const ProviderID providerID{std::string(providerIDs::openAIOfficial)};
    auto route = requireRuntimeRoute(context, providerID, ModelStage::transcription);
    auto lease = transcriptionStoreLease(requireAuthorization(context, CredentialRequirement::required), context);

    auto settings =
        officialTransportSettings(environment, std::move(officialOrigin), transcriptionBoundedTransport(environment));

    auto fields = transcriptionEngineFields<OpenAIRealtimeTranscriptionEngine>(context, environment, std::move(route),
                                                                               std::move(lease));
    fields.requiresCloudConsent = true;
    fields.transport = std::make_shared<const OpenAITransport>(std::move(settings));
    co_return std::make_shared<OpenAIRealtimeTranscriptionEngine>(std::move(fields));
}

runtime::Awaitable<std::shared_ptr<OpenAICompatibleRealtimeTranscriptionEngine>>
makeOpenAICompatibleRealtimeTranscriptionEngine(ResolvedProviderContext context, ProviderEnvironment environment)
{
    const ProviderID providerID{std::string(providerIDs::openAICompatible)};
    auto route = requireRuntimeRoute(context, providerID, ModelStage::transcription);
    auto lease = transcriptionStoreLease(requireAuthorization(context, CredentialRequirement::optional), context);

    auto settings = compatibleTransportSettings(environment, route, transcriptionBoundedTransport(environment));

    auto fields = transcriptionEngineFields<OpenAICompatibleRealtimeTranscriptionEngine>(
        context, environment, std::move(route), std::move(lease));
    fields.transport = std::make_shared<const OpenAICompatibleTransport>(std::move(settings));
    co_return std::make_shared<OpenAICompatibleRealtimeTranscriptionEngine>(std::move(fields));
}

TranscriptionEngineFactories openAITranscriptionFactories(ProviderEnvironment environment,
                                                          ValidatedProviderOrigin officialOrigin)
{
    TranscriptionEngineFactories factories;
    factories.emplace(
        ProviderID{std::string(providerIDs::openAIOfficial)},
        [environment, officialOrigin](
            ResolvedProviderContext context) -> runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>> {
            auto making = makeOpenAIRealtimeTranscriptionEngine(std::move(context), environment, officialOrigin);
            co_return co_await std::move(making);
        });
    factories.emplace(
        ProviderID{std::string(providerIDs::openAICompatible)},
        [environment](
            ResolvedProviderContext context) -> runtime::Awaitable<std::shared_ptr<core::TranscriptionEngine>> {
            auto making = makeOpenAICompatibleRealtimeTranscriptionEngine(std::move(context), environment);
            co_return co_await std::move(making);
        });
    return factories;
}

}  // namespace velmora::providers::openai
