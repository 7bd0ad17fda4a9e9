// The provider registry's Gemini translation factory: the route check (with its consent-gate
// check first) and the required credential lease, then an engine with a transport, bounded HTTP
// transport and operation executor of its own. Nothing is sent while building.
#pragma once

#include "providers/environment/provider_environment.hpp"
#include "providers/gemini/gemini_translation_engine.hpp"
#include "providers/registry/engine_factory.hpp"

namespace velmora::providers::gemini {

// The official origin the application talks to (tests and velmora-dev give the fake's port).
ValidatedProviderOrigin publicGeminiProviderOrigin();
GeminiTransportConfiguration geminiTransportConfiguration();

// Throws ModelProviderFailure of the translation stage: consentRequired, protocolViolation or
// credentialUnavailable (no lease, or one that is not the credential store's own).
runtime::Awaitable<std::shared_ptr<GeminiTranslationEngine>>
makeGeminiTranslationEngine(ResolvedProviderContext context, ProviderEnvironment environment,
                            ValidatedProviderOrigin officialOrigin);

// The factory under its provider identifier, to register with the provider registry.
TranslationEngineFactories
geminiTranslationFactories(ProviderEnvironment environment,
                           ValidatedProviderOrigin officialOrigin = publicGeminiProviderOrigin());

}  // namespace velmora::providers::gemini
