#include "tools/velmora-dev/dev_semantic_validator.hpp"

#include "providers/external/transport/transport_client.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "providers/openai/transport/openai_transport.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/transport/bounded_http_transport.hpp"

#include <fmt/format.h>

#include <string>

namespace velmora::dev {

using namespace providers;

std::shared_ptr<const CloudProviderSemanticValidator>
makeDevSemanticValidator(const ProviderEnvironment& environment, const ValidatedProviderOrigin& openAIOrigin,
                         const ValidatedProviderOrigin& geminiOrigin,
                         std::shared_ptr<external::ExternalProviderTransport> external, runtime::Executor workers)
{
    CloudProviderSemanticValidator::Settings settings;
    settings.registry = ProviderRegistry::builtIn();
    settings.adapter = std::make_shared<const DefaultCloudSemanticProbeAdapter>(DefaultCloudSemanticProbeAdapter::make(
        environment,
        std::make_shared<const openai::OpenAITransport>(openai::officialTransportSettings(
            environment, openAIOrigin,
            std::make_shared<ProviderBoundedHTTPTransport>(workers, ProviderBoundedHTTPTransportConfiguration{30, 60},
                                                           environment.trust))),
        geminiOrigin, std::move(external)));
    settings.executor = workers;
    settings.developerTrace = [](const std::string& line) {
        std::string indented;
        for (const char c : line)
            indented += c == '\n' ? std::string("\n      ") : std::string(1, c);
        fmt::print("    {}\n", indented);
    };
    return std::make_shared<const CloudProviderSemanticValidator>(std::move(settings));
}

}  // namespace velmora::dev
