#include "providers/semantic/probe_adapter.hpp"

#include "providers/external/transport/transport_client.hpp"
#include "providers/gemini/gemini_transport.hpp"
#include "providers/openai/transport/openai_transport.hpp"
#include "providers/semantic/probe_failures.hpp"
#include "providers/semantic/transport_pool.hpp"
#include "providers/validation_scope/semantic_validation_content_scope.hpp"

namespace velmora::providers {

namespace {

std::shared_ptr<external::ExternalProviderTransportClient>
concreteClient(const std::shared_ptr<external::ExternalProviderTransport>& transport)
{
    auto client = std::dynamic_pointer_cast<external::ExternalProviderTransportClient>(transport);
    if (!client)
        throw CloudSemanticProbeFailure(CloudSemanticProbeFailure::Case::protocolViolation);
    return client;
}

}  // namespace

DefaultCloudSemanticProbeAdapter::DefaultCloudSemanticProbeAdapter(
    std::shared_ptr<const openai::OpenAITransport> openAI, std::shared_ptr<const gemini::GeminiTransport> gemini,
    std::shared_ptr<OpenAICompatibleTransportPool> compatiblePool,
    std::shared_ptr<external::ExternalProviderTransport> external)
    : openAI_(std::move(openAI)), gemini_(std::move(gemini)), compatiblePool_(std::move(compatiblePool)),
      external_(std::move(external))
{
}

DefaultCloudSemanticProbeAdapter DefaultCloudSemanticProbeAdapter::make(
    const ProviderEnvironment& environment, std::shared_ptr<const openai::OpenAITransport> openAI,
    const ValidatedProviderOrigin& geminiOrigin, std::shared_ptr<external::ExternalProviderTransport> external)
{
    gemini::GeminiTransportSettings settings;
    settings.origin = geminiOrigin;
    settings.configuration = gemini::GeminiTransportConfiguration{30, 60, 1048576, 1048576};
    settings.httpTransport = std::make_shared<ProviderBoundedHTTPTransport>(
        environment.executor, ProviderBoundedHTTPTransportConfiguration{30, 60}, environment.trust);
    settings.resolver = environment.cloudResolver;
    return DefaultCloudSemanticProbeAdapter(
        std::move(openAI), std::make_shared<const gemini::GeminiTransport>(std::move(settings)),
        std::make_shared<OpenAICompatibleTransportPool>(environment), std::move(external));
}

runtime::Awaitable<std::shared_ptr<openai::CloudSemanticRealtimeConnection>>
DefaultCloudSemanticProbeAdapter::openOpenAIRealtimeConnection(ProbeAuthorization authorization, std::string modelID,
                                                               std::string language, platform::Uuid eventID) const
{
    auto opening =
        openAI_->openRealtimeConnection(std::move(authorization), std::move(modelID), std::move(language), eventID);
    co_return co_await std::move(opening);
}

runtime::Awaitable<std::string>
DefaultCloudSemanticProbeAdapter::performOpenAITranslation(ProviderWireRequest request,
                                                           ProbeAuthorization authorization) const
{
    auto performing = openAI_->perform(std::move(request), std::move(authorization), nullptr);
    co_return co_await std::move(performing);
}

runtime::Awaitable<std::string>
DefaultCloudSemanticProbeAdapter::performGeminiTranslation(ProviderWireRequest request,
                                                           ProbeAuthorization authorization) const
{
    auto performing = gemini_->perform(std::move(request), std::move(authorization), nullptr);
    co_return co_await std::move(performing);
}

runtime::Awaitable<std::string> DefaultCloudSemanticProbeAdapter::performCompatibleTranslation(
    ValidatedProviderRoute route, ProviderWireRequest request, ProbeAuthorization authorization) const
{
    auto pooling = compatiblePool_->transport(std::move(route));
    const auto transport = co_await std::move(pooling);
    auto performing = transport->perform(std::move(request), std::move(authorization), nullptr);
    co_return co_await std::move(performing);
}

runtime::Awaitable<std::shared_ptr<openai::CloudSemanticRealtimeConnection>>
DefaultCloudSemanticProbeAdapter::openCompatibleRealtimeConnection(ValidatedProviderRoute route,
                                                                   ProbeAuthorization authorization,
                                                                   std::string modelID, std::string language,
                                                                   platform::Uuid eventID) const
{
    auto pooling = compatiblePool_->transport(std::move(route));
    const auto transport = co_await std::move(pooling);
    auto opening =
        transport->openRealtimeConnection(std::move(authorization), std::move(modelID), std::move(language), eventID);
    co_return co_await std::move(opening);
}

runtime::Awaitable<external::TranslationProviderResponse>
DefaultCloudSemanticProbeAdapter::translateExternalSemanticProbe(
    external::TranslationProviderRequest request, ValidatedProviderRoute route, ProbeAuthorization authorization,
    SemanticValidationContentRegistration registration) const
{
    const auto client = concreteClient(external_);
    auto translating = client->translateSemanticProbe(
        std::move(request), std::move(route), std::move(authorization),
        std::make_shared<SemanticValidationContentRegistration>(std::move(registration)));
    co_return co_await std::move(translating);
}

runtime::Awaitable<std::shared_ptr<external::ExternalASRConnection>>
DefaultCloudSemanticProbeAdapter::openExternalASRConnection(ASRStreamConfiguration configuration,
                                                            ValidatedProviderRoute route,
                                                            ProbeAuthorization authorization,
                                                            SemanticValidationContentRegistration registration) const
{
    const auto client = concreteClient(external_);
    auto opening =
        client->openASRConnection(std::move(configuration), std::move(route), std::move(authorization),
                                  std::make_shared<SemanticValidationContentRegistration>(std::move(registration)));
    co_return co_await std::move(opening);
}

}  // namespace velmora::providers
