// The seam between the semantic probes and the provider transports: one operation per probe, each
// forwarding to one transport operation. The default adapter holds the official OpenAI client, its
// own Gemini client, the pool of OpenAI-compatible clients and the shared external-compatible
// transport.
#pragma once

#include "consent/credentials/credential_leases.hpp"
#include "providers/asr_stream/asr_stream_configuration.hpp"
#include "providers/endpoint/validated_provider_route.hpp"
#include "providers/environment/provider_environment.hpp"
#include "providers/external/protocol/translation_messages.hpp"
#include "providers/openai/transport/realtime_connection.hpp"
#include "providers/wire/wire_contract.hpp"
#include "runtime/executors.hpp"

#include <functional>
#include <memory>
#include <string>

namespace velmora::providers {

namespace openai {
template <class Policy>
class OpenAIFamilyTransport;
struct OpenAITransportPolicy;
using OpenAITransport = OpenAIFamilyTransport<OpenAITransportPolicy>;
}  // namespace openai
namespace gemini {
class GeminiTransport;
}  // namespace gemini
namespace external {
class ExternalProviderTransport;
class ExternalASRConnection;
}  // namespace external
class OpenAICompatibleTransportPool;
struct SemanticValidationContentRegistration;

using ProbeAuthorization = std::shared_ptr<const consent::ProviderAuthorizationLease>;

// Developer tools watch a probe through this: payload sizes, the decoded payloads and the answer
// analysis, one line each. Empty in the application.
using ProbeDeveloperTrace = std::function<void(const std::string& line)>;

class CloudSemanticProbeAdapting {
public:
    virtual ~CloudSemanticProbeAdapting() = default;

    // The official realtime socket, "session.update" sent.
    virtual runtime::Awaitable<std::shared_ptr<openai::CloudSemanticRealtimeConnection>>
    openOpenAIRealtimeConnection(ProbeAuthorization authorization, std::string modelID, std::string language,
                                 platform::Uuid eventID) const = 0;
    // A Responses call to the official service: the 2xx body.
    virtual runtime::Awaitable<std::string> performOpenAITranslation(ProviderWireRequest request,
                                                                     ProbeAuthorization authorization) const = 0;
    virtual runtime::Awaitable<std::string> performGeminiTranslation(ProviderWireRequest request,
                                                                     ProbeAuthorization authorization) const = 0;
    // Through the pooled transport of the route's origin and security class.
    virtual runtime::Awaitable<std::string> performCompatibleTranslation(ValidatedProviderRoute route,
                                                                         ProviderWireRequest request,
                                                                         ProbeAuthorization authorization) const = 0;
    virtual runtime::Awaitable<std::shared_ptr<openai::CloudSemanticRealtimeConnection>>
    openCompatibleRealtimeConnection(ValidatedProviderRoute route, ProbeAuthorization authorization,
                                     std::string modelID, std::string language, platform::Uuid eventID) const = 0;
    // The external-compatible probes go through the concrete client only: with any other
    // transport they fail as a protocol violation before anything leaves.
    virtual runtime::Awaitable<external::TranslationProviderResponse>
    translateExternalSemanticProbe(external::TranslationProviderRequest request, ValidatedProviderRoute route,
                                   ProbeAuthorization authorization,
                                   SemanticValidationContentRegistration registration) const = 0;
    virtual runtime::Awaitable<std::shared_ptr<external::ExternalASRConnection>>
    openExternalASRConnection(ASRStreamConfiguration configuration, ValidatedProviderRoute route,
                              ProbeAuthorization authorization,
                              SemanticValidationContentRegistration registration) const = 0;
};

// A plain value; copies share the transports.
class DefaultCloudSemanticProbeAdapter final : public CloudSemanticProbeAdapting {
public:
    DefaultCloudSemanticProbeAdapter(std::shared_ptr<const openai::OpenAITransport> openAI,
                                     std::shared_ptr<const gemini::GeminiTransport> gemini,
                                     std::shared_ptr<OpenAICompatibleTransportPool> compatiblePool,
                                     std::shared_ptr<external::ExternalProviderTransport> external);

    // The adapter the application builds: the given OpenAI client and external transport, a Gemini
    // client of its own (30 s and 60 s, 1 MiB each way) at `geminiOrigin`, and an empty pool, all
    // over the environment.
    static DefaultCloudSemanticProbeAdapter make(const ProviderEnvironment& environment,
                                                 std::shared_ptr<const openai::OpenAITransport> openAI,
                                                 const ValidatedProviderOrigin& geminiOrigin,
                                                 std::shared_ptr<external::ExternalProviderTransport> external);

    runtime::Awaitable<std::shared_ptr<openai::CloudSemanticRealtimeConnection>>
    openOpenAIRealtimeConnection(ProbeAuthorization authorization, std::string modelID, std::string language,
                                 platform::Uuid eventID) const override;
    runtime::Awaitable<std::string> performOpenAITranslation(ProviderWireRequest request,
                                                             ProbeAuthorization authorization) const override;
    runtime::Awaitable<std::string> performGeminiTranslation(ProviderWireRequest request,
                                                             ProbeAuthorization authorization) const override;
    runtime::Awaitable<std::string> performCompatibleTranslation(ValidatedProviderRoute route,
                                                                 ProviderWireRequest request,
                                                                 ProbeAuthorization authorization) const override;
    runtime::Awaitable<std::shared_ptr<openai::CloudSemanticRealtimeConnection>>
    openCompatibleRealtimeConnection(ValidatedProviderRoute route, ProbeAuthorization authorization,
                                     std::string modelID, std::string language, platform::Uuid eventID) const override;
    runtime::Awaitable<external::TranslationProviderResponse>
    translateExternalSemanticProbe(external::TranslationProviderRequest request, ValidatedProviderRoute route,
                                   ProbeAuthorization authorization,
                                   SemanticValidationContentRegistration registration) const override;
    runtime::Awaitable<std::shared_ptr<external::ExternalASRConnection>>
    openExternalASRConnection(ASRStreamConfiguration configuration, ValidatedProviderRoute route,
                              ProbeAuthorization authorization,
                              SemanticValidationContentRegistration registration) const override;

    const std::shared_ptr<const openai::OpenAITransport>& openAI() const { return openAI_; }
    const std::shared_ptr<const gemini::GeminiTransport>& gemini() const { return gemini_; }
    const std::shared_ptr<OpenAICompatibleTransportPool>& compatiblePool() const { return compatiblePool_; }
    const std::shared_ptr<external::ExternalProviderTransport>& external() const { return external_; }

private:
    std::shared_ptr<const openai::OpenAITransport> openAI_;
    std::shared_ptr<const gemini::GeminiTransport> gemini_;
    std::shared_ptr<OpenAICompatibleTransportPool> compatiblePool_;
    std::shared_ptr<external::ExternalProviderTransport> external_;
};

}  // namespace velmora::providers
