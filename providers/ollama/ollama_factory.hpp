// The provider registry's Ollama translation factory: the route check (a local service carries no
// consent gate) and no credential at all, then an engine with a transport and operation executor
// of its own over the environment's lookup and LAN consent store. Nothing is sent while building.
#pragma once

#include "providers/environment/provider_environment.hpp"
#include "providers/ollama/ollama_translation_engine.hpp"
#include "providers/registry/engine_factory.hpp"

namespace velmora::providers::ollama {

OllamaTransportConfiguration ollamaTransportConfiguration();

// Throws ModelProviderFailure of the translation stage: protocolViolation for a route that does
// not pass, a consent gate, or any credential, lease identifier or lease. Without `httpTransport`
// the engine gets a new bounded HTTP transport.
runtime::Awaitable<std::shared_ptr<OllamaTranslationEngine>>
makeOllamaTranslationEngine(ResolvedProviderContext context, ProviderEnvironment environment,
                            std::shared_ptr<OllamaHTTPTransporting> httpTransport = nullptr);

// The factory under its provider identifier, to register with the provider registry.
TranslationEngineFactories ollamaTranslationFactories(ProviderEnvironment environment);

}  // namespace velmora::providers::ollama
