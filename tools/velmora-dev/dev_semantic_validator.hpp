// The cloud semantic validator the developer commands run: built as the application builds it, over
// the command's environment and external transport, with a trace that prints each probe's payload
// sizes, decoded payloads and answer analysis.
#pragma once

#include "providers/environment/provider_environment.hpp"
#include "providers/semantic/semantic_validator.hpp"

#include <memory>

namespace velmora::providers::external {
class ExternalProviderTransport;
}

namespace velmora::dev {

std::shared_ptr<const providers::CloudProviderSemanticValidator> makeDevSemanticValidator(
    const providers::ProviderEnvironment& environment, const providers::ValidatedProviderOrigin& openAIOrigin,
    const providers::ValidatedProviderOrigin& geminiOrigin,
    std::shared_ptr<providers::external::ExternalProviderTransport> external, runtime::Executor workers);

}  // namespace velmora::dev
