// The provider registries the application runs with: the built-in factory table of each stage
// (on-device engines, the cloud and local translation adapters, the external-compatible engines
// over one shared transport) with the caller's additional factories merged over it.
#pragma once

#include "engines/apple/factories/apple_engine_factories.hpp"
#include "providers/environment/provider_environment.hpp"
#include "providers/external/transport/transport_client.hpp"
#include "providers/registry/provider_registry.hpp"

#include <memory>
#include <vector>

namespace velmora::app {

// What the built-in factories build with. Every external-compatible factory of one table holds
// `externalTransport`; the others make a transport of their own for each engine.
struct BuiltInFactoryInputs {
    providers::ProviderEnvironment environment;
    engines::apple::AppleEngineEnvironment apple;
    std::shared_ptr<providers::external::ExternalProviderTransport> externalTransport;
};

providers::TranscriptionEngineFactories builtInTranscriptionFactories(const BuiltInFactoryInputs& inputs);
providers::TranslationEngineFactories builtInTranslationFactories(const BuiltInFactoryInputs& inputs);

// The registry of `descriptors` (the first of one identifier stays) with the built-in tables and
// the additional factories, which replace a built-in one of the same identifier or add to it.
providers::ProviderRegistry
assembleProviderRegistry(const std::vector<providers::ModelProviderDescriptor>& descriptors,
                         const BuiltInFactoryInputs& inputs,
                         const providers::TranscriptionEngineFactories& additionalTranscription,
                         const providers::TranslationEngineFactories& additionalTranslation);

}  // namespace velmora::app
