#include "tools/velmora-dev/dev_semantic_validator.hpp"

#include "providers/external/transport/transport_client.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "providers/openai/transport/openai_transport.hpp"
#include "providers/registry/provider_registry.hpp"
#include "providers/transport/bounded_http_transport.hpp"
#include "tools/velmora-dev/terminal_text.hpp"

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
    // A trace line may quote what the service answered: its line breaks are the trace's own
    // continuation lines, indented; every other control character is escaped.
    settings.developerTrace = [](const std::string& line) {
        std::string indented;
        std::size_t start = 0;
        for (std::size_t end = line.find('\n'); end != std::string::npos; end = line.find('\n', start)) {
            indented += escapedControls(std::string_view(line).substr(start, end - start)) + "\n      ";
            start = end + 1;
        }
        indented += escapedControls(std::string_view(line).substr(start));
        fmt::print("    {}\n", indented);
    };
    return std::make_shared<const CloudProviderSemanticValidator>(std::move(settings));
}

}  // namespace velmora::dev
