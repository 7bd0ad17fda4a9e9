// The provider registry's translation factories for the official OpenAI service (Responses) and
// OpenAI-compatible services (chat completions): each checks the context with the registry's
// shared checks and builds the engine with a transport, bounded HTTP transport and operation
// executor of its own. Nothing is sent while building.
#pragma once

#include "providers/environment/provider_environment.hpp"
#include "providers/openai/translation/translation_engine.hpp"
#include "providers/registry/engine_factory.hpp"

#include <memory>

namespace velmora::providers::openai {

// The official origin the application talks to (tests and velmora-dev give the fake's port).
ValidatedProviderOrigin publicOpenAIProviderOrigin();

// The transport configurations the factories build with.
OpenAITransportConfiguration officialTransportConfiguration();
OpenAITransportConfiguration compatibleTransportConfiguration();
// The transport settings of the official service and of a compatible route, over `http`.
OpenAITransportSettings officialTransportSettings(const ProviderEnvironment& environment,
                                                  ValidatedProviderOrigin officialOrigin,
                                                  std::shared_ptr<ProviderBoundedHTTPTransport> http);
OpenAITransportSettings compatibleTransportSettings(const ProviderEnvironment& environment,
                                                    const ValidatedProviderRoute& route,
                                                    std::shared_ptr<ProviderBoundedHTTPTransport> http);

// Throw ModelProviderFailure of the translation stage: consentRequired, protocolViolation or
// credentialUnavailable (the official engine needs a lease, the compatible one takes one when the
// assignment names a credential; a lease that is not the credential store's own is unavailable).
runtime::Awaitable<std::shared_ptr<OpenAITranslationEngine>>
makeOpenAITranslationEngine(ResolvedProviderContext context, ProviderEnvironment environment,
                            ValidatedProviderOrigin officialOrigin);
runtime::Awaitable<std::shared_ptr<OpenAICompatibleTranslationEngine>>
makeOpenAICompatibleTranslationEngine(ResolvedProviderContext context, ProviderEnvironment environment);

// Both factories under their provider identifiers, to register with the provider registry.
TranslationEngineFactories
openAITranslationFactories(ProviderEnvironment environment,
                           ValidatedProviderOrigin officialOrigin = publicOpenAIProviderOrigin());

}  // namespace velmora::providers::openai
