// The provider registry's transcription factory for the external-compatible protocol: it opens
// the first transcription socket as the start preflight (10 s) and hands it to the engine, whose
// first run takes it.
#pragma once

#include "providers/environment/provider_environment.hpp"
#include "providers/external/streaming/streaming_engine.hpp"
#include "providers/registry/engine_factory.hpp"

#include <memory>

namespace velmora::providers::external {

// Throws ModelProviderFailure of the transcription stage: serviceUnavailable for an assignment
// this factory does not serve, the consent gate's failures, credentialUnavailable for a lease that
// is not the credential store's, and the preflight's converted failure.
runtime::Awaitable<std::shared_ptr<ExternalStreamingTranscriptionEngine>>
makeExternalStreamingTranscriptionEngine(ResolvedProviderContext context,
                                         std::shared_ptr<ExternalProviderTransport> transport,
                                         ProviderEnvironment environment);

// The factory under the external-compatible provider identifier, sharing `transport`.
TranscriptionEngineFactories externalTranscriptionFactories(std::shared_ptr<ExternalProviderTransport> transport,
                                                            ProviderEnvironment environment);

}  // namespace velmora::providers::external
