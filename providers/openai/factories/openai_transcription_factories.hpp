// The provider registry's realtime transcription factories for the official OpenAI service and for
// OpenAI-compatible services: each checks the context with the registry's shared checks and builds
// the engine with a transport of its own and a stream configuration of its own. Nothing is sent
// while building.
#pragma once

#include "providers/environment/provider_environment.hpp"
#include "providers/openai/factories/openai_translation_factories.hpp"
#include "providers/openai/realtime/realtime_transcription_engine.hpp"
#include "providers/registry/engine_factory.hpp"

#include <memory>

namespace velmora::providers::openai {

// Throw ModelProviderFailure of the transcription stage: consentRequired, protocolViolation or
// credentialUnavailable (the official engine needs a lease, the compatible one takes one when the
// assignment names a credential).
runtime::Awaitable<std::shared_ptr<OpenAIRealtimeTranscriptionEngine>>
makeOpenAIRealtimeTranscriptionEngine(ResolvedProviderContext context, ProviderEnvironment environment,
                                      ValidatedProviderOrigin officialOrigin);
runtime::Awaitable<std::shared_ptr<OpenAICompatibleRealtimeTranscriptionEngine>>
makeOpenAICompatibleRealtimeTranscriptionEngine(ResolvedProviderContext context, ProviderEnvironment environment);

// Both factories under their provider identifiers, to register with the provider registry.
TranscriptionEngineFactories
openAITranscriptionFactories(ProviderEnvironment environment,
                             ValidatedProviderOrigin officialOrigin = publicOpenAIProviderOrigin());

}  // namespace velmora::providers::openai
